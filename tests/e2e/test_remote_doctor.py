"""The doctor against a remote cloud: with CLOUDMGR_CATALOG set it says
whether the catalog answers, whether its TLS verifies, whether the token
signs in and whether the object store answers a request the catalog signed,
each broken case with its own one-line cause and exit status 1. Runs with
PCM_E2E_BACKEND=remote on the test engines."""

import os

import pytest

import e2esupport as support
from test_doctor import doctor

pytestmark = pytest.mark.skipif(support.BACKEND != "remote",
                                reason="the remote cloud's doctor")

REMOTE_CHECKS = ("store", "catalog", "catalog TLS", "sign-in", "object store",
                 "object store TLS", "bucket policy", "content sign-in")


def tls_dir():
    return support.read_env_file(os.environ["REMOTE_PG_ENV"]).get("PG_TLS_DIR")


def statuses(lines):
    return {check: lines[check][0] for check in REMOTE_CHECKS if check in lines}


def env_of(store, **changes):
    env = dict(store.env, CLOUDMGR_ACCESS_TOKEN=store.access_token,
               CLOUDMGR_CONTENT_TOKEN=store.content_token)
    env.pop("CLOUDMGR_ROOT")
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def test_a_working_remote_cloud_passes_every_check(store):
    rc, lines, out = doctor(support.STAGE_PYTHON, env_of(store))
    assert rc == 0, out
    assert statuses(lines) == dict.fromkeys(REMOTE_CHECKS, "ok")
    assert lines["store"][1] == ("store: the remote cloud (CLOUDMGR_CATALOG from "
                                 "the environment) opens")
    assert lines["catalog TLS"][1].startswith("catalog TLS: verified with ")
    assert "answers a request the catalog signed" in lines["object store"][1]
    assert store.access_token not in out and store.content_token not in out
    assert "X-Amz-Signature" not in out


def broken_cases():
    """(name, settings to change, the check that fails, words of its cause)"""
    tls = "{tls}"
    return [
        ("wrong token", {"CLOUDMGR_ACCESS_TOKEN": "not-the-token"}, "sign-in",
         "the catalog refused the access token of {role}: the catalog refused the "
         "sign-in: connection to server at"),
        ("unreachable host", {"CLOUDMGR_CATALOG": "host=127.0.0.1 port=1 dbname=cloud "
                                                  "user={role}"},
         "catalog", "127.0.0.1:1: the catalog's server does not answer: connection to "
                    "server at \"127.0.0.1\", port 1 failed: Connection refused"),
        ("another CA", {"CLOUDMGR_CA_FILE": tls + "/other-ca.pem"}, "catalog TLS",
         "refused with " + tls + "/other-ca.pem: the catalog's TLS is refused"),
        ("no CA file", {"CLOUDMGR_CA_FILE": None}, "catalog TLS",
         "refused with the system's CAs"),
        ("the catalog's CA only", {"CLOUDMGR_CA_FILE": tls + "/catalog-ca.pem"},
         "object store TLS", "its certificate is not trusted by " + tls + "/catalog-ca.pem"),
        ("TLS turned off", {"CLOUDMGR_CATALOG": "{catalog} sslmode=disable"}, "sign-in",
         "the catalog takes no connection without TLS (sslmode=disable in "
         "CLOUDMGR_CATALOG)"),
    ]


@pytest.mark.parametrize("name, changes, failing, cause", broken_cases(),
                         ids=[c[0] for c in broken_cases()])
def test_each_broken_case_has_its_own_cause(store, name, changes, failing, cause):
    if tls_dir() is None:
        pytest.skip("the engines run without TLS")
    words = {"tls": tls_dir(), "role": store.remote.role,
             "catalog": store.env["CLOUDMGR_CATALOG"]}
    changes = {k: v if v is None else v.format(**words) for k, v in changes.items()}
    rc, lines, out = doctor(support.STAGE_PYTHON, env_of(store, **changes))
    assert rc == 1, out
    assert lines[failing][0] == "FAIL", out
    assert cause.format(**words) in lines[failing][1], lines[failing][1]
    # One cause, one line: what depends on a failed check is skipped.
    assert [c for c, (status, _) in lines.items() if status == "FAIL"] == (
        ["catalog TLS", "sign-in"] if name == "TLS turned off" else [failing]), out
    assert store.access_token not in out


def test_wrong_storage_keys_are_the_object_stores_refusal(store):
    catalog = store.remote
    secret = catalog.value("SELECT secret_key FROM cloud.s3_config")
    catalog.value("UPDATE cloud.s3_config SET secret_key = 'x' || secret_key")
    try:
        rc, lines, out = doctor(support.STAGE_PYTHON, env_of(store))
    finally:
        catalog.value("UPDATE cloud.s3_config SET secret_key = %s", secret)
    assert rc == 1
    assert lines["object store"][0] == "FAIL"
    assert "refuses the catalog's signature (HTTP 403 SignatureDoesNotMatch)" in (
        lines["object store"][1])
    assert secret not in out


def test_a_bucket_without_its_policy_fails_the_policy_check(store):
    import urllib.request
    catalog = store.remote

    def send(method, url, body=None, headers=None):
        request = urllib.request.Request(url, data=body, method=method,
                                         headers=headers or {})
        with urllib.request.urlopen(request, timeout=60, context=catalog.tls):
            pass

    send("DELETE", catalog.value("SELECT cloud.admin_presign('DELETE', '', "
                                 "'{\"policy\": \"\"}')"))
    try:
        rc, lines, out = doctor(support.STAGE_PYTHON, env_of(store))
    finally:
        with catalog.conn.cursor() as cur:
            cur.execute("SELECT method, url, headers, body FROM cloud.admin_bucket_requests()")
            for method, url, headers, body in cur.fetchall():
                send(method, url, body.encode(), headers)
    assert rc == 1
    assert lines["object store"][0] == "ok"
    assert lines["bucket policy"][0] == "FAIL"
    assert "its policy is missing (cloudmgr-store remote set-storage applies it)" in (
        lines["bucket policy"][1])


def test_the_catalog_from_the_configuration_file(store, tmp_path):
    conf = tmp_path / "config" / "CloudMgr" / "cloudmgr.conf"
    conf.parent.mkdir(parents=True)
    conf.write_text("".join("%s=%s\n" % kv for kv in store.env.items()
                            if kv[0] != "CLOUDMGR_ROOT"))
    env = {"XDG_CONFIG_HOME": str(tmp_path / "config"),
           "CLOUDMGR_ACCESS_TOKEN": store.access_token}
    rc, lines, out = doctor(support.STAGE_PYTHON, env)
    assert rc == 0, out
    assert lines["store"][1] == ("store: the remote cloud (CLOUDMGR_CATALOG from %s) opens"
                                 % conf)
    assert lines["object store"][0] == "ok"


def test_a_directory_store_is_checked_in_its_content_directory(store, tmp_path):
    """No object store for a store whose content is on a shared mount: the
    doctor checks the content directory, and that the shared backend is the
    one chosen."""
    store.remote.value("SELECT cloud.admin_set_content_kind(%s, 'directory')",
                       store.remote.store_id)
    mount = tmp_path / "mount"
    mount.mkdir()
    os.chmod(mount, 0o2770)
    shared = env_of(store, CLOUDMGR_BACKEND="shared", CLOUDMGR_CONTENT_DIR=str(mount))
    rc, lines, out = doctor(support.STAGE_PYTHON, shared)
    assert rc == 0, out
    assert lines["content directory"] == (
        "ok", "content directory: %s is setgid and writable by its owner and group only"
        % mount)
    assert (lines["object store"][0], lines["object store TLS"][0]) == ("skip", "skip")
    assert "bucket policy" not in lines
    os.chmod(mount, 0o770)
    rc, lines, out = doctor(support.STAGE_PYTHON, shared)
    assert rc == 1 and lines["content directory"][0] == "FAIL", out
    assert "is not setgid" in lines["content directory"][1]
    rc, lines, out = doctor(support.STAGE_PYTHON, env_of(store))  # the remote backend
    assert rc == 1 and lines["content directory"][0] == "FAIL", out
    assert "CLOUDMGR_BACKEND=shared with CLOUDMGR_CONTENT_DIR opens it" in (
        lines["content directory"][1])
