"""Fixtures of the end-to-end tests: the staged module over the real cloud
library (see e2esupport.py), each test with a fresh local store.

Each test gets a store made with <build>/stage/bin/cloudmgr-store (or, with
PCM_E2E_BACKEND=remote, in the remote catalog), and its settings
(CLOUDMGR_ROOT, or CLOUDMGR_CATALOG) name it before the session's InitMgr
(the library reads them there).
"""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2esupport as support  # noqa: E402


@pytest.fixture
def pcm():
    """The SWIG proxy module PyCloudMgrWrapper (over _PyCloudMgrWrapper)."""
    return support.PyCloudMgrWrapper


@pytest.fixture
def store_args():
    """Extra `cloudmgr-store init` arguments; a test overrides it."""
    return []


@pytest.fixture
def store(tmp_path, monkeypatch, store_args):
    s = support.make_store(tmp_path / "store", *store_args)
    for name, value in s.env.items():
        monkeypatch.setenv(name, value)
    return s


@pytest.fixture
def slow_transfers(monkeypatch):
    """Transfers started by a later InitMgr move at most 16 MiB/s, so that a
    test can act on one that is surely still running (progress reports no
    longer hold the data back)."""
    monkeypatch.setenv("CLOUDMGR_RATE_LIMIT", "16M")


@pytest.fixture
def local(tmp_path):
    """A directory for a test's local files, outside the store."""
    d = tmp_path / "local"
    d.mkdir()
    return d


@pytest.fixture
def session(store):
    s = support.Session(store)
    yield s
    s.close()


# Suites about the local store's files on disk (its catalog after a crash,
# its flushes, the doctor's, the installed tree's and cloudmgr-store's checks
# of a local store) have no remote counterpart.
LOCAL_STORE_ONLY = {"test_crash.py", "test_doctor.py", "test_durability.py",
                    "test_install.py", "test_store_tool.py"}


def pytest_collection_modifyitems(config, items):
    if support.BACKEND != "remote":
        return
    skip = pytest.mark.skip(reason="about the local store's files")
    for item in items:
        if Path(str(item.fspath)).name in LOCAL_STORE_ONLY:
            item.add_marker(skip)
