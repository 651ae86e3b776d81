file(REMOVE_RECURSE
  "CMakeFiles/platform_tests.dir/platform/DebugOutputTest.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/DebugOutputTest.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/EventTraceTest.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/EventTraceTest.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/ModuleTest.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/ModuleTest.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/RegistryTest.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/RegistryTest.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/WideFormatTest.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/WideFormatTest.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/WindowTest.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/WindowTest.cpp.o.d"
  "platform_tests"
  "platform_tests.pdb"
  "platform_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/platform_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
