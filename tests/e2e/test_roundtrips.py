"""Round trips through the module and the real library: what goes up comes
back byte for byte, with the metadata as sent, and each transfer ends with
one "BGUD_Done" carrying code 0 and the caller's nMid."""

from e2esupport import feed_pages, pattern, rebuild, write

MiB = 1 << 20


def stored(session, *paths):
    """{path: (metadata items in order, is_folder, size)} rebuilt from the
    storage feed, for the given paths."""
    state = rebuild(feed_pages(session.w))
    return {p: (list(state[p][0].items()), state[p][1], state[p][2])
            if p in state else None for p in paths}


def test_preset(session, local):
    w = session.w
    data, thumb = pattern(3 * MiB + 17), pattern(5000, seed=2)
    files = {"/Presets/P1/p1.preset": write(local / "p1.preset", data),
             "/Presets/P1/p1.jpg": write(local / "p1.jpg", thumb)}
    assert session.run(w.UploadPreset(
        11, {"cloudpath": "/Presets/P1"}, {"Title": "Portrait", "Author": "e2e"},
        {}, files, {}), 11) == 0
    # Progress ends at the transfer's full size.
    last = session.events.named("BGUD_Progress")[-1]
    assert last[1] == last[2] == len(data) + len(thumb)

    back = [("p1", "/Presets/P1/p1.preset", str(local / "b.preset"), len(data)),
            ("p1", "/Presets/P1/p1.jpg", str(local / "b.jpg"), len(thumb))]
    assert session.run(w.DownloadPreset(12, back), 12) == 0
    assert (local / "b.preset").read_bytes() == data
    assert (local / "b.jpg").read_bytes() == thumb

    assert stored(session, "/Presets/P1", "/Presets/P1/p1.preset") == {
        "/Presets/P1": ([("Title", "Portrait"), ("Author", "e2e"),
                         ("TYPE", "Preset")], 1, 0),
        "/Presets/P1/p1.preset": ([], 0, len(data))}
    assert session.exists("/Presets/P1/p1.jpg") == (1, len(thumb))


def test_setting(session, local, pcm):
    w = session.w
    data = pattern(200000, seed=3)
    folder, cloud = "/Settings/S1", "/Settings/S1/s1.json"
    assert session.run(w.UploadSetting(
        21, {"cloudpath": folder, "AP": "Photo", "Version": "7",
             "templateKey": "tk-1", "settingsrcpath": cloud},
        {"settingsrcpath": write(local / "s1.json", data)}), 21) == 0
    meta = [("AP", "Photo"), ("Version", "7"), ("type", "Setting"),
            ("templateKey", "tk-1"), ("settingsrcpath", cloud)]
    assert stored(session, folder)[folder] == (
        meta + [("uploadCompleted", "false")], 1, 0)
    assert w.HandleUploadComplete(pcm.CLOUD_MEDIATYPE_SETTING, folder) == 0
    assert stored(session, folder)[folder] == (
        meta + [("uploadCompleted", "true")], 1, 0)

    assert session.run(w.DownloadSetting(
        22, {"SettingDLSrcPath": cloud,
             "SettingDLToPath": str(local / "back.json")}), 22) == 0
    assert (local / "back.json").read_bytes() == data


def test_project_with_sub_folders(session, local):
    w = session.w
    a, b = pattern(MiB + 5, seed=4), pattern(70000, seed=5)
    files = {write(local / "a.bin", a): "/Projects/P/a.bin",
             write(local / "b.bin", b): "/Projects/P/media/b.bin"}
    assert session.run(w.UploadProject(
        31, {"name": "Holiday", "Version": "2"}, files,
        ["/Projects/P/media", "/Projects/P/render"], str(local),
        "/Projects/P"), 31) == 0

    back = [(str(local / "a.out"), "/Projects/P/a.bin"),
            (str(local / "b.out"), "/Projects/P/media/b.bin")]
    assert session.run(w.DownloadProject(32, back), 32) == 0
    assert (local / "a.out").read_bytes() == a
    assert (local / "b.out").read_bytes() == b

    sub = ([("type", "Project")], 1, 0)
    assert stored(session, "/Projects/P", "/Projects/P/media",
                  "/Projects/P/render", "/Projects/P/media/b.bin") == {
        "/Projects/P": ([("name", "Holiday"), ("Version", "2")], 1, 0),
        "/Projects/P/media": sub, "/Projects/P/render": sub,
        "/Projects/P/media/b.bin": ([], 0, len(b))}


def test_video_with_thumbnail(session, local):
    w = session.w
    video, thumb = pattern(2 * MiB + 99, seed=6), pattern(12345, seed=7)
    params = {"mediafoldercloudpath": "/Media/V1", "type": "Video",
              "UUID": "uuid-v1", "productname": "Studio",
              "thumbfoldercloudpath": "/Media/V1/thumbs",
              "mediafilecloudpath": "/Media/V1/clip.mp4",
              "mediafilelocalpath": write(local / "clip.mp4", video),
              "thumbfilecloudpath": "/Media/V1/thumbs/clip.jpg",
              "thumbfilelocalpath": write(local / "clip.jpg", thumb)}
    assert session.run(w.UploadMedia(
        41, params, {"duration": "12", "codec": "h264"}, {"width": "320"}),
        41) == 0

    assert session.run(w.DownloadMedia(
        42, [(str(local / "clip.out"), "/Media/V1/clip.mp4")]), 42) == 0
    assert (local / "clip.out").read_bytes() == video
    assert session.run(w.DownloadMediaThumbs(
        43, [{"ThumbDLSrcPath": "/Media/V1/thumbs/clip.jpg",
              "ThumbDLToPath": str(local / "thumb.out")}]), 43) == 0
    assert (local / "thumb.out").read_bytes() == thumb

    folder = [("UUID", "uuid-v1"), ("name", "Studio")]
    assert stored(session, "/Media/V1", "/Media/V1/thumbs",
                  "/Media/V1/clip.mp4", "/Media/V1/thumbs/clip.jpg") == {
        "/Media/V1": (folder, 1, 0), "/Media/V1/thumbs": (folder, 1, 0),
        "/Media/V1/clip.mp4": ([("duration", "12"), ("codec", "h264")], 0,
                               len(video)),
        "/Media/V1/thumbs/clip.jpg": ([("width", "320")], 0, len(thumb))}


def test_copy_folder_files_reports_what_it_did_not_do(session, local):
    w = session.w
    files = {"/src/a.preset": write(local / "a.preset", pattern(1000))}
    assert session.run(w.UploadPreset(
        3, {"cloudpath": "/src"}, {"Title": "Source"}, {}, files, {}), 3) == 0

    # Marks that are not valid Unicode are refused with the library's code
    # (0x80070057), not reported as done.
    assert w.CopyFolderFiles("/src", "/bad", {"k": "bad\udcff"}) == -2147024809
    assert ("uploadCompleted", "false") not in stored(session, "/bad")["/bad"][0]

    # A missing source changes nothing at the destination.
    assert w.CopyFolderFiles("/src", "/dst", {"k": "v"}) == 0
    before = stored(session, "/dst", "/dst/a.preset")
    assert ("k", "v") in before["/dst"][0]
    assert ("uploadCompleted", "false") in before["/dst"][0]
    assert before["/dst/a.preset"] == ([], 0, 1000)
    assert w.CopyFolderFiles("/nowhere", "/dst", {"k": "changed"}) == 7
    assert stored(session, "/dst", "/dst/a.preset") == before
