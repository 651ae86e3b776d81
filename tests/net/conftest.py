"""Fixtures of the network tests.

tools/remote/net/with-net.sh builds desktops and a server in network
namespaces, joined by a bridge and a wire that delays every frame, starts the
engines on the server and names the facts in NET_ENV; run-net-tests.sh runs
this suite inside the first desktop's namespace, so the module's every byte
crosses that wire. Partitions and loss are made with netctl.sh.

NET_TIMEOUT (default 5) is the desktops' CLOUDMGR_NET_TIMEOUT in seconds,
NET_BIG_MIB (default 1024) the size of the large transfer, NET_TRIALS
(default 1) how many times each partition is made.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "e2e"))
import e2esupport as support  # noqa: E402

NETCTL = REPO / "tools" / "remote" / "net" / "netctl.sh"
TIMEOUT_S = int(os.environ.get("NET_TIMEOUT", "5"))
BIG_MIB = int(os.environ.get("NET_BIG_MIB", "1024"))
TRIALS = int(os.environ.get("NET_TRIALS", "1"))


class Net:
    """The network of with-net.sh, seen from desktop 1."""

    def __init__(self, path):
        self.path = path
        self.env = support.read_env_file(path)
        self.pg = support.read_env_file(self.env["REMOTE_PG_ENV"])

    def ctl(self, *args):
        return subprocess.run(["bash", str(NETCTL), self.path] + [str(a) for a in args],
                              check=True, capture_output=True, text=True).stdout

    def dropped(self):
        """Frames the partition and loss rules dropped since the last heal."""
        return int(self.ctl("dropped"))

    def cut(self, service, desktop=1):
        self.ctl("cut", desktop, service)

    def heal(self):
        self.ctl("heal")

    def make_store(self, root):
        """A store in the catalog, reached from the desktop over the wire."""
        store = support.make_remote_store(root, "--quota", str(8 << 30))
        store.env["CLOUDMGR_CATALOG"] = "host=%s port=%s dbname=%s user=%s" % (
            self.env["NET_SERVER_ADDR"], self.env["PG_PORT"], self.pg["PGDATABASE"],
            store.remote.role)
        store.env["CLOUDMGR_NET_TIMEOUT"] = str(TIMEOUT_S)
        return store


wait_until = support.wait_until


@pytest.fixture(scope="session")
def net():
    path = os.environ.get("NET_ENV")
    if not path:
        pytest.skip("NET_ENV is not set: run tools/remote/net/run-net-tests.sh")
    if support.BACKEND != "remote":
        pytest.skip("PCM_E2E_BACKEND=remote is not set")
    n = Net(path)
    n.heal()
    yield n
    n.heal()


@pytest.fixture
def local(tmp_path):
    d = tmp_path / "local"
    d.mkdir()
    return d


@pytest.fixture
def store(net, tmp_path):
    return net.make_store(tmp_path / "store")


def open_session(net, store, monkeypatch, **settings):
    for name, value in dict(store.env, **settings).items():
        monkeypatch.setenv(name, value)
    s = support.Session(store)
    yield s
    net.heal()
    s.close()


@pytest.fixture
def session(net, store, monkeypatch):
    """A desktop signed in over the wire; every partition is healed after."""
    yield from open_session(net, store, monkeypatch)


@pytest.fixture
def slow_session(net, store, monkeypatch):
    """The same, with transfers of at most 8 MiB/s, so that a cut surely
    lands mid-transfer."""
    yield from open_session(net, store, monkeypatch, CLOUDMGR_RATE_LIMIT="8M")
