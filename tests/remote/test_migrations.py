"""The catalog's migrations as `cloudmgr-store remote migrate` applies them,
each run on a database of its own: every file is recorded with the SHA-256
of its bytes, a catalog migrated before checksums were kept takes those of
its files as they are at its next run, an applied migration edited since is
refused with nothing applied, and a second run changes nothing."""
import hashlib
import os
import secrets
import shutil
import subprocess

import psycopg2
import pytest

from conftest import Db

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SQL_DIR = os.path.join(ROOT, "cloudmgr", "remote", "sql")
MIGRATIONS = sorted(f[:-4] for f in os.listdir(SQL_DIR) if f.endswith(".sql"))
CHECKSUMS = "0014_migration_checksums"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def store_tool():
    build = os.environ.get("PCM_BUILD_DIR", os.path.join(ROOT, "build"))
    return os.path.join(build, "stage", "bin", "cloudmgr-store")


class Catalog:
    """An empty database on the engines' server, migrated by the tool."""

    def __init__(self, engines, name):
        self.engines, self.name = engines, name
        self.db = None

    def migrate(self, sql_dir, *args):
        pg = self.engines.pg
        env = dict(os.environ, PGPASSWORD=pg["PG_ADMIN_PASSWORD"],
                   CLOUDMGR_ADMIN_CATALOG="host=%s port=%s dbname=%s user=%s" % (
                       pg["PG_SOCKET_DIR"], pg["PGPORT"], self.name, pg["PG_ADMIN_USER"]))
        return subprocess.run([store_tool(), "remote", "migrate", "--sql-dir", str(sql_dir)]
                              + list(args), env=env, capture_output=True, text=True,
                              timeout=300)

    def recorded(self):
        """{name: sha256 or None} of cloud.schema_version."""
        if self.db is None:
            pg = self.engines.pg
            self.db = Db(psycopg2.connect(host=pg["PG_SOCKET_DIR"], port=pg["PGPORT"],
                                          user=pg["PG_ADMIN_USER"], dbname=self.name,
                                          password=pg["PG_ADMIN_PASSWORD"]))
        has = self.db.value("SELECT count(*) FROM information_schema.columns WHERE "
                            "table_schema = 'cloud' AND table_name = 'schema_version' "
                            "AND column_name = 'sha256'")
        rows = self.db.rows("SELECT name, %s AS sha256 FROM cloud.schema_version"
                            % ("sha256" if has else "NULL"))
        return {r["name"]: r["sha256"] for r in rows}


@pytest.fixture
def catalog(engines):
    admin = engines.admin()
    name = "migrations_" + secrets.token_hex(4)
    admin.value(f"CREATE DATABASE {name} ENCODING 'UTF8' TEMPLATE template0")
    made = Catalog(engines, name)
    try:
        yield made
    finally:
        if made.db is not None:
            made.db.close()
        admin.value(f"DROP DATABASE {name} WITH (FORCE)")


def folder(tmp_path, names=MIGRATIONS, edit=(), add=None):
    """A copy of the migrations `names`, those in `edit` with a line added,
    and the files of `add` ({name: text})."""
    target = tmp_path / "sql"
    target.mkdir()
    for name in names:
        shutil.copy(os.path.join(SQL_DIR, name + ".sql"), target)
    for name in edit:
        with open(target / (name + ".sql"), "a") as f:
            f.write("-- edited after it was applied\n")
    for name, text in (add or {}).items():
        (target / (name + ".sql")).write_text(text)
    return target


def states(done):
    """{name: state} of migrate --check's lines."""
    return {line.split()[1].rstrip(":"): line.split()[0] for line in done.stdout.splitlines()}


def test_a_fresh_catalog_records_each_file_and_a_second_run_changes_nothing(catalog):
    done = catalog.migrate(SQL_DIR)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "".join("applied %s\n" % name for name in MIGRATIONS)
    assert catalog.recorded() == {name: sha256(os.path.join(SQL_DIR, name + ".sql"))
                                  for name in MIGRATIONS}
    check = catalog.migrate(SQL_DIR, "--check")
    assert (check.returncode, states(check)) == (0, {name: "applied" for name in MIGRATIONS})
    again = catalog.migrate(SQL_DIR, "--json")
    assert (again.returncode, again.stdout) == (0, '{\n  "applied": [],\n  "recorded": []\n}\n')


def test_a_catalog_migrated_before_checksums_takes_its_files_as_they_are_now(
        catalog, tmp_path):
    # A catalog of the earlier runner, whose 0006 was another text then.
    old = [name for name in MIGRATIONS if name < CHECKSUMS]
    new = [name for name in MIGRATIONS if name >= CHECKSUMS]
    first = catalog.migrate(folder(tmp_path, old, edit=["0006_content_objects"]))
    assert first.returncode == 0, first.stderr
    assert catalog.recorded() == {name: None for name in old}
    check = catalog.migrate(SQL_DIR, "--check")
    assert check.returncode == 1
    assert states(check) == dict({name: "unrecorded" for name in old},
                                 **{name: "pending" for name in new})

    done = catalog.migrate(SQL_DIR)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "".join("applied %s\n" % name for name in new) + "".join(
        "recorded %s\n" % name for name in old)
    assert catalog.recorded() == {name: sha256(os.path.join(SQL_DIR, name + ".sql"))
                                  for name in MIGRATIONS}
    assert catalog.migrate(SQL_DIR, "--check").returncode == 0


@pytest.mark.parametrize("edit, add, error", [
    # Two applied files edited since: both named with both checksums.
    (["0005_items", "0013_names"], {"0099_more": "CREATE TABLE cloud.more(x int);\n"},
     "{dir}/0005_items.sql was changed after it was applied (the catalog recorded "
     "sha256 {was[0005_items]}, the file has {now[0005_items]}); "
     "{dir}/0013_names.sql was changed after it was applied (the catalog recorded "
     "sha256 {was[0013_names]}, the file has {now[0013_names]}); nothing was applied: "
     "a change to the catalog goes into a new migration"),
    # Two files of one number: which one is meant is not known.
    ([], {"0099_more": "CREATE TABLE cloud.more(x int);\n", "0099_other": "SELECT 1;\n"},
     "two migrations have the number 0099: {dir}/0099_more.sql and {dir}/0099_other.sql"),
])
def test_a_folder_that_disagrees_with_the_catalog_is_refused_and_nothing_applied(
        catalog, tmp_path, edit, add, error):
    assert catalog.migrate(SQL_DIR).returncode == 0
    was = catalog.recorded()
    sql = folder(tmp_path, edit=edit, add=add)
    now = {name: sha256(sql / (name + ".sql")) for name in MIGRATIONS}
    done = catalog.migrate(sql)
    assert done.returncode == 1
    assert done.stderr == "cloudmgr-store: %s\n" % error.format(dir=sql, was=was, now=now)
    assert catalog.recorded() == was
    assert catalog.db.value("SELECT to_regclass('cloud.more')") is None
    if edit:
        check = catalog.migrate(sql, "--check")
        assert check.returncode == 1
        assert states(check) == dict({name: "applied" for name in MIGRATIONS},
                                     **{name: "changed" for name in edit}, **{"0099_more": "pending"})
        assert ("changed 0005_items: the catalog recorded sha256 %s, the file has %s\n"
                % (was["0005_items"], now["0005_items"])) in check.stdout
