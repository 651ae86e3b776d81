file(REMOVE_RECURSE
  "CMakeFiles/pcm_callback.dir/PyCallback.cpp.o"
  "CMakeFiles/pcm_callback.dir/PyCallback.cpp.o.d"
  "libpcm_callback.a"
  "libpcm_callback.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/pcm_callback.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
