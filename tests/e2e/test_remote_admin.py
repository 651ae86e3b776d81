"""The administrator's command for a remote cloud (cloudmgr-remote): a local
store moved into a remote one keeps its folders, pairs, named lists,
content and publications, and its feed starts afresh; verify and gc find a
store in order. Runs with PCM_E2E_BACKEND=remote."""

import os
import subprocess

import pytest

import e2esupport as support

pytestmark = pytest.mark.skipif(support.BACKEND != "remote",
                                reason="the remote cloud's administration")

TOOL = support.STAGE / "bin" / "cloudmgr-remote"


def admin(*args):
    pg = support.read_env_file(os.environ["REMOTE_PG_ENV"])
    env = dict(os.environ, PGPASSWORD=pg["PG_ADMIN_PASSWORD"])
    conninfo = "host=%s port=%s dbname=%s user=%s" % (
        pg["PG_SOCKET_DIR"], pg["PGPORT"], pg["PGDATABASE"], pg["PG_ADMIN_USER"])
    args = [str(TOOL), "--admin", conninfo] + [
        a.format(desktop="host=127.0.0.1 port=%s dbname=%s" % (pg["PGPORT"], pg["PGDATABASE"]))
        for a in args]
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)


def test_a_local_store_moves_into_a_remote_one(tmp_path, local, monkeypatch):
    out = subprocess.run([str(support.STORE_TOOL), "--root", str(tmp_path / "old"), "init"],
                         check=True, capture_output=True, text=True).stdout
    tokens = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    old = support.Store(tmp_path / "old", tokens["access_token"], tokens["content_token"])
    monkeypatch.delenv("CLOUDMGR_CATALOG", raising=False)
    monkeypatch.setenv("CLOUDMGR_ROOT", str(old.root))
    data = support.pattern(300000, seed=4)
    source = support.write(local / "f.bin", data)
    s = support.Session(old)
    code_tid = s.w.UploadPreset(1, {"cloudpath": "/P"}, {"k": "v"},
                                {"name": "Preset", "category": "3"},
                                {"/P/f.bin": source}, {})
    assert s.run(code_tid, 1) == 0
    assert s.w.DeleteCloudFolder("/P/none") != 0  # a change that is no item
    s.close()

    new = support.make_remote_store(tmp_path / "new")
    moved = admin("move-local", str(old.root), "--store", str(new.remote.store_id),
                  "--desktop-catalog", "{desktop}")
    assert moved.returncode == 0, moved.stderr
    assert "files=1" in moved.stdout and "bytes=300000" in moved.stdout
    for name, value in new.env.items():
        monkeypatch.setenv(name, value)
    r = support.Session(new)
    try:
        dest = local / "back.bin"
        assert r.run(r.w.DownloadPreset(2, [("c", "/P/f.bin", str(dest), len(data))]), 2) == 0
        assert dest.read_bytes() == data
        entries = list(support.feed_pages(r.w).values())
        # A fresh feed: revisions from 1, the moved items as creations.
        assert [e[0] for e in entries] == list(range(1, len(entries) + 1))
        by_path = {e[4]: e for e in entries}
        assert by_path["/P/f.bin"][1] == 1
        assert by_path["/P"][2].get("k") == "v"
        assert r.w.GetTotalPageNumHX(3, 0)[:2] == (0, 1)  # still published
    finally:
        r.close()
    verified = admin("verify", str(new.remote.store_id))
    assert (verified.returncode, verified.stdout) == (0, "ok\n"), verified.stderr
    assert admin("gc").returncode == 0


def test_a_missing_object_fails_verification(tmp_path, local, monkeypatch):
    store = support.make_remote_store(tmp_path / "s")
    for name, value in store.env.items():
        monkeypatch.setenv(name, value)
    s = support.Session(store)
    try:
        source = support.write(local / "f.bin", b"x" * 1000)
        assert s.run(s.w.UploadPreset(1, {"cloudpath": "/P"}, {}, {}, {"/P/f.bin": source}, {}),
                     1) == 0
    finally:
        s.close()
    (blob,) = store.blobs()
    blob.write_bytes(b"short")
    verified = admin("verify", str(store.remote.store_id))
    assert verified.returncode == 1
    assert "/P/f.bin: its object has another size" in verified.stdout
