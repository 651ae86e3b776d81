# Empty dependencies file for pcm_platform.
# This may be replaced when dependencies are built.
