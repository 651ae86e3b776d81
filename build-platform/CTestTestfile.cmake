# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build-platform
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("platform")
subdirs("diagnostics")
subdirs("callback")
subdirs("wrapper")
subdirs("binding")
subdirs("cloudmgr")
subdirs("tests")
