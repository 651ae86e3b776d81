# Empty compiler generated dependencies file for pcm_wrapper.
# This may be replaced when dependencies are built.
