"""cloudmgr-store ls and du: what a cloud holds, after uploads, a copy, a
replaced file and deletes, as text and as JSON. Against the local store
(`--root DIR ls`) and, with PCM_E2E_BACKEND=remote, against the remote
cloud as a desktop reads it (`remote ls`, the access token on standard
input)."""

import json
import subprocess

import pytest

from e2esupport import BACKEND, STORE_TOOL, pattern, write

REMOTE = BACKEND == "remote"


def run(store, *args, token=None):
    """cloudmgr-store ls/du ARGS for the test's store."""
    where = ["remote"] if REMOTE else ["--root", str(store.root)]
    return subprocess.run([str(STORE_TOOL)] + where + [str(a) for a in args],
                          input=(store.access_token if token is None else token) + "\n",
                          capture_output=True, text=True, timeout=120)


def ok(store, *args):
    done = run(store, *args)
    assert done.returncode == 0, (args, done.stderr)
    return done.stdout


@pytest.fixture
def filled(session, local):
    """/Presets/A (a2 replaced, a1 deleted), its copy /Presets/B, and
    /Settings/S1; /Settings/S2 made and deleted. Returns {path: size}."""
    w = session.w
    a1, a2, a2_new, s = pattern(1000, 1), pattern(2000, 2), pattern(2500, 3), b"{}"

    def preset(mid, files):
        assert session.run(w.UploadPreset(mid, {"cloudpath": "/Presets/A"}, {"name": "A"},
                                          {}, files, {}), mid) == 0

    preset(1, {"/Presets/A/a1.preset": write(local / "a1", a1),
               "/Presets/A/a2.preset": write(local / "a2", a2)})
    assert w.CopyFolderFiles("/Presets/A", "/Presets/B", {"name": "B"}) == 0
    preset(2, {"/Presets/A/a2.preset": write(local / "a2n", a2_new)})
    assert w.DeleteCloudSingleFile("/Presets/A/a1.preset") == 0
    for mid, name in ((3, "S1"), (4, "S2")):
        assert session.run(w.UploadSetting(
            mid, {"cloudpath": "/Settings/" + name, "AP": "Photo", "Version": "1",
                  "templateKey": "t", "settingsrcpath": "/Settings/%s/s.json" % name},
            {"settingsrcpath": write(local / name, s)}), mid) == 0
    assert w.DeleteCloudFolder("/Settings/S2") == 0
    return {"/Presets/A/a2.preset": len(a2_new), "/Presets/B/a1.preset": len(a1),
            "/Presets/B/a2.preset": len(a2), "/Settings/S1/s.json": len(s)}


def test_ls_lists_a_folder_and_its_items(store, filled):
    top = json.loads(ok(store, "ls", "--json"))
    assert top["path"] == "/"
    assert [(i["name"], i["kind"]) for i in top["items"]] == [
        ("Presets", "folder"), ("Settings", "folder")]
    listed = json.loads(ok(store, "--json", "ls", "/Presets/B"))["items"]
    assert [(i["path"], i["kind"], i["size"]) for i in listed] == [
        ("/Presets/B/a1.preset", "file", 1000), ("/Presets/B/a2.preset", "file", 2000)]
    for item in listed:
        assert len(item["md5"]) == 32 and item["modified"] > 0 and item["revision"] > 0
    # A replaced file shows its new size and a later revision than the copy.
    (a2,) = json.loads(ok(store, "--json", "ls", "/Presets/A/a2.preset"))["items"]
    assert (a2["name"], a2["size"]) == ("a2.preset", 2500)
    assert a2["revision"] > max(i["revision"] for i in listed)
    # Everything below a folder, by its path from there; deleted items gone.
    every = json.loads(ok(store, "--json", "ls", "-R", "/"))["items"]
    files = {i["path"]: i["size"] for i in every if i["kind"] == "file"}
    assert files == filled
    assert "Settings/S2" not in [i["name"] for i in every]
    text = ok(store, "ls", "Presets/B/")  # the path is normalised
    lines = text.splitlines()
    assert len(lines) == 2 and lines[0].startswith("file ")
    assert lines[0].split()[1] == "1000" and lines[0].endswith("  a1.preset")
    assert ok(store, "ls", "/Presets").splitlines()[0].endswith("  A/")


def test_du_counts_bytes_and_files_per_folder(store, filled):
    du = json.loads(ok(store, "du", "--json"))
    assert (du["path"], du["bytes"], du["files"]) == ("/", sum(filled.values()), len(filled))
    folders = {f["path"]: (f["bytes"], f["files"]) for f in du["folders"]}
    assert folders == {"/Presets": (5500, 3), "/Presets/A": (2500, 1),
                       "/Presets/B": (3000, 2), "/Settings": (2, 1),
                       "/Settings/S1": (2, 1)}
    assert [f["path"] for f in json.loads(ok(store, "du", "--json", "--depth", "1"))
            ["folders"]] == ["/Presets", "/Settings"]
    assert ok(store, "du", "/Presets").splitlines() == [
        "2500\t1\t/Presets/A", "3000\t2\t/Presets/B", "5500\t3\t/Presets"]
    assert ok(store, "du", "/Presets/B/a1.preset") == "1000\t1\t/Presets/B/a1.preset\n"


def test_an_empty_cloud_and_what_it_does_not_hold(store):
    assert json.loads(ok(store, "ls", "--json")) == {"path": "/", "items": []}
    assert ok(store, "ls") == ""
    assert json.loads(ok(store, "du", "--json")) == {"path": "/", "bytes": 0, "files": 0,
                                                     "folders": []}
    for args, status, error in [
            (["ls", "/nothing"], 1, "no such item: /nothing"),
            (["du", "/a/../b"], 2, "PATH: not a cloud path: '/a/../b'"),
            (["du", "--depth", "x"], 2, "--depth: not a number from 0 to 4096: 'x'")]:
        done = run(store, "--json", *args)
        assert (done.returncode, done.stdout) == (status, ""), args
        assert json.loads(done.stderr)["error"] == error


def test_ls_of_a_store_that_is_not_there(tmp_path, store):
    if REMOTE:
        done = run(store, "ls", token="not-the-token")
        assert done.returncode == 1 and "refused" in done.stderr, done.stderr
    else:
        done = subprocess.run([str(STORE_TOOL), "--root", str(tmp_path / "none"), "ls"],
                              capture_output=True, text=True)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == "cloudmgr-store: no cloud store at %s\n" % (tmp_path / "none")
