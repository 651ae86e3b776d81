file(REMOVE_RECURSE
  "libpcm_wrapper.a"
)
