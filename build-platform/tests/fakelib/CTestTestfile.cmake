# CMake generated Testfile for 
# Source directory: /work/main/tests/fakelib
# Build directory: /work/main/build-platform/tests/fakelib
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
