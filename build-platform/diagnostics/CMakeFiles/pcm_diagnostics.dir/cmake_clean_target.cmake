file(REMOVE_RECURSE
  "libpcm_diagnostics.a"
)
