# Empty compiler generated dependencies file for pcm_diagnostics.
# This may be replaced when dependencies are built.
