file(REMOVE_RECURSE
  "CMakeFiles/pcm_diagnostics.dir/DbgLog.cpp.o"
  "CMakeFiles/pcm_diagnostics.dir/DbgLog.cpp.o.d"
  "libpcm_diagnostics.a"
  "libpcm_diagnostics.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/pcm_diagnostics.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
