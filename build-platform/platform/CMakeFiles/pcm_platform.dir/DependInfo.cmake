
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/platform/DebugOutput.cpp" "platform/CMakeFiles/pcm_platform.dir/DebugOutput.cpp.o" "gcc" "platform/CMakeFiles/pcm_platform.dir/DebugOutput.cpp.o.d"
  "/work/main/platform/EventTrace.cpp" "platform/CMakeFiles/pcm_platform.dir/EventTrace.cpp.o" "gcc" "platform/CMakeFiles/pcm_platform.dir/EventTrace.cpp.o.d"
  "/work/main/platform/Module.cpp" "platform/CMakeFiles/pcm_platform.dir/Module.cpp.o" "gcc" "platform/CMakeFiles/pcm_platform.dir/Module.cpp.o.d"
  "/work/main/platform/Registry.cpp" "platform/CMakeFiles/pcm_platform.dir/Registry.cpp.o" "gcc" "platform/CMakeFiles/pcm_platform.dir/Registry.cpp.o.d"
  "/work/main/platform/WideFormat.cpp" "platform/CMakeFiles/pcm_platform.dir/WideFormat.cpp.o" "gcc" "platform/CMakeFiles/pcm_platform.dir/WideFormat.cpp.o.d"
  "/work/main/platform/Window.cpp" "platform/CMakeFiles/pcm_platform.dir/Window.cpp.o" "gcc" "platform/CMakeFiles/pcm_platform.dir/Window.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
