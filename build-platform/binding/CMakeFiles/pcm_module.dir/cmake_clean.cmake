file(REMOVE_RECURSE
  "../stage/Python/PyCloudMgrWrapper.py"
  "../stage/Python/_PyCloudMgrWrapper.pdb"
  "../stage/Python/_PyCloudMgrWrapper.so"
  "CMakeFiles/pcm_module.dir/LiveObjects.cpp.o"
  "CMakeFiles/pcm_module.dir/LiveObjects.cpp.o.d"
  "CMakeFiles/pcm_module.dir/ModuleExit.cpp.o"
  "CMakeFiles/pcm_module.dir/ModuleExit.cpp.o.d"
  "CMakeFiles/pcm_module.dir/PyCloudMgrWrapper_wrap.cxx.o"
  "CMakeFiles/pcm_module.dir/PyCloudMgrWrapper_wrap.cxx.o.d"
  "PyCloudMgrWrapper_wrap.cxx"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/pcm_module.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
