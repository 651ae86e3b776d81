# Empty dependencies file for pcm_callback.
# This may be replaced when dependencies are built.
