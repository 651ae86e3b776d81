# Empty dependencies file for pcm_module.
# This may be replaced when dependencies are built.
