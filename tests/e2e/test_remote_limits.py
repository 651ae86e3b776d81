"""The catalog's limits through the module: a request longer than one
catalog call takes goes in several, and a metadata text past its limit is
refused without a change. Runs with PCM_E2E_BACKEND=remote."""

import pytest

import e2esupport as support
from e2esupport import write

pytestmark = pytest.mark.skipif(support.BACKEND != "remote",
                                reason="the remote catalog's limits")


def test_a_project_of_120000_folders_goes_up(session, local):
    subs = ["/Projects/Huge/d%03d/s%03d" % (i // 1000, i % 1000) for i in range(120000)]
    assert session.run(session.w.UploadProject(
        1, {"name": "Huge"}, {write(local / "f", b"data"): "/Projects/Huge/f"},
        subs, str(local), "/Projects/Huge"), 1) == 0
    assert session.exists("/Projects/Huge/f") == (1, 4)
    catalog = session.store.remote
    assert catalog.value("SELECT count(*) FROM cloud.items WHERE store_id = %s AND is_folder",
                         catalog.store_id) == 120000 + 120 + 2


def test_a_metadata_value_past_its_limit_changes_nothing(session, local):
    code = session.w.UploadProject(
        1, {"name": "x" * 65537}, {write(local / "f", b"data"): "/Projects/Long/f"},
        [], str(local), "/Projects/Long")
    assert code[0] != 0 or session.run(code, 1) != 0
    assert session.exists("/Projects/Long/f")[0] == 0
