"""A module moved away from its library says so: a new proxy instance warns
(CloudLibraryWarning, a RuntimeWarning) with the path it looked at and the
reason, once per place in the caller's code; the results stay the same."""

import json
import os
import subprocess
import textwrap

import pytest

from e2esupport import PYTHON, copy_python_dir

CHILD = textwrap.dedent("""\
    import json, sys
    sys.path.insert(0, sys.argv[1])
    import _PyCloudMgrWrapper as m
    import PyCloudMgrWrapper as p
    flat = m.new_PyCloudMgrWrapper()
    print("flat made", file=sys.stderr)
    proxies = [p.PyCloudMgrWrapper() for _ in range(3)]
    print(json.dumps([proxies[0].InitMgr({}), m.PyCloudMgrWrapper_InitMgr(flat, {}),
                      proxies[1].GetTotalPageNum(0)]))
    m.delete_PyCloudMgrWrapper(flat)
    """)

NOT_A_LIBRARY = b"this is a text file, not a shared object\n" * 4


def run_child(python_dir):
    done = subprocess.run([PYTHON, "-c", CHILD, str(python_dir)], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, PYTHONWARNINGS=""))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr.splitlines()


@pytest.mark.parametrize("library, reason", [
    (None, "(no such file)"),
    # The dynamic linker's own words.
    (NOT_A_LIBRARY, "(it cannot be loaded: %(python_dir)s/../Kernel/Misc/CloudMgr.dll: "
                    "invalid ELF header)"),
])
def test_a_wrapper_without_its_library_warns_once_per_call_site(tmp_path, library, reason):
    python_dir = copy_python_dir(tmp_path / "moved", library)
    results, err = run_child(python_dir)
    # Results are unchanged: the failure defaults.
    assert results == [1, 1, [1, 0]]
    # The flat constructor says nothing; the proxy warns once, at the
    # caller's line, naming the resolved library path and the reason.
    assert err[0] == "flat made"
    warned = [line for line in err if "CloudLibraryWarning" in line]
    assert len(warned) == 1, err
    expected_path = str((tmp_path / "moved" / "Kernel" / "Misc" / "CloudMgr.dll"))
    assert warned[0].startswith("<string>:7: CloudLibraryWarning: ")
    reason = reason % {"python_dir": python_dir}
    assert "no cloud library at %s %s" % (expected_path, reason) in warned[0]
    assert "from %s;" % python_dir in warned[0]


def test_a_wrapper_with_its_library_is_silent(tmp_path):
    python_dir = copy_python_dir(tmp_path / "moved", True)
    results, err = run_child(python_dir)
    assert not [line for line in err if "Warning" in line], err
    assert results[0] != 1


def test_the_python_layer_passes_the_warning_on_to_its_caller(tmp_path):
    python_dir = copy_python_dir(tmp_path / "moved")
    code = ("import sys; sys.path.insert(0, sys.argv[1])\n"
            "import pycloudmgr\n"
            "with pycloudmgr.Session() as s:\n"
            "    pass\n")
    done = subprocess.run([PYTHON, "-c", code, str(python_dir)], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, PYTHONWARNINGS=""))
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("<string>:3: CloudLibraryWarning: "), done.stderr
