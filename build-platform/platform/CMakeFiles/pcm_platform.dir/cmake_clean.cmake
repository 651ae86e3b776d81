file(REMOVE_RECURSE
  "CMakeFiles/pcm_platform.dir/DebugOutput.cpp.o"
  "CMakeFiles/pcm_platform.dir/DebugOutput.cpp.o.d"
  "CMakeFiles/pcm_platform.dir/EventTrace.cpp.o"
  "CMakeFiles/pcm_platform.dir/EventTrace.cpp.o.d"
  "CMakeFiles/pcm_platform.dir/Module.cpp.o"
  "CMakeFiles/pcm_platform.dir/Module.cpp.o.d"
  "CMakeFiles/pcm_platform.dir/Registry.cpp.o"
  "CMakeFiles/pcm_platform.dir/Registry.cpp.o.d"
  "CMakeFiles/pcm_platform.dir/WideFormat.cpp.o"
  "CMakeFiles/pcm_platform.dir/WideFormat.cpp.o.d"
  "CMakeFiles/pcm_platform.dir/Window.cpp.o"
  "CMakeFiles/pcm_platform.dir/Window.cpp.o.d"
  "libpcm_platform.a"
  "libpcm_platform.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/pcm_platform.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
