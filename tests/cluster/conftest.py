"""Fixtures of the fault tests on the multi-node engines.

tools/remote/cluster/with-cluster.sh starts three PostgreSQL nodes under
Patroni, PgBouncer and HAProxy in front of them, and Ceph with four OSDs and
two gateways behind HAProxy, and names their facts in CLUSTER_ENV. The
module and the library are the staged ones (tests/e2e/e2esupport.py); each
test gets a store of its own, reached through the pooler unless it asks for
the multi-host connection string, and an Ops recorder that repeats a failed
call until it succeeds and keeps what was reported done.

CLUSTER_TRIALS (default 1) sets how many times each fault is caused.
"""

import json
import os
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import e2esupport as support  # noqa: E402

TRIALS = int(os.environ.get("CLUSTER_TRIALS", "1"))
# The library's debug trace (on stderr), which names each part sent again;
# it is read once, when the library first logs.
os.environ.setdefault("CLOUDMGR_DEBUG", "1")
# Codes a call may end with while an engine is lost: the catalog or the
# object store could not be reached (9, 15, 16), or answered a failure (6).
CLEAR_CODES = {6, 9, 15, 16}


def wait_until(predicate, what, timeout):
    return support.wait_until(predicate, what, timeout, every=0.2)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


class Cluster:
    """The engines of with-cluster.sh and the faults the tests cause."""

    def __init__(self, env):
        self.env = env
        self.dir = Path(env["CLUSTER_DIR"])
        self.nodes = env["PG_NODES"].split()
        self.ca = env["PG_CA_FILE"]
        self.tls = ssl.create_default_context(cafile=self.ca)

    # --- the catalog

    def admin_conninfo(self):
        return "%s user=%s sslmode=verify-full sslrootcert=%s connect_timeout=5" % (
            self.env["PG_DIRECT"], self.env["PG_ADMIN_USER"], self.ca)

    def admin(self):
        """A superuser's connection to the current primary (autocommit)."""
        import psycopg2
        conn = wait_until(lambda: self._try_connect(psycopg2), "primary to connect to", 90)
        conn.autocommit = True
        return conn

    def _try_connect(self, psycopg2):
        try:
            return psycopg2.connect(self.admin_conninfo(),
                                    password=self.env["PG_ADMIN_PASSWORD"])
        except psycopg2.OperationalError:
            return None

    def node_admin(self, i):
        """A superuser's connection to node i itself (autocommit)."""
        import psycopg2
        conn = psycopg2.connect(
            host=self.nodes[i], port=self.env["PG_NODE_PORT"], dbname=self.env["PGDATABASE"],
            user=self.env["PG_ADMIN_USER"], password=self.env["PG_ADMIN_PASSWORD"],
            sslmode="verify-full", sslrootcert=self.ca, connect_timeout=5)
        conn.autocommit = True
        return conn

    def replicas(self):
        """The nodes (0..2) whose Patroni says they are running replicas."""
        return [i for i, node in enumerate(self.nodes) if self.rest(node, "replica")[0] == 200]

    def replica_conninfo(self):
        """The pooler's route to a replica, for CLOUDMGR_FEED_REPLICA."""
        return "host=%s port=%s dbname=%s" % (self.env["PG_POOLER_HOST"], self.env["PG_POOLER_PORT"],
                                              self.env["PG_POOLER_REPLICA_DB"])

    def rest(self, node, path):
        url = "http://%s:%s/%s" % (node, self.env["PG_REST_PORT"], path)
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, None
        except (OSError, ValueError):
            return None, None

    def primary(self):
        """The node (0..2) whose Patroni says it is the primary, or None."""
        for i, node in enumerate(self.nodes):
            if self.rest(node, "primary")[0] == 200:
                return i
        return None

    def members(self):
        for node in self.nodes:
            status, body = self.rest(node, "cluster")
            if status == 200:
                return body["members"]
        return []

    def healthy(self):
        """Three nodes running, a leader, and a synchronous standby."""
        members = self.members()
        running = [m for m in members if m.get("state") in ("running", "streaming")]
        return (len(running) == 3 and any(m["role"] == "leader" for m in members)
                and any(m["role"] == "sync_standby" for m in members))

    def patroni_pid(self, i):
        return int((self.dir / "run" / ("patroni%d.pid" % (i + 1))).read_text())

    def postmaster_pid(self, i):
        path = self.dir / ("pg%d" % (i + 1)) / "data" / "postmaster.pid"
        return int(path.read_text().split("\n", 1)[0])

    def kill_node(self, i):
        """SIGKILL node i's Patroni and its PostgreSQL: the node is lost."""
        patroni, postmaster = self.patroni_pid(i), self.postmaster_pid(i)
        os.kill(patroni, signal.SIGKILL)
        os.kill(postmaster, signal.SIGKILL)
        wait_until(lambda: not pid_alive(postmaster) and not pid_alive(patroni),
                   "end of node %d" % i, 10)

    def start_node(self, i):
        """Starts node i's Patroni again, as cluster-up.sh does."""
        node = self.dir / ("pg%d" % (i + 1))
        log = open(node / "log" / "patroni.out", "ab")
        proc = subprocess.Popen(
            ["setsid", "setpriv", "--reuid=postgres", "--regid=postgres",
             "--init-groups", "patroni", str(node / "patroni.yml")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            env=dict(os.environ, HOME=str(node)))
        log.close()
        (self.dir / "run" / ("patroni%d.pid" % (i + 1))).write_text("%d\n" % proc.pid)

    def restore(self):
        """Every node back and the cluster whole again."""
        for i in range(3):
            if not pid_alive(self.patroni_pid(i)):
                self.start_node(i)
        wait_until(self.healthy, "healthy catalog cluster", 180)

    # --- the object store

    def ceph(self, *args):
        return subprocess.run(["ceph", "-c", self.env["CEPH_CONF"],
                               "--connect-timeout", "20"] + list(args),
                              check=True, capture_output=True, text=True).stdout

    def health(self):
        return self.ceph("health").split()[0]

    def gateway_pids(self):
        """The live gateways by name. A gateway just started may not have
        written its pid file yet; it counts once it has."""
        run = Path(self.env["CEPH_DIR"]) / "run"
        pids = {}
        for p in sorted(run.glob("client.rgw.*.pid")):
            text = p.read_text().strip()
            if text.isdigit() and pid_alive(int(text)):
                pids[p.name.split(".")[2]] = int(text)
        return pids

    def gateway_address(self, name):
        """host, port of gateway `name` (a, b, ... in S3_GATEWAYS' order)."""
        host, port = self.env["S3_GATEWAYS"].split()[ord(name) - ord("a")].rsplit(":", 1)
        return host, int(port)

    def kill_gateway(self, name):
        pid = self.gateway_pids()[name]
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not pid_alive(pid), "end of gateway " + name, 10)

    def start_gateway(self, name):
        """Starts gateway `name` and returns once it runs and takes connections."""
        subprocess.run(["radosgw", "-c", self.env["CEPH_CONF"], "-n", "client.rgw." + name],
                       check=True)
        address = self.gateway_address(name)

        def answers():
            if name not in self.gateway_pids():
                return False
            try:
                socket.create_connection(address, timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(answers, "gateway %s taking connections" % name, 60)

    def osd_pid(self, osd):
        return int((Path(self.env["CEPH_DIR"]) / "run" / ("osd.%d.pid" % osd)).read_text())

    def kill_osd(self, osd):
        pid = self.osd_pid(osd)
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not pid_alive(pid), "end of osd.%d" % osd, 10)

    def start_osd(self, osd):
        subprocess.run(["ceph-osd", "-c", self.env["CEPH_CONF"], "-i", str(osd)],
                       check=True, capture_output=True)

    def wait_health_ok(self, timeout=240):
        return wait_until(lambda: self.health() == "HEALTH_OK", "HEALTH_OK", timeout)

    # --- stores

    def make_store(self, root, direct=False):
        """A store with its two roles; its settings reach the catalog
        through the pooler, or by the multi-host string when `direct`."""
        import psycopg2.extensions
        conn = self.admin()
        role = "cl_" + secrets.token_hex(6)
        with conn.cursor() as cur:
            cur.execute("SELECT cloud.admin_create_store(%s, %s, %s)",
                        ("cluster@example.invalid", 4 << 30, 4294967295))
            store_id = cur.fetchone()[0]
            access, content = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
            for name, token, fn in ((role, access, "admin_create_user"),
                                    (role + "_content", content,
                                     "admin_create_content_role")):
                verifier = psycopg2.extensions.encrypt_password(
                    token, name, conn, "scram-sha-256")
                cur.execute("SELECT cloud.%s(%%s, %%s, %%s)" % fn,
                            (name, verifier, store_id))
        conn.close()
        Path(root).mkdir(parents=True, exist_ok=True)
        if direct:
            catalog = "%s user=%s" % (self.env["PG_DIRECT"], role)
        else:
            catalog = "host=%s port=%s dbname=%s user=%s" % (
                self.env["PG_POOLER_HOST"], self.env["PG_POOLER_PORT"],
                self.env["PGDATABASE"], role)
        store = support.Store(root, access, content)
        store.env.update({"CLOUDMGR_CATALOG": catalog, "CLOUDMGR_CA_FILE": self.ca,
                          "CLOUDMGR_NET_TIMEOUT": "20"})
        store.store_id = store_id
        return store

    def verify(self, store_id):
        """`cloudmgr-store remote verify` of a store: (exit status, output)."""
        out = subprocess.run(
            [str(support.STORE_TOOL), "remote", "--admin", self.admin_conninfo(),
             "--ca-file", self.ca, "verify", str(store_id)],
            env=dict(os.environ, PGPASSWORD=self.env["PG_ADMIN_PASSWORD"]),
            capture_output=True, text=True, timeout=120)
        return out.returncode, out.stdout + out.stderr


class Ops:
    """Calls that are repeated until they succeed: each failure's code must
    be a clear one, and every success is kept to be checked afterwards."""

    def __init__(self, timeout=120):
        self.failures = []  # (what, code)
        self.done = []      # what succeeded, in order
        self.timeout = timeout
        self.lock = threading.Lock()

    def until_ok(self, what, call):
        deadline = time.monotonic() + self.timeout
        while True:
            code = call()
            if code == 0:
                with self.lock:
                    self.done.append(what)
                return
            with self.lock:
                self.failures.append((what, code))
            assert code in CLEAR_CODES, (what, code)
            assert time.monotonic() < deadline, ("still failing", what, code)
            time.sleep(0.3)


@pytest.fixture(scope="session")
def cluster():
    path = os.environ.get("CLUSTER_ENV")
    if not path:
        pytest.skip("CLUSTER_ENV is not set: run tools/remote/cluster/with-cluster.sh")
    c = Cluster(support.read_env_file(path))
    c.restore()
    yield c


@pytest.fixture
def local(tmp_path):
    d = tmp_path / "local"
    d.mkdir()
    return d


def open_session(store, monkeypatch):
    for name, value in store.env.items():
        monkeypatch.setenv(name, value)
    return support.Session(store)


@pytest.fixture
def pooled(cluster, tmp_path, monkeypatch):
    """A session of a new store reached through the pooler."""
    store = cluster.make_store(tmp_path / "store")
    s = open_session(store, monkeypatch)
    yield s
    s.close()


@pytest.fixture
def direct(cluster, tmp_path, monkeypatch):
    """A session of a new store reached by the multi-host string."""
    store = cluster.make_store(tmp_path / "store", direct=True)
    s = open_session(store, monkeypatch)
    yield s
    s.close()
