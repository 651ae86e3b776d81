
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/wrapper/ChangeFeed.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/ChangeFeed.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/ChangeFeed.cpp.o.d"
  "/work/main/wrapper/Management.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/Management.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/Management.cpp.o.d"
  "/work/main/wrapper/PyArgs.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/PyArgs.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/PyArgs.cpp.o.d"
  "/work/main/wrapper/PyCloudMgrWrapper.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/PyCloudMgrWrapper.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/PyCloudMgrWrapper.cpp.o.d"
  "/work/main/wrapper/Registry.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/Registry.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/Registry.cpp.o.d"
  "/work/main/wrapper/Session.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/Session.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/Session.cpp.o.d"
  "/work/main/wrapper/Sink.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/Sink.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/Sink.cpp.o.d"
  "/work/main/wrapper/Transfers.cpp" "wrapper/CMakeFiles/pcm_wrapper.dir/Transfers.cpp.o" "gcc" "wrapper/CMakeFiles/pcm_wrapper.dir/Transfers.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build-platform/callback/CMakeFiles/pcm_callback.dir/DependInfo.cmake"
  "/work/main/build-platform/diagnostics/CMakeFiles/pcm_diagnostics.dir/DependInfo.cmake"
  "/work/main/build-platform/platform/CMakeFiles/pcm_platform.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
