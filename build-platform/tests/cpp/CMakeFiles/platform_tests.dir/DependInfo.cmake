
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/tests/cpp/platform/DebugOutputTest.cpp" "tests/cpp/CMakeFiles/platform_tests.dir/platform/DebugOutputTest.cpp.o" "gcc" "tests/cpp/CMakeFiles/platform_tests.dir/platform/DebugOutputTest.cpp.o.d"
  "/work/main/tests/cpp/platform/EventTraceTest.cpp" "tests/cpp/CMakeFiles/platform_tests.dir/platform/EventTraceTest.cpp.o" "gcc" "tests/cpp/CMakeFiles/platform_tests.dir/platform/EventTraceTest.cpp.o.d"
  "/work/main/tests/cpp/platform/ModuleTest.cpp" "tests/cpp/CMakeFiles/platform_tests.dir/platform/ModuleTest.cpp.o" "gcc" "tests/cpp/CMakeFiles/platform_tests.dir/platform/ModuleTest.cpp.o.d"
  "/work/main/tests/cpp/platform/RegistryTest.cpp" "tests/cpp/CMakeFiles/platform_tests.dir/platform/RegistryTest.cpp.o" "gcc" "tests/cpp/CMakeFiles/platform_tests.dir/platform/RegistryTest.cpp.o.d"
  "/work/main/tests/cpp/platform/WideFormatTest.cpp" "tests/cpp/CMakeFiles/platform_tests.dir/platform/WideFormatTest.cpp.o" "gcc" "tests/cpp/CMakeFiles/platform_tests.dir/platform/WideFormatTest.cpp.o.d"
  "/work/main/tests/cpp/platform/WindowTest.cpp" "tests/cpp/CMakeFiles/platform_tests.dir/platform/WindowTest.cpp.o" "gcc" "tests/cpp/CMakeFiles/platform_tests.dir/platform/WindowTest.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build-platform/platform/CMakeFiles/pcm_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
