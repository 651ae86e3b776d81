file(REMOVE_RECURSE
  "libpcm_platform.a"
)
