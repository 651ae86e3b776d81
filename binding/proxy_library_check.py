# Part of the proxy module PyCloudMgrWrapper: a new PyCloudMgrWrapper that
# has no usable cloud library says so with a warning that names the file it
# looked at. The extension module itself stays silent in that case (each call
# returns its failure default), so the proxy checks afterwards what the
# module did: whether the library file it loads is in the process and has
# the factory export.


class CloudLibraryWarning(RuntimeWarning):
    """A new PyCloudMgrWrapper has no usable cloud library: every call on it
    returns its failure default (as a rule E_CLOUNDMGR_UNKNOWN, 1)."""


def cloud_library_base():
    """The directory the module starts from: its own, or the executable's
    when the module's file bears a name the module does not know as its
    own."""
    import importlib.machinery
    import os
    import sys
    module = _PyCloudMgrWrapper.__file__
    own_names = ["_PyCloudMgrWrapper" + suffix
                 for suffix in importlib.machinery.EXTENSION_SUFFIXES]
    if os.path.basename(module) in own_names:
        return os.path.dirname(module)
    try:
        return os.path.dirname(os.readlink("/proc/self/exe"))
    except OSError:
        return os.path.dirname(sys.executable)


def cloud_library_path():
    """The cloud library file that the module loads for a new wrapper:
    ../Kernel/Misc/CloudMgr.dll from the module's own directory (from the
    executable's when the module's file was renamed)."""
    import os
    return os.path.join(cloud_library_base(), "..", "Kernel", "Misc",
                        "CloudMgr.dll")


_pcm_dl = None


def _pcm_dynamic_linker():
    global _pcm_dl
    if _pcm_dl is None:
        import ctypes
        libc = ctypes.CDLL(None)
        libc.dlopen.restype = ctypes.c_void_p
        libc.dlopen.argtypes = [ctypes.c_char_p, ctypes.c_int]
        libc.dlsym.restype = ctypes.c_void_p
        libc.dlsym.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        libc.dlclose.argtypes = [ctypes.c_void_p]
        libc.dlerror.restype = ctypes.c_char_p
        libc.dlerror.argtypes = []
        _pcm_dl = libc
    return _pcm_dl


def cloud_library_problem(path=None):
    """Why wrappers made now have no usable library at path (default:
    cloud_library_path()), as one line; None when the library is loaded and
    has its factory export. A file that the module could not load is loaded
    here once more to learn the dynamic linker's reason."""
    import os
    if path is None:
        path = cloud_library_path()
    dl = _pcm_dynamic_linker()
    name = os.fsencode(path)
    handle = dl.dlopen(name, os.RTLD_LAZY | os.RTLD_NOLOAD)
    if handle:
        try:
            if not dl.dlsym(handle, b"CreateOVCloudMgr"):
                return "the library has no CreateOVCloudMgr export"
            return None
        finally:
            dl.dlclose(handle)
    if not os.path.lexists(path):
        return "no such file"
    handle = dl.dlopen(name, os.RTLD_NOW | os.RTLD_LOCAL)
    if not handle:
        reason = dl.dlerror()
        return "it cannot be loaded: " + (
            os.fsdecode(reason) if reason else "unknown reason")
    dl.dlclose(handle)
    return "it was not loaded"


def _pcm_warn_without_library():
    import os
    import sys
    import warnings
    problem = cloud_library_problem()
    if problem is None:
        return
    path = cloud_library_path()
    # The warning points at the caller's own code, past this module and the
    # Python layer built on it.
    level, frame = 2, sys._getframe(1)
    while frame is not None:
        name = frame.f_globals.get("__name__", "")
        if name != __name__ and name != "pycloudmgr" and not name.startswith("pycloudmgr."):
            break
        level, frame = level + 1, frame.f_back
    warnings.warn(
        "PyCloudMgrWrapper has no cloud library at %s (%s): every call will "
        "return its failure default, E_CLOUNDMGR_UNKNOWN (1) as a rule. The "
        "module loads ../Kernel/Misc/CloudMgr.dll from %s; "
        "`python3 -m pycloudmgr.doctor` tells more."
        % (os.path.realpath(path), problem, os.path.abspath(cloud_library_base())),
        CloudLibraryWarning, stacklevel=level)
