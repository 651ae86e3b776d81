# Empty dependencies file for pcm_platform_probe.
# This may be replaced when dependencies are built.
