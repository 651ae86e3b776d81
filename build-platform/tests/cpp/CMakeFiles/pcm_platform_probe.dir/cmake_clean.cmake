file(REMOVE_RECURSE
  "CMakeFiles/pcm_platform_probe.dir/platform/probe/Probe.c.o"
  "CMakeFiles/pcm_platform_probe.dir/platform/probe/Probe.c.o.d"
  "probe/_PcmProbe.cpython-311-x86_64-linux-gnu.so"
  "probe/_PcmProbe.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang C)
  include(CMakeFiles/pcm_platform_probe.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
