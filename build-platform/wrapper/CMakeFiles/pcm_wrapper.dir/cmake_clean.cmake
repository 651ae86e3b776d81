file(REMOVE_RECURSE
  "CMakeFiles/pcm_wrapper.dir/ChangeFeed.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/ChangeFeed.cpp.o.d"
  "CMakeFiles/pcm_wrapper.dir/Management.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/Management.cpp.o.d"
  "CMakeFiles/pcm_wrapper.dir/PyArgs.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/PyArgs.cpp.o.d"
  "CMakeFiles/pcm_wrapper.dir/PyCloudMgrWrapper.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/PyCloudMgrWrapper.cpp.o.d"
  "CMakeFiles/pcm_wrapper.dir/Registry.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/Registry.cpp.o.d"
  "CMakeFiles/pcm_wrapper.dir/Session.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/Session.cpp.o.d"
  "CMakeFiles/pcm_wrapper.dir/Sink.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/Sink.cpp.o.d"
  "CMakeFiles/pcm_wrapper.dir/Transfers.cpp.o"
  "CMakeFiles/pcm_wrapper.dir/Transfers.cpp.o.d"
  "libpcm_wrapper.a"
  "libpcm_wrapper.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/pcm_wrapper.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
