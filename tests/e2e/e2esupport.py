"""Helpers of the end-to-end tests: the staged module, stores made by
cloudmgr-store, the event collector, a signed-in session and the
change-feed readers.

The module is imported from <build>/stage/Python (the build directory is
$PCM_BUILD_DIR, default <repo>/build) and loads the staged
<build>/stage/Kernel/Misc/CloudMgr.dll. A process imports it only once.

PCM_E2E_BACKEND=remote runs the suites against the remote cloud: the
engines REMOTE_PG_ENV names (tools/remote/run-remote-tests.sh starts them),
each store made in the catalog with a desktop role and a content role of
its own, and the library pointed at it with CLOUDMGR_CATALOG.
"""

import os
import secrets
import shutil
import subprocess
import urllib.request
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("PCM_BUILD_DIR", REPO / "build")).resolve()
STAGE = BUILD / "stage"
STAGE_PYTHON = STAGE / "Python"
STORE_TOOL = STAGE / "bin" / "cloudmgr-store"
LIBRARY = STAGE / "Kernel" / "Misc" / "CloudMgr.dll"

MODULE_FILE = "_PyCloudMgrWrapper" + sysconfig.get_config_var("EXT_SUFFIX")

for _needed in (STAGE_PYTHON / MODULE_FILE,
                STAGE_PYTHON / "PyCloudMgrWrapper.py", LIBRARY, STORE_TOOL):
    if not _needed.exists():
        raise pytest.UsageError(
            "not staged: %s (build the project, or set PCM_BUILD_DIR)"
            % _needed)

sys.path.insert(0, str(STAGE_PYTHON))
# The library's result values, read from the contract header.
sys.path.insert(0, str(REPO / "tests" / "python"))
from fakecloud import CR  # noqa: E402,F401
import _PyCloudMgrWrapper  # noqa: E402
import PyCloudMgrWrapper  # noqa: E402

if Path(_PyCloudMgrWrapper.__file__).resolve().parent != STAGE_PYTHON:
    raise pytest.UsageError(
        "_PyCloudMgrWrapper was imported from %s, not from the staged tree; "
        "run tests/e2e in a pytest process of its own"
        % _PyCloudMgrWrapper.__file__)

PYTHON = "/usr/bin/python3"
DEMO = REPO / "examples" / "demo.py"
DEMO_TIMEOUT_S = 300

# Long enough for any transfer of these tests on a slow machine; only a lost
# event ever waits this long.
TIMEOUT_S = 60

INIT_INFO = {"ProductName": "E2E", "Version": "1.0", "VersionType": "Release",
             "BuildNumber": "100", "SR": "E2E-SR", "UUID": "e2e-uuid",
             "Locale": "en-US"}


BACKEND = os.environ.get("PCM_E2E_BACKEND", "local")


class Store:
    """A store made for a test, with its two tokens. `env` holds the library
    settings that name it."""

    def __init__(self, root, access_token, content_token, remote=None):
        self.root = Path(root)
        self.access_token = access_token
        self.content_token = content_token
        self.remote = remote
        self.env = {"CLOUDMGR_ROOT": str(self.root)}
        if remote is not None:
            self.env.update(remote.env)

    def blobs(self):
        """The stored contents: every file under content/ (remote: every
        object a file refers to)."""
        if self.remote is not None:
            return self.remote.objects(pending=False)
        return sorted(p for p in (self.root / "content").rglob("*")
                      if p.is_file())

    def temporaries(self):
        if self.remote is not None:
            return self.remote.objects(pending=True)
        return sorted((self.root / "tmp").iterdir())


class RemoteBlob:
    """An object of the remote store, read and written through URLs the
    catalog presigns for the administrator."""

    def __init__(self, catalog, name):
        self.catalog = catalog
        self.name = name

    def __eq__(self, other):
        return isinstance(other, RemoteBlob) and other.name == self.name

    def __lt__(self, other):
        return self.name < other.name

    def __repr__(self):
        return "RemoteBlob(%r)" % self.name

    def _send(self, method, data=None):
        url = self.catalog.value("SELECT cloud.admin_presign(%s, %s)", method, self.name)
        request = urllib.request.Request(url, data=data, method=method)
        with urllib.request.urlopen(request, timeout=TIMEOUT_S,
                                    context=self.catalog.tls) as answer:
            return answer.read()

    def read_bytes(self):
        return self._send("GET")

    def write_bytes(self, data):
        self._send("PUT", data)


class RemoteCatalog:
    """The administrator's side of one remote store."""

    def __init__(self, store_id, role):
        import psycopg2
        import ssl
        pg = read_env_file(os.environ["REMOTE_PG_ENV"])
        self.conn = psycopg2.connect(host=pg["PG_SOCKET_DIR"], port=pg["PGPORT"],
                                     user=pg["PG_ADMIN_USER"],
                                     password=pg["PG_ADMIN_PASSWORD"],
                                     dbname=pg["PGDATABASE"])
        self.conn.autocommit = True
        ca = pg.get("PG_CA_FILE", "")
        self.tls = ssl.create_default_context(cafile=ca) if ca else None
        self.store_id, self.role = store_id, role
        host = "localhost" if ca else "127.0.0.1"
        self.env = {"CLOUDMGR_CATALOG": "host=%s port=%s dbname=%s user=%s"
                    % (host, pg["PGPORT"], pg["PGDATABASE"], role)}
        if ca:
            self.env["CLOUDMGR_CA_FILE"] = ca

    def value(self, sql, *args):
        with self.conn.cursor() as cur:
            cur.execute(sql, args)
            row = cur.fetchone() if cur.description else None
            return row[0] if row else None

    def objects(self, pending):
        """Pending uploads, or the committed objects that files refer to."""
        with self.conn.cursor() as cur:
            cur.execute("SELECT cloud._object_name(store_id, content_key) FROM cloud.objects"
                        " WHERE store_id = %s AND CASE WHEN %s THEN state = 'pending'"
                        " ELSE state = 'committed' AND refs > 0 END ORDER BY 1",
                        (self.store_id, pending))
            return [RemoteBlob(self, row[0]) for row in cur.fetchall()]


def read_env_file(path):
    """KEY=VALUE lines of an engine script's env file; a value in double
    quotes (a shell word with spaces) loses them."""
    def value(v):
        return v[1:-1] if len(v) >= 2 and v[0] == v[-1] == '"' else v
    with open(path) as f:
        return {k: value(v) for k, v in
                (line.rstrip("\n").split("=", 1) for line in f if "=" in line)}


def wait_until(predicate, what, timeout, every=0.05):
    """The first true value of `predicate`, asked every `every` seconds;
    the test fails when none came within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail("no %s within %d s" % (what, timeout))
        time.sleep(every)


def make_remote_store(root, *init_args):
    """A store in the remote catalog as `cloudmgr-store init` would make a
    local one: the same options, fresh tokens."""
    import psycopg2.extensions
    options = dict(zip(init_args[::2], init_args[1::2]))
    Path(root).mkdir(parents=True, exist_ok=True)
    role = "e2e_" + secrets.token_hex(6)
    catalog = RemoteCatalog(None, role)
    store_id = catalog.value(
        "SELECT cloud.admin_create_store(%s, %s, %s)",
        options.get("--email", "e2e@example.invalid"),
        int(options.get("--quota", 1 << 30)), int(options.get("--expires", 4294967295)))
    catalog.store_id = store_id
    access, content = secrets.token_urlsafe(32), secrets.token_urlsafe(32)
    for name, token, function in ((role, access, "admin_create_user"),
                                  (role + "_content", content, "admin_create_content_role")):
        verifier = psycopg2.extensions.encrypt_password(token, name, catalog.conn,
                                                        "scram-sha-256")
        catalog.value("SELECT cloud.%s(%%s, %%s, %%s)" % function, name, verifier, store_id)
    return Store(root, access, content, remote=catalog)


def make_store(root, *init_args, tool=STORE_TOOL):
    if BACKEND == "remote":
        return make_remote_store(root, *init_args)
    out = subprocess.run(
        [str(tool), "--root", str(root), "init", "--email",
         "e2e@example.invalid"] + list(init_args),
        check=True, capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.splitlines()
                  if "=" in line)
    return Store(root, values["access_token"], values["content_token"])


def copy_python_dir(root, library=None):
    """Copies the staged Python/ to root/Python, as a user moving the module
    would, and returns it. library: None (root/Kernel/Misc stays empty), True
    (a copy of the staged library) or bytes for a CloudMgr.dll of that
    content."""
    python_dir = Path(root) / "Python"
    shutil.copytree(STAGE_PYTHON, python_dir,
                    ignore=shutil.ignore_patterns("__pycache__"))
    if library is not None:
        misc = Path(root) / "Kernel" / "Misc"
        misc.mkdir(parents=True)
        if library is True:
            shutil.copy2(LIBRARY, misc / "CloudMgr.dll")
        else:
            (misc / "CloudMgr.dll").write_bytes(library)
    return python_dir


def run_demo(store, python_dir, access_token=None, python=PYTHON, env=None):
    """Runs examples/demo.py in a child interpreter with the module of
    python_dir, against store; returns the CompletedProcess (text)."""
    child_env = dict(os.environ, **store.env,
                     PCM_STAGE_PYTHON=str(python_dir),
                     DEMO_ACCESS_TOKEN=access_token or store.access_token,
                     DEMO_CONTENT_TOKEN=store.content_token)
    child_env.update(env or {})
    return subprocess.run([python, str(DEMO)], env=child_env,
                          capture_output=True, text=True,
                          timeout=DEMO_TIMEOUT_S)


class Events:
    """The callable of a session: records every event tuple, thread-safely.

    on_progress / on_retry, when set, are called with the event on the
    library's thread after it has been recorded.
    """

    def __init__(self):
        self._cond = threading.Condition()
        self._events = []
        self.on_progress = None
        self.on_retry = None

    def __call__(self, *event):
        with self._cond:
            self._events.append(event)
            self._cond.notify_all()
        handler = {"BGUD_Progress": self.on_progress,
                   "BGUD_Retry": self.on_retry}.get(event[0])
        if handler is not None:
            handler(event)

    def snapshot(self):
        with self._cond:
            return list(self._events)

    def named(self, name):
        return [e for e in self.snapshot() if e[0] == name]

    def dones(self, tid):
        return [e for e in self.named("BGUD_Done") if e[2] == tid]

    def wait_for(self, predicate, what, timeout=TIMEOUT_S):
        """Waits until predicate(events) holds; fails after the timeout."""
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self._events),
                                       timeout):
                pytest.fail("no %s within %d s; last events: %r"
                            % (what, timeout, self._events[-10:]))

    def done(self, tid):
        """Waits for the "BGUD_Done" of thread tid and returns it."""
        self.wait_for(
            lambda events: any(e[0] == "BGUD_Done" and e[2] == tid
                               for e in events),
            "BGUD_Done for thread %d" % tid)
        return self.dones(tid)[0]


class Session:
    """A wrapper signed in to a store, with its event collector."""

    def __init__(self, store):
        self.store = store
        self.events = Events()
        self.w = PyCloudMgrWrapper.PyCloudMgrWrapper()
        self.w.SetPyCallback(self.events)
        assert self.w.InitMgr(dict(INIT_INFO)) == 0
        assert self.w.MGRAuthorization(
            {"AccessToken": store.access_token}) == (0, 0)
        assert self.w.HXAuthorization(
            {"RevisionAPI": "1", "HXToken": store.content_token}) == 0

    def run(self, started, mid):
        """Checks a transfer start (code, tid), waits for its end and checks
        the end's thread id and nMid; returns the "BGUD_Done" code."""
        code, tid = started
        assert code == 0 and tid != 0, started
        done = self.events.done(tid)
        assert done[2:] == (tid, mid), done
        return done[1]

    def exists(self, cloud_path):
        """(bExist, fileSize) of a cloud file."""
        code, info = self.w.CheckFileExist(cloud_path)
        assert code == 0, (cloud_path, code)
        return info["bExist"], info["fileSize"]

    def close(self):
        if self.w is not None:
            self.w.SetPyCallback(None)
            self.w.Uninitialize()
            self.w = None


def feed_pages(w, startfrom=0, **params):
    """Every page of the storage feed after revision startfrom, numbered
    across pages with "basenum": {number: (C, A, meta, B, text, size)}."""
    code, pages = w.GetTotalPageNum(startfrom)
    assert code == 0
    entries = {}
    for idx in range(1, pages + 1):
        query = dict(params, idx=idx, startfrom=startfrom,
                     basenum=len(entries))
        code, page = w.GetChangesByPageIdx(query)
        assert code == 0 and page, (idx, code)
        assert not set(page) & set(entries)
        entries.update(page)
    return entries


def rebuild(entries):
    """Applies feed entries in order: {path: (meta, is_folder, size)}."""
    state = {}
    for number in sorted(entries):
        _rev, kind, meta, folder, path, size = entries[number]
        if kind == 3:
            state.pop(path, None)
        else:
            state[path] = (meta, folder, size)
    return state


def write(path, data):
    Path(path).write_bytes(data)
    return str(path)


def pattern(size, seed=1):
    """size bytes of a repeatable, non-trivial pattern."""
    block = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF
                  for i in range(65536))
    return (block * (size // len(block) + 1))[:size]
