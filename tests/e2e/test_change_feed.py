"""The change feeds through the module and the real library: the storage
feed counted and read page by page (numbered with "basenum"), filtered, and
enough to rebuild the store's state; the content service's feed of
published presets and their download."""

import pytest

from e2esupport import CR, INIT_INFO, feed_pages, pattern, rebuild, write


def upload_preset(session, mid, folder, files, meta=None, hx=None, thumbs=None):
    return session.run(session.w.UploadPreset(
        mid, {"cloudpath": folder}, meta or {}, hx or {}, files, thumbs or {}),
        mid)


@pytest.fixture
def history(session, local, pcm):
    """A series of uploads, edits and deletes; returns what should be left:
    {path: (metadata, is_folder, size)}."""
    w = session.w
    a1, a2, a2_new = pattern(1000, 1), pattern(2000, 2), pattern(2500, 3)
    assert upload_preset(session, 1, "/Presets/A",
                         {"/Presets/A/a1.preset": write(local / "a1", a1),
                          "/Presets/A/a2.preset": write(local / "a2", a2)},
                         {"name": "A", "AP": "Photo"}) == 0
    for mid, name, ap in ((2, "S1", "Photo"), (3, "S2", "Video")):
        assert session.run(w.UploadSetting(
            mid, {"cloudpath": "/Settings/" + name, "AP": ap, "Version": "1",
                  "templateKey": "t", "settingsrcpath": "/Settings/%s/s.json" % name},
            {"settingsrcpath": write(local / name, b"{}")}), mid) == 0
    assert w.HandleUploadComplete(pcm.CLOUD_MEDIATYPE_SETTING, "/Settings/S1") == 0
    assert w.CopyFolderFiles("/Presets/A", "/Presets/B", {"name": "B"}) == 0
    # Replacing a file is a change of its own.
    assert upload_preset(session, 4, "/Presets/A",
                         {"/Presets/A/a2.preset": write(local / "a2", a2_new)}) == 0
    assert w.DeleteCloudSingleFile("/Presets/A/a1.preset") == 0
    assert w.DeleteCloudFolder("/Settings/S2") == 0

    setting = {"AP": "Photo", "Version": "1", "type": "Setting", "templateKey": "t",
               "settingsrcpath": "/Settings/S1/s.json"}
    return {
        "/Presets": ({}, 1, 0),
        "/Presets/A": ({"name": "A", "AP": "Photo", "TYPE": "Preset"}, 1, 0),
        "/Presets/A/a2.preset": ({}, 0, len(a2_new)),
        "/Presets/B": ({"name": "B", "AP": "Photo", "TYPE": "Preset",
                        "uploadCompleted": "false"}, 1, 0),
        "/Presets/B/a1.preset": ({}, 0, len(a1)),
        "/Presets/B/a2.preset": ({}, 0, len(a2)),
        "/Settings": ({}, 1, 0),
        "/Settings/S1": (dict(setting, uploadCompleted="true"), 1, 0),
        "/Settings/S1/s.json": ({}, 0, 2),
    }


def test_the_feed_rebuilds_the_store(session, history):
    entries = feed_pages(session.w)
    assert sorted(entries) == list(range(len(entries)))
    revisions = [entries[n][0] for n in sorted(entries)]
    assert revisions == list(range(1, len(entries) + 1))
    assert {e[1] for e in entries.values()} == {1, 2, 3}

    assert rebuild(entries) == history
    for path, (_meta, folder, size) in history.items():
        if not folder:
            assert session.exists(path) == (1, size)
    for gone in ("/Presets/A/a1.preset", "/Settings/S2/s.json"):
        assert session.exists(gone)[0] == 0

    # Counting from the latest revision finds nothing more.
    assert session.w.GetTotalPageNum(revisions[-1]) == (0, 0)
    assert session.w.GetChangesByPageIdx({"startfrom": revisions[-1]}) == (0, {})


@pytest.mark.parametrize("query, keep", [
    ({"ap": "Photo"}, lambda meta: meta.get("AP") == "Photo"),
    ({"bFilterName": True}, lambda meta: "name" in meta),
    ({"ap": "Photo", "bFilterName": True},
     lambda meta: meta.get("AP") == "Photo" and "name" in meta),
    ({"ap": "Nothing"}, lambda meta: False),
])
def test_filters(session, history, query, keep):
    everything = feed_pages(session.w)
    expected = [e for _, e in sorted(everything.items()) if keep(e[2])]
    assert expected or query == {"ap": "Nothing"}
    code, page = session.w.GetChangesByPageIdx(dict(query, idx=1))
    assert code == 0
    assert [page[n] for n in sorted(page)] == expected
    assert sorted(page) == list(range(len(page)))


def test_numbering_across_pages(session, local):
    # One project with 120 sub-folders: more than 100 changes.
    subs = ["/Projects/Big/sub%03d" % i for i in range(120)]
    assert session.run(session.w.UploadProject(
        1, {"name": "Big"}, {write(local / "f", b"data"): "/Projects/Big/f"},
        subs, str(local), "/Projects/Big"), 1) == 0

    code, pages = session.w.GetTotalPageNum(0)
    assert code == 0 and pages == 2
    entries = feed_pages(session.w)
    total = len(entries)
    assert total > 120
    # Keys run on across the pages; revisions follow the keys.
    assert sorted(entries) == list(range(total))
    assert all(entries[n][0] == n + 1 for n in entries)
    paths = [entries[n][4] for n in sorted(entries)]
    assert paths.index(subs[0]) < paths.index(subs[-1])
    assert paths[-1] == "/Projects/Big/f"

    code, second = session.w.GetChangesByPageIdx({"idx": 2, "basenum": 100})
    assert code == 0 and min(second) == 100 and max(second) == total - 1
    # Counting after revision 100 leaves one page, starting at 101.
    assert session.w.GetTotalPageNum(100) == (0, 1)
    code, rest = session.w.GetChangesByPageIdx({"startfrom": 100})
    assert code == 0 and rest[0][0] == 101 and len(rest) == total - 100
    assert session.w.GetChangesByPageIdx({"idx": 3}) == (0, {})


def test_a_published_preset_through_the_content_service(session, local):
    w = session.w
    body, thumb = pattern(150000, 5), pattern(4000, 6)
    hx = {"category": "2", "title": "Shared look"}
    assert upload_preset(session, 1, "/Presets/H",
                         {"/Presets/H/h.preset": write(local / "h", body),
                          "/Presets/H/h.jpg": write(local / "t", thumb)},
                         {"name": "H"}, hx, {"/Presets/H/h.jpg": "thumb-h"}) == 0
    # Not published: no "hx" entries.
    assert upload_preset(session, 2, "/Presets/Private",
                         {"/Presets/Private/p.preset": write(local / "p", body)}) == 0

    assert w.GetTotalPageNumHX(2) == (0, 1)
    assert w.GetTotalPageNumHX(3) == (0, 0)
    code, page = w.GetChangesByPageIdx({"space": 2, "category": 2, "idx": 1})
    assert code == 0 and list(page) == [0]
    published, kind, meta, folder, path, size = page[0]
    assert (kind, meta, folder, path, size) == (
        1, hx, 1, "/Presets/H", len(body) + len(thumb))
    assert w.GetTotalPageNumHX(2, published) == (0, 0)

    dest, dest_thumb = str(local / "h.out"), str(local / "t.out")
    assert session.run(w.DownloadPreset(
        3, [("h", "/Presets/H/h.preset", dest, len(body)),
            ("t", "thumb-h", dest_thumb, len(thumb))], True), 3) == 0
    assert (local / "h.out").read_bytes() == body
    assert (local / "t.out").read_bytes() == thumb
    # The content service has only what was published.
    assert session.run(w.DownloadPreset(
        4, [("p", "/Presets/Private/p.preset", str(local / "p.out"), len(body))],
        True), 4) == 7
    assert not (local / "p.out").exists()


def test_a_failed_fetch_returns_its_code(session, store, pcm):
    # A page index below 1 is refused by the store; so is a fetch without
    # sign-in. Neither looks like an empty page.
    assert session.w.GetChangesByPageIdx({"idx": 0}) == (CR.kInvalidArg, {})
    assert session.w.GetChangesByPageIdx({"idx": 1}) == (0, {})
    w = pcm.PyCloudMgrWrapper()
    try:
        assert w.InitMgr(dict(INIT_INFO)) == 0
        assert w.GetChangesByPageIdx({}) == (3, {})
        assert w.GetChangesByPageIdx({"space": 2}) == (3, {})
    finally:
        w.Uninitialize()
