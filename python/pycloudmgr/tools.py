"""The tree's commands as console scripts of an installed distribution."""

import os
import sys

__all__ = ["cloudmgr_store"]


def cloudmgr_store() -> None:
    """Runs the tree's bin/cloudmgr-store with the command line given."""
    import PyCloudMgrWrapper
    tree = os.path.realpath(os.path.join(PyCloudMgrWrapper.cloud_library_base(), ".."))
    tool = os.path.join(tree, "bin", "cloudmgr-store")
    os.execv(tool, [tool] + sys.argv[1:])
