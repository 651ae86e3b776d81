"""The remote cloud's administration (cloudmgr-store remote ...) against the
engines: stores and members made by the command sign in through the
library, tokens are printed once and replaced or revoked, account settings
reach the library, a local store moved into a remote one keeps its folders,
pairs, named lists, content and publications with a fresh feed, and verify
and gc find a store in order. Runs with PCM_E2E_BACKEND=remote."""

import json
import os
import subprocess

import pytest

import e2esupport as support

pytestmark = pytest.mark.skipif(support.BACKEND != "remote",
                                reason="the remote cloud's administration")


def engines():
    return support.read_env_file(os.environ["REMOTE_PG_ENV"])


def admin(*args, stdin=None, env=None):
    """cloudmgr-store remote ARGS as the catalog's superuser, its
    connection string in CLOUDMGR_ADMIN_CATALOG and its password in
    PGPASSWORD."""
    pg = engines()
    child = dict(os.environ, PGPASSWORD=pg["PG_ADMIN_PASSWORD"],
                 CLOUDMGR_ADMIN_CATALOG="host=%s port=%s dbname=%s user=%s" % (
                     pg["PG_SOCKET_DIR"], pg["PGPORT"], pg["PGDATABASE"],
                     pg["PG_ADMIN_USER"]))
    child.update(env or {})
    ca = pg.get("PG_CA_FILE")
    args = [str(support.STORE_TOOL), "remote"] + (["--ca-file", ca] if ca else []) + [
        a.format(desktop=desktop_catalog()) for a in args]
    return subprocess.run(args, env=child, input=stdin, capture_output=True, text=True,
                          timeout=120)


def desktop_catalog(user=None):
    pg = engines()
    host = "localhost" if pg.get("PG_CA_FILE") else "127.0.0.1"
    text = "host=%s port=%s dbname=%s" % (host, pg["PGPORT"], pg["PGDATABASE"])
    return text + (" user=" + user if user else "")


def ok(*args, **kw):
    done = admin(*args, **kw)
    assert done.returncode == 0, (args, done.stderr)
    return done


def keys(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def signs_in(user, token, monkeypatch):
    """The library's sign-in code with the desktop's settings."""
    monkeypatch.setenv("CLOUDMGR_CATALOG", desktop_catalog(user))
    ca = engines().get("PG_CA_FILE")
    if ca:
        monkeypatch.setenv("CLOUDMGR_CA_FILE", ca)
    w = support.PyCloudMgrWrapper.PyCloudMgrWrapper()
    try:
        assert w.InitMgr(dict(support.INIT_INFO)) == 0
        code = w.MGRAuthorization({"AccessToken": token})
        return code, w if code == (0, 0) else None
    finally:
        if code != (0, 0):
            w.Uninitialize()


def test_stores_and_members_made_by_the_command_sign_in(tmp_path, monkeypatch):
    assert json.loads(ok("migrate", "--json").stdout) == {"applied": [], "recorded": []}
    made = json.loads(ok("create-store", "--email", "alice@example.org", "--quota", "10G",
                         "--expires", "never", "--json").stdout)
    store = made["store_id"]
    role = "alice_%d" % store
    member = ok("add-member", role, "--store", str(store))
    tokens = keys(member.stdout)
    assert (tokens["user"], tokens["content_user"]) == (role, role + "_content")
    # The tokens go to standard output once; standard error only warns.
    assert tokens["access_token"] not in member.stderr
    assert "shown only once" in member.stderr

    code, w = signs_in(role, tokens["access_token"], monkeypatch)
    assert code == (0, 0)
    try:
        assert w.HXAuthorization({"RevisionAPI": "1",
                                  "HXToken": tokens["content_token"]}) == 0
        assert w.GetAccountInfoStorage()[1]["TOTAL"] == 10 * 2 ** 30
        ok("set-quota", str(store), "2G")
        ok("set-email", str(store), "bob@example.org")
        ok("set-link", str(store), "howto", "https://example.org/howto")
        assert w.GetAccountInfoStorage()[1]["TOTAL"] == 2 * 2 ** 30
        assert w.GetAccountInfoEmail() == (0, "bob@example.org")
        assert w.GetHowToURL() == (0, {"URL": "https://example.org/howto"})
        ok("set-expires", str(store), "1")
        assert w.CheckCloudServiceExpired()[1] == 1
    finally:
        w.Uninitialize()

    # A fresh token: the old one signs in no more.
    fresh = json.loads(ok("new-token", role, "--json").stdout)
    assert fresh["user"] == role and fresh["token"] != tokens["access_token"]
    assert signs_in(role, tokens["access_token"], monkeypatch)[0] == (3, 401)
    code, w = signs_in(role, fresh["token"], monkeypatch)
    assert code == (0, 0)
    w.Uninitialize()
    assert json.loads(ok("revoke", role, "--json").stdout) == {"revoked": role}
    assert signs_in(role, fresh["token"], monkeypatch)[0] == (3, 401)
    # Revoking it again: the catalog has no such role.
    assert admin("revoke", role).returncode == 1


def test_storage_keys_come_from_standard_input():
    pg, s3 = engines(), support.read_env_file(os.environ["REMOTE_S3_ENV"])
    catalog = support.RemoteCatalog(None, "nobody")
    bucket = catalog.value("SELECT bucket FROM cloud.s3_config")
    # The same storage again, the bucket already there.
    done = ok("set-storage", s3["S3_ENDPOINT"], s3["S3_REGION"], bucket, "--create-bucket",
              stdin="%s\n%s\n" % (s3["S3_ACCESS_KEY"], s3["S3_SECRET_KEY"]))
    assert done.stdout == "" and s3["S3_SECRET_KEY"] not in done.stderr
    assert catalog.value("SELECT secret_key FROM cloud.s3_config") == s3["S3_SECRET_KEY"]
    # A missing key is refused before anything changes.
    short = admin("set-storage", s3["S3_ENDPOINT"], s3["S3_REGION"], bucket,
                  stdin=s3["S3_ACCESS_KEY"] + "\n")
    assert short.returncode == 1
    assert short.stderr == ("cloudmgr-store: standard input ended before the "
                            "secret key\n")
    assert pg["PG_ADMIN_PASSWORD"] not in done.stderr + short.stderr


def test_without_a_password_the_command_fails(tmp_path):
    # Standard input is no terminal: nothing to ask, so libpq's refusal.
    done = admin("create-store", env={"PGPASSWORD": "", "PGPASSFILE": str(tmp_path / "none")},
                 stdin="")
    assert done.returncode == 1
    assert "no password supplied" in done.stderr


def local_store(root, monkeypatch):
    """A local store made by `cloudmgr-store init`, the library's settings
    naming it."""
    out = subprocess.run([str(support.STORE_TOOL), "--root", str(root), "init"],
                         check=True, capture_output=True, text=True).stdout
    tokens = keys(out)
    monkeypatch.delenv("CLOUDMGR_CATALOG", raising=False)
    monkeypatch.setenv("CLOUDMGR_ROOT", str(root))
    return support.Store(root, tokens["access_token"], tokens["content_token"])


def test_a_local_store_moves_into_a_remote_one(tmp_path, local, monkeypatch):
    old = local_store(tmp_path / "old", monkeypatch)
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
    moved = ok("move-local", str(old.root), "--store", str(new.remote.store_id),
               "--desktop-catalog", "{desktop}", "--json")
    assert json.loads(moved.stdout) == {"folders": 1, "files": 1, "bytes": 300000}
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
    verified = ok("verify", str(new.remote.store_id))
    assert verified.stdout == "1 files (300000 bytes) checked, 0 problems\n"
    assert json.loads(ok("gc", "--json").stdout)["deleted"] >= 0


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
    assert verified.stdout.splitlines() == [
        "/P/f.bin: its object has another size (bytes 0-0/5), recorded 1000",
        "1 files (1000 bytes) checked, 1 problem"]
    report = json.loads(admin("verify", str(store.remote.store_id), "--json").stdout)
    assert report["problems"] == [{"path": "/P/f.bin", "problem": "size", "detail": (
        "its object has another size (bytes 0-0/5), recorded 1000")}]
    # Larger than recorded is a size mismatch too, not a missing object (nor
    # a size that merely starts with the recorded digits).
    for stored in (b"y" * 3000, b"y" * 10000):
        blob.write_bytes(stored)
        report = json.loads(admin("verify", str(store.remote.store_id), "--json").stdout)
        assert report["problems"] == [{"path": "/P/f.bin", "problem": "size", "detail": (
            "its object has another size (bytes 0-0/%d), recorded 1000" % len(stored))}]


def test_the_password_is_asked_for_at_a_terminal(tmp_path):
    import pty
    import select
    pg = engines()
    conninfo = "host=%s port=%s dbname=%s user=%s" % (
        pg["PG_SOCKET_DIR"], pg["PGPORT"], pg["PGDATABASE"], pg["PG_ADMIN_USER"])
    env = {k: v for k, v in os.environ.items() if k != "PGPASSWORD"}
    env["PGPASSFILE"] = str(tmp_path / "none")
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(str(support.STORE_TOOL), [str(support.STORE_TOOL), "remote", "--admin",
                                            conninfo, "create-store"], env)
    seen = b""

    def read_until(word):
        nonlocal seen
        while word not in seen:
            ready, _, _ = select.select([fd], [], [], 30)
            assert ready, seen
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        return seen

    assert b"password: " in read_until(b"password: ")
    os.write(fd, pg["PG_ADMIN_PASSWORD"].encode() + b"\n")
    out = read_until(b"store_id=").decode()
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 0, out
    assert "store_id=" in out
    # Not echoed.
    assert pg["PG_ADMIN_PASSWORD"] not in out


def test_new_token_and_revoke_end_what_is_signed_in(tmp_path, local, monkeypatch):
    store = json.loads(ok("create-store", "--json").stdout)["store_id"]
    role = "rv_%d" % store
    tokens = keys(ok("add-member", role, "--store", str(store)).stdout)
    code, w = signs_in(role, tokens["access_token"], monkeypatch)
    assert code == (0, 0)
    try:
        assert w.GetTotalPageNum(0) == (0, 0)  # a pooled connection now
        fresh = keys(ok("new-token", role).stdout)["token"]
        # The pooled connection's session ended; the old token signs in no more.
        assert w.GetTotalPageNum(0) == (3, 0)
        assert w.CheckFileExist("/x")[0] == 3
    finally:
        w.Uninitialize()

    # A transfer running when the role is revoked fails, and so does every
    # sign-in after, the content role's too.
    s = support.Session(support.Store(tmp_path, fresh, tokens["content_token"]))
    try:
        revoked = []

        def revoke(event):
            if not revoked:
                revoked.append(ok("revoke", role).stdout)
        s.events.on_progress = revoke
        # Many files: each one's own catalog calls come after the revocation.
        files = {"/P/f%03d" % i: support.write(local / ("f%03d" % i),
                                               support.pattern(256 * 1024, seed=i))
                 for i in range(200)}
        started = s.w.UploadPreset(1, {"cloudpath": "/P"}, {}, {}, files, {})
        assert s.run(started, 1) != 0
        assert revoked == ["revoked %s\n" % role]
        assert s.w.GetTotalPageNum(0)[0] == 3
    finally:
        s.close()
    assert signs_in(role, fresh, monkeypatch)[0] == (3, 401)
    w = support.PyCloudMgrWrapper.PyCloudMgrWrapper()
    try:
        assert w.InitMgr(dict(support.INIT_INFO)) == 0
        assert w.HXAuthorization({"RevisionAPI": "1", "HXToken": tokens["content_token"]}) == 3
    finally:
        w.Uninitialize()


def test_gc_of_a_directory_store_keeps_what_the_catalog_holds(tmp_path):
    store = json.loads(ok("create-store", "--content", "directory", "--json").stdout)["store_id"]
    catalog = support.RemoteCatalog(store, "nobody")
    held, stray, leftover = (("%02x" % n) * 16 for n in (0xa1, 0xb2, 0xc3))
    catalog.value("INSERT INTO cloud.objects(store_id, content_key, size, target_path) "
                  "VALUES (%s, %s, 4, '/f')", store, held)  # a pending upload
    mount = tmp_path / "mount"
    mount.mkdir()
    os.chmod(mount, 0o2770)
    (mount / "store-id").write_text("%d\n" % store)  # as its first desktop writes it
    for name in ("content/a1/" + held, "content/b2/" + stray, "tmp/%s.part" % leftover,
                 "tmp/%s.part" % held):
        path = mount / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"data")
    done = json.loads(ok("gc", "--content-dir", str(mount), "--store", str(store),
                         "--json").stdout)
    assert done == {"claimed": 0, "deleted": 2, "bytes": 8}
    assert sorted(str(p.relative_to(mount)) for p in mount.rglob("*") if p.is_file()) == [
        "content/a1/" + held, "store-id", "tmp/%s.part" % held]
    # Once the catalog lets the upload go, its files go with it.
    catalog.value("UPDATE cloud.objects SET created = now() - interval '30 days' "
                  "WHERE store_id = %s", store)
    done = json.loads(ok("gc", "--content-dir", str(mount), "--store", str(store),
                         "--json").stdout)
    assert done == {"claimed": 1, "deleted": 2, "bytes": 8}
    assert [p.name for p in mount.rglob("*") if p.is_file()] == ["store-id"]
    # Another store's directory, or one no desktop has used, is never
    # collected: every file in it would look unheld. Nothing is removed.
    stray_file = mount / "content/b2" / stray
    stray_file.write_bytes(b"data")
    other = json.loads(ok("create-store", "--content", "directory", "--json").stdout)["store_id"]
    unused = tmp_path / "unused"
    unused.mkdir()
    os.chmod(unused, 0o2770)
    for directory, says in ((mount, "belongs to store %d, not to store %d" % (store, other)),
                            (unused, "belongs to no store yet")):
        refused = admin("gc", "--content-dir", str(directory), "--store", str(other))
        assert refused.returncode == 1 and says in refused.stderr, refused.stderr
    assert stray_file.read_bytes() == b"data"


def directory_store(tmp_path, monkeypatch):
    """A store whose content is in a directory (its mount, setgid), with
    the shared backend's settings in the environment."""
    store = support.make_remote_store(tmp_path / "s")
    store.remote.value("SELECT cloud.admin_set_content_kind(%s, 'directory')",
                       store.remote.store_id)
    mount = tmp_path / "mount"
    mount.mkdir()
    os.chmod(mount, 0o2770)
    for name, value in dict(store.env, CLOUDMGR_BACKEND="shared",
                            CLOUDMGR_CONTENT_DIR=str(mount)).items():
        monkeypatch.setenv(name, value)
    return store, mount


def content_files(mount):
    return sorted(p for p in (mount / "content").rglob("*") if p.is_file())


def test_a_directory_store_verifies_in_its_content_directory(tmp_path, local, monkeypatch):
    store, mount = directory_store(tmp_path, monkeypatch)
    sizes = {"/P/a.bin": 1000, "/P/b.bin": 3000}
    s = support.Session(store)
    try:
        files = {p: support.write(local / p[3:], support.pattern(n, seed=n))
                 for p, n in sizes.items()}
        assert s.run(s.w.UploadPreset(1, {"cloudpath": "/P"}, {}, {}, files, {}), 1) == 0
    finally:
        s.close()
    sid = str(store.remote.store_id)
    # The mount is needed, and only for such a store.
    bare = admin("verify", sid)
    assert bare.returncode == 2
    assert ("store %s keeps its content in a directory: give the directory (the desktops' "
            "CLOUDMGR_CONTENT_DIR) with --content-dir DIR" % sid) in bare.stderr
    clean = ok("verify", sid, "--content-dir", str(mount))
    assert clean.stdout == "2 files (4000 bytes) checked, 0 problems\n"

    key = {p: store.remote.value(
        "SELECT content_key FROM cloud.items WHERE store_id = %s AND path = %s",
        store.remote.store_id, p) for p in sizes}
    blob = {p: mount / "content" / k[:2] / k for p, k in key.items()}
    assert content_files(mount) == sorted(blob.values())
    a = blob["/P/a.bin"].read_bytes()
    cases = [
        # Other bytes of the same size, fewer bytes, no file.
        (lambda: blob["/P/a.bin"].write_bytes(bytes(b ^ 1 for b in a)), "/P/a.bin", "md5",
         None),
        (lambda: blob["/P/a.bin"].write_bytes(a[:10]), "/P/a.bin", "size",
         "size 10, recorded 1000"),
        (lambda: blob["/P/b.bin"].unlink(), "/P/b.bin", "missing",
         "content missing (content/%s/%s)" % (key["/P/b.bin"][:2], key["/P/b.bin"])),
    ]
    for change, path, problem, detail in cases:
        change()
        done = admin("verify", sid, "--content-dir", str(mount), "--json")
        assert done.returncode == 1, done.stderr
        (found,) = json.loads(done.stdout)["problems"]
        assert (found["path"], found["problem"]) == (path, problem), found
        if detail:
            assert found["detail"] == detail
        else:
            assert found["detail"].startswith("MD5 ") and found["detail"].endswith(
                ", recorded " + store.remote.value(
                    "SELECT md5 FROM cloud.items WHERE store_id = %s AND path = %s",
                    store.remote.store_id, path))
        if path == "/P/a.bin":
            blob[path].write_bytes(a)
    text = admin("verify", sid, "--content-dir", str(mount)).stdout.splitlines()
    assert text[-1] == "2 files (4000 bytes) checked, 1 problem"

    # Not for a store in the object store, nor for a store that is not there.
    s3 = json.loads(ok("create-store", "--json").stdout)["store_id"]
    wrong = admin("verify", str(s3), "--content-dir", str(mount))
    assert wrong.returncode == 2
    assert ("store %d keeps its content in the object store: --content-dir is for a "
            "store whose content is in a directory" % s3) in wrong.stderr
    other = json.loads(ok("create-store", "--content", "directory", "--json").stdout)[
        "store_id"]
    foreign = admin("verify", str(other), "--content-dir", str(mount))
    assert foreign.returncode == 1
    assert "belongs to store %s, not to store %d" % (sid, other) in foreign.stderr
    none = admin("verify", str(s3 + 1000000))
    assert none.returncode == 1 and "no store %d" % (s3 + 1000000) in none.stderr


def test_a_local_store_moves_into_a_directory_store(tmp_path, local, monkeypatch):
    old = local_store(tmp_path / "old", monkeypatch)
    data = support.pattern(200000, seed=7)
    s = support.Session(old)
    try:
        assert s.run(s.w.UploadPreset(1, {"cloudpath": "/P"}, {"k": "v"}, {},
                                      {"/P/f.bin": support.write(local / "f.bin", data)}, {}),
                     1) == 0
    finally:
        s.close()

    new, mount = directory_store(tmp_path, monkeypatch)
    sid = str(new.remote.store_id)
    refused = admin("move-local", str(old.root), "--store", sid, "--desktop-catalog",
                    "{desktop}")
    assert refused.returncode == 2 and "--content-dir DIR" in refused.stderr
    assert new.remote.value("SELECT count(*) FROM cloud.items WHERE store_id = %s",
                            new.remote.store_id) == 0
    moved = ok("move-local", str(old.root), "--store", sid, "--desktop-catalog", "{desktop}",
               "--content-dir", str(mount), "--json")
    assert json.loads(moved.stdout) == {"folders": 1, "files": 1, "bytes": 200000}
    (blob,) = content_files(mount)
    assert blob.read_bytes() == data
    # The mount's modes: the group reads it, nobody else.
    assert os.stat(blob).st_mode & 0o7777 == 0o640
    assert os.stat(blob.parent).st_mode & 0o7777 == 0o3770
    assert ok("verify", sid, "--content-dir", str(mount)).stdout == (
        "1 files (200000 bytes) checked, 0 problems\n")
    r = support.Session(new)
    try:
        dest = local / "back.bin"
        assert r.run(r.w.DownloadPreset(2, [("c", "/P/f.bin", str(dest), len(data))]), 2) == 0
        assert dest.read_bytes() == data
    finally:
        r.close()
