file(REMOVE_RECURSE
  "libpcm_callback.a"
)
