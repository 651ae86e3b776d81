"""The engine scripts: loopback only, private env files, stopping by PID."""
import os
import socket
import stat
import subprocess
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools", "remote")


def listeners(pids):
    """Local addresses of the TCP sockets the processes listen on."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        if any(f"pid={p}," in line for p in pids):
            found.append(line.split()[3])
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_running_engines_listen_on_the_loopback_only(engines):
    run = os.path.join(os.path.dirname(engines.s3["CEPH_CONF"]), "run")
    pids = [open(os.path.join(run, f)).read().strip() for f in os.listdir(run)
            if f.endswith(".pid")]
    assert len(pids) == 3  # monitor, OSD, radosgw
    addresses = listeners(pids)
    assert addresses and all(a.startswith("127.0.0.1:") for a in addresses), addresses
    for env in [os.environ["REMOTE_PG_ENV"], os.environ["REMOTE_S3_ENV"]]:
        assert stat.S_IMODE(os.stat(env).st_mode) == 0o600


def test_pg_scripts_start_and_stop_a_cluster_by_its_pid():
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        os.chmod(tmp, 0o711)
        base, port = os.path.join(tmp, "pg"), free_port()
        subprocess.run(["bash", f"{TOOLS}/pg-up.sh", base, str(port)], check=True,
                       capture_output=True)
        try:
            pid = open(os.path.join(base, "postgres.pid")).read().strip()
            assert listeners([pid]) == [f"127.0.0.1:{port}"]
            env = dict(l.strip().split("=", 1) for l in open(os.path.join(base, "env")))
            assert env["PGPORT"] == str(port) and len(env["PG_ADMIN_PASSWORD"]) >= 24
            assert stat.S_IMODE(os.stat(os.path.join(base, "env")).st_mode) == 0o600
            # A second cluster in the same folder or on the same port is refused.
            again = subprocess.run(["bash", f"{TOOLS}/pg-up.sh", base, str(free_port())],
                                   capture_output=True, text=True)
            assert again.returncode != 0 and "already holds a cluster" in again.stderr
            busy = subprocess.run(["bash", f"{TOOLS}/pg-up.sh", base + "2", str(port)],
                                  capture_output=True, text=True)
            assert busy.returncode != 0 and "in use" in busy.stderr
        finally:
            subprocess.run(["bash", f"{TOOLS}/pg-down.sh", base], check=True)
        assert not os.path.exists(f"/proc/{pid}")
        assert not os.path.exists(os.path.join(base, "postgres.pid"))


def test_ceph_scripts_stop_every_daemon_on_term_by_its_pid():
    # The daemons stop in an order in which each still reaches those it
    # talks to, so that none waits out its grace and has to be killed: with
    # four OSDs (the multi-node layout) a radosgw stopped with the rest hangs.
    env = {k: v for k, v in os.environ.items() if k not in ("TLS_DIR", "GATEWAYS")}
    env["OSDS"] = "4"
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        base, run = os.path.join(tmp, "ceph"), os.path.join(tmp, "ceph", "run")
        try:
            subprocess.run(["bash", f"{TOOLS}/ceph-up.sh", base, str(free_port())], check=True,
                           capture_output=True, env=env)
            pids = [open(os.path.join(run, f)).read().strip() for f in os.listdir(run)
                    if f.endswith(".pid")]
            assert len(pids) == 7  # monitor, manager, four OSDs, radosgw
        finally:
            down = subprocess.run(["bash", f"{TOOLS}/ceph-down.sh", base], capture_output=True,
                                  text=True)
        assert down.returncode == 0 and "did not stop" not in down.stderr, down.stderr
        assert [p for p in pids if os.path.exists(f"/proc/{p}")] == []
        assert [f for f in os.listdir(run) if f.endswith(".pid")] == []


def test_down_scripts_leave_a_stale_pid_alone():
    # A pid file naming a process that is not the folder's engine: nothing
    # is signalled.
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        sleeper = subprocess.Popen(["sleep", "30"])
        try:
            open(os.path.join(tmp, "postgres.pid"), "w").write(f"{sleeper.pid}\n")
            os.makedirs(os.path.join(tmp, "run"))
            open(os.path.join(tmp, "run", "mon.a.pid"), "w").write(f"{sleeper.pid}\n")
            subprocess.run(["bash", f"{TOOLS}/pg-down.sh", tmp], check=True)
            subprocess.run(["bash", f"{TOOLS}/ceph-down.sh", tmp], check=True)
            assert sleeper.poll() is None
        finally:
            sleeper.kill()
            sleeper.wait()


def test_the_engines_speak_tls_only(engines):
    if "PG_CA_FILE" not in engines.pg:
        pytest.skip("the engines run without TLS")
    import psycopg2
    import ssl
    import urllib.error
    import urllib.request
    other = os.path.join(engines.pg["PG_TLS_DIR"], "other-ca.pem")
    # The catalog takes no TCP connection without TLS, and its certificate
    # verifies with the engines' CA only.
    with pytest.raises(psycopg2.OperationalError, match="no encryption"):
        psycopg2.connect(host="127.0.0.1", port=engines.pg["PGPORT"], user="nobody",
                         password="x", dbname="cloud", sslmode="disable")
    with pytest.raises(psycopg2.OperationalError, match="certificate verify failed"):
        psycopg2.connect(host="localhost", port=engines.pg["PGPORT"], user="nobody",
                         password="x", dbname="cloud", sslmode="verify-full",
                         sslrootcert=other)
    # radosgw speaks HTTPS only.
    endpoint = engines.s3["S3_ENDPOINT"]
    assert endpoint.startswith("https://127.0.0.1:")
    with pytest.raises(OSError):  # no answer in plain HTTP
        urllib.request.urlopen("http://" + endpoint[len("https://"):] + "/", timeout=10)
    with pytest.raises(urllib.error.URLError, match="CERTIFICATE_VERIFY_FAILED"):
        urllib.request.urlopen(endpoint + "/", timeout=10,
                               context=ssl.create_default_context(cafile=other))
    ca = ssl.create_default_context(cafile=engines.s3["S3_CA_FILE"])
    with urllib.request.urlopen(endpoint + "/", timeout=10, context=ca) as answer:
        assert answer.status == 200
