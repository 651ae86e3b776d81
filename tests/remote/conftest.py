"""Fixtures for the catalog's tests on real engines.

tools/remote/run-sql-tests.sh starts PostgreSQL and radosgw, applies the
migrations and points REMOTE_PG_ENV / REMOTE_S3_ENV at the engines' env
files. Each test gets fresh stores and sign-in roles; the administrator's
connection is the superuser's over the unix socket.
"""
import base64
import contextlib
import hashlib
import hmac
import json
import os
import secrets
import ssl
import urllib.error
import urllib.request

import psycopg2
import psycopg2.extras
import pytest

MiB = 1 << 20


def read_env(name):
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} is not set: run tools/remote/run-sql-tests.sh")
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def scram_verifier(token, iterations=4096):
    """The SCRAM-SHA-256 verifier PostgreSQL keeps for a password."""
    salt = secrets.token_bytes(16)
    salted = hashlib.pbkdf2_hmac("sha256", token.encode(), salt, iterations)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    b64 = lambda b: base64.b64encode(b).decode()
    return (f"SCRAM-SHA-256${iterations}:{b64(salt)}$"
            f"{b64(hashlib.sha256(client_key).digest())}:{b64(server_key)}")


def tls_context():
    """What verifies the engines' TLS: their CA when they speak it."""
    path = os.environ.get("REMOTE_S3_ENV")
    ca = read_env("REMOTE_S3_ENV").get("S3_CA_FILE") if path else None
    return ssl.create_default_context(cafile=ca) if ca else None


def http(method, url, body=None, headers=None):
    """(status, body, headers) of one request; errors are answers too."""
    req = urllib.request.Request(url, data=body, method=method,
                                 headers=dict(headers or {}))
    try:
        with urllib.request.urlopen(req, timeout=60, context=tls_context()) as r:
            return r.status, r.read(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


def s3_code(body):
    """The <Code> of an S3 error body."""
    text = body.decode(errors="replace")
    start = text.find("<Code>")
    return text[start + 6:text.find("</Code>")] if start >= 0 else text


@contextlib.contextmanager
def sql_error(code):
    """Expects the block to fail with SQLSTATE `code`; yields the error."""
    box = {}
    with pytest.raises(psycopg2.Error) as info:
        yield box
    assert info.value.pgcode == code, (info.value.pgcode, str(info.value))
    box["error"] = info.value


class Db:
    """A connection in autocommit mode with small query helpers."""

    def __init__(self, conn):
        self.conn = conn
        conn.autocommit = True

    def rows(self, sql, *args):
        with self.conn.cursor(cursor_factory=psycopg2.extras.RealDictCursor) as cur:
            cur.execute(sql, args)
            return [dict(r) for r in cur.fetchall()] if cur.description else []

    def value(self, sql, *args):
        with self.conn.cursor() as cur:
            cur.execute(sql, args)
            row = cur.fetchone() if cur.description else None
            return row[0] if row else None

    def close(self):
        self.conn.close()


class Engines:
    def __init__(self):
        self.pg = read_env("REMOTE_PG_ENV")
        self.s3 = read_env("REMOTE_S3_ENV")
        self.opened = []

    def admin(self):
        conn = psycopg2.connect(host=self.pg["PG_SOCKET_DIR"], port=self.pg["PGPORT"],
                                user=self.pg["PG_ADMIN_USER"],
                                password=self.pg["PG_ADMIN_PASSWORD"],
                                dbname=self.pg["PGDATABASE"])
        db = Db(conn)
        self.opened.append(db)
        return db

    def tls(self):
        """The connection parameters that verify the catalog's TLS."""
        ca = self.pg.get("PG_CA_FILE")
        return {"sslmode": "verify-full", "sslrootcert": ca} if ca else {}

    def connect(self, role, token, host="localhost"):
        conn = psycopg2.connect(host=host, port=self.pg["PGPORT"], user=role,
                                password=token, dbname=self.pg["PGDATABASE"],
                                connect_timeout=10, **self.tls())
        db = Db(conn)
        self.opened.append(db)
        return db


def apply_bucket_settings(admin):
    """The bucket's policy, public-access block and lifecycle rule, as
    cloudmgr-store remote set-storage applies them."""
    for r in admin.rows("SELECT * FROM cloud.admin_bucket_requests()"):
        status, body, _ = http(r["method"], r["url"], r["body"].encode(), r["headers"])
        assert status in (200, 204), (r["what"], status, body)


@pytest.fixture(scope="session")
def engines():
    e = Engines()
    admin = e.admin()
    bucket = "catalog-" + secrets.token_hex(4)
    admin.value("SELECT cloud.admin_set_storage(%s, %s, %s, %s, %s)", e.s3["S3_ENDPOINT"],
                e.s3["S3_REGION"], bucket, e.s3["S3_ACCESS_KEY"], e.s3["S3_SECRET_KEY"])
    # Small parts so that multipart uploads stay small: 5 MiB is the least
    # part the object store takes.
    admin.value("SELECT cloud.admin_set_limits(900, 86400, %s, %s)", 5 * MiB, 5 * MiB)
    status, body, _ = http("PUT", admin.value("SELECT cloud.admin_presign('PUT', '')"))
    assert status == 200, body
    apply_bucket_settings(admin)
    yield e
    for db in e.opened:
        db.close()


@pytest.fixture(autouse=True)
def closes_what_it_opens(request):
    """Closes the connections a test opened, so the server's places last."""
    if "engines" not in request.fixturenames:
        yield
        return
    engines = request.getfixturevalue("engines")
    before = len(engines.opened)
    yield
    for db in engines.opened[before:]:
        db.close()
    del engines.opened[before:]


@pytest.fixture
def admin(engines):
    # What a test opens closes when it ends.
    opened = len(engines.opened)
    yield engines.admin()
    for db in engines.opened[opened:]:
        db.close()
    del engines.opened[opened:]


class Accounts:
    """Makes stores and sign-in roles for one test."""

    def __init__(self, engines, admin):
        self.engines = engines
        self.admin = admin

    def store(self, quota=1 << 30, email="user@example.com"):
        return self.admin.value("SELECT cloud.admin_create_store(%s, %s)", email, quota)

    def user(self, store, can_write=True):
        role, token = "u_" + secrets.token_hex(6), secrets.token_urlsafe(24)
        self.admin.value("SELECT cloud.admin_create_user(%s, %s, %s, %s)", role,
                         scram_verifier(token), store, can_write)
        return role, token

    def content_role(self, store):
        role, token = "c_" + secrets.token_hex(6), secrets.token_urlsafe(24)
        self.admin.value("SELECT cloud.admin_create_content_role(%s, %s, %s)", role,
                         scram_verifier(token), store)
        return role, token

    def desktop(self, store=None, **kw):
        """A signed-in desktop of `store` (a new one when None): (db, store)."""
        store = store or self.store(**kw)
        db = self.engines.connect(*self.user(store))
        return Desktop(db, store)


class Desktop:
    """A desktop's connection bound to one store, calling the catalog's API."""

    def __init__(self, db, store):
        self.db = db
        self.store = store

    def call(self, fn, *args):
        marks = ", ".join(["%s"] * len(args))
        return self.db.value(f"SELECT cloud.{fn}(%s{', ' if args else ''}{marks})",
                             self.store, *args)

    def table(self, fn, *args):
        marks = ", ".join(["%s"] * len(args))
        return self.db.rows(f"SELECT * FROM cloud.{fn}(%s{', ' if args else ''}{marks})",
                            self.store, *args)

    def mkdirs(self, *folders):
        reqs = [f if isinstance(f, dict) else {"path": f} for f in folders]
        return self.call("create_folders", json.dumps(reqs))

    def item(self, path):
        rows = self.table("query_item", path)
        return rows[0] if rows else None

    def changes(self, after=0, page=1, size=1000, ap=None, need_name=False):
        return self.table("change_page", after, page, size, ap, need_name)

    def upload(self, path, data, media_type=None, meta=None):
        """Uploads `data` through the presigned URLs and commits it."""
        md5 = hashlib.md5(data).hexdigest()
        steps = self.table("start_upload", path, len(data), md5, None)
        assert [s["step"] for s in steps] == ["put"]
        status, body, _ = http("PUT", steps[0]["url"], data, steps[0]["headers"])
        assert status == 200, body
        self.call("commit_upload", steps[0]["content_key"], media_type,
                  json.dumps(meta) if meta is not None else None)
        return steps[0]["content_key"]


@pytest.fixture
def accounts(engines, admin):
    return Accounts(engines, admin)
