tests/cpp/CMakeFiles/pcm_platform_probe.dir/platform/probe/Probe.c.o: \
 /work/main/tests/cpp/platform/probe/Probe.c /usr/include/stdc-predef.h
