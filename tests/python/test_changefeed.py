"""Change feed paging: page counts of both feeds and pages turned into
Python dicts, against the recording fake library."""

import pytest

from fakecloud import E_FAIL, NOT_FOUND, S_FALSE, Index, call, end, enter, hexhr


def filter_items(fetch):
    return [(i["cloud"], i["local"], i["media"], i["keys"], i["values"],
             i["named_keys"], i["value_lists"])
            for i in fetch["args"]["filter"]["items"]]


def page(*entries, **options):
    return {"page": dict(options, entries=list(entries))}


# --- page counts ---------------------------------------------------------------

@pytest.mark.parametrize("result, expected, lines", [
    ({"out": {"page_count": 5}}, (0, 5), []),
    ({"hr": S_FALSE, "out": {"page_count": 2}}, (1, 2), []),
    ({"hr": NOT_FOUND, "out": {"page_count": 3}}, (7, 3),
     [" Get Change Page Num Failed : hr(%s) - ret(7)" % hexhr(NOT_FOUND)]),
])
def test_total_page_num(mod, fake, logged, result, expected, lines):
    w, logs = logged
    fake.result("GetChangePageCount", result)
    assert call(mod, w, "GetTotalPageNum", 42) == expected
    [count] = fake.calls()
    assert (count["op"], count["inst"], count["gil"]) == (
        "GetChangePageCount", 1, False)
    assert count["args"] == {"page_count": 0, "latest": 0, "page_size": 100,
                             "rev": 42, "reserved": -1, "server_code": -1}
    assert logs() == [enter("GetTotalPageNum"), *lines, end("GetTotalPageNum")]


@pytest.mark.parametrize("result, expected, line", [
    ({"out": {"page_count": 4, "latest": 1700000123}}, (0, 4),
     " HX Get Change Page Num (4) - LatestTS(1700000123)"),
    # a negative timestamp shows that the value is passed at the width of %ld
    ({"out": {"page_count": 1, "latest": -5}}, (0, 1),
     " HX Get Change Page Num (1) - LatestTS(-5)"),
    ({"hr": NOT_FOUND, "out": {"server_code": 404}}, (7, 0),
     " HX Get Change Page Num Failed : hr(%s) - ret(7) / SerCode(404)"
     % hexhr(NOT_FOUND)),
])
def test_total_page_num_hx(mod, fake, logged, result, expected, line):
    w, logs = logged
    fake.result("GetChangePageCountHX", result)
    assert call(mod, w, "GetTotalPageNumHX", 3, 1650000000) == expected
    [count] = fake.calls()
    assert (count["op"], count["inst"], count["gil"]) == (
        "GetChangePageCountHX", 1, False)
    assert count["args"] == {"page_count": 0, "category": 3, "latest": 0,
                             "page_size": 100, "from": 1650000000,
                             "server_code": -1}
    assert logs() == [enter("GetTotalPageNumHX"), line,
                      end("GetTotalPageNumHX")]


def test_total_page_num_hx_defaults_the_timestamp(mod, fake, w):
    fake.result("GetChangePageCountHX", {"out": {"page_count": 6}})
    assert call(mod, w, "GetTotalPageNumHX", 3) == \
        call(mod, w, "GetTotalPageNumHX", 3, 0) == (0, 6)
    first, second = fake.calls("GetChangePageCountHX")
    assert first["args"] == second["args"]
    assert first["args"]["from"] == 0 and first["args"]["category"] == 3


# --- page parameters -----------------------------------------------------------

STORAGE_DEFAULTS = {"page_idx": 1, "page_size": 100, "start_from": 0,
                    "reserved": -1, "server_code": -1}


@pytest.mark.parametrize("params, op, args", [
    ({}, "GetChangePage", STORAGE_DEFAULTS),
    ({"space": 1, "category": 5, "idx": 3, "startfrom": -77},
     "GetChangePage", dict(STORAGE_DEFAULTS, page_idx=3, start_from=-77)),
    ({"space": 2, "category": 5, "idx": 3, "startfrom": 77},
     "GetChangePageHX", {"category": 5, "page_idx": 3, "page_size": 100,
                         "start_from": 77, "server_code": -1}),
    ({"space": 0}, "GetChangePageHX",
     {"category": 0, "page_idx": 1, "page_size": 100, "start_from": 0,
      "server_code": -1}),
    # values of the wrong type, or out of range, keep their defaults
    ({"space": 2.0, "idx": "2", "startfrom": 2 ** 31, "basenum": None,
      "bFilterName": 256, "ap": 5}, "GetChangePage", STORAGE_DEFAULTS),
    ({"idx": Index(2 ** 31), "space": Index(ValueError()), "bFilterName": -1,
      "startfrom": Index(-2 ** 31 - 1), "category": Index("3")},
     "GetChangePage", STORAGE_DEFAULTS),
    # integers of another kind are read as Python's converters read them
    ({"idx": Index(3), "space": Index(2), "category": True,
      "startfrom": Index(-2 ** 31)}, "GetChangePageHX",
     {"category": 1, "page_idx": 3, "page_size": 100, "start_from": -2 ** 31,
      "server_code": -1}),
    (None, "GetChangePage", STORAGE_DEFAULTS),
], ids=["empty", "storage", "content-service", "space-0", "wrong-types",
        "out-of-range", "index", "none"])
def test_page_parameters(mod, fake, w, params, op, args):
    fake.result(op, page({"text": "t"}))
    assert call(mod, w, "GetChangesByPageIdx", params) == (
        0, {0: (0, 0, {}, 0, "t", 0)})
    [fetch] = fake.calls(("GetChangePage", "GetChangePageHX"))
    assert fetch["op"] == op and fetch["gil"] is False
    assert {k: v for k, v in fetch["args"].items()
            if k not in ("changes", "filter")} == args
    assert filter_items(fetch) == []


@pytest.mark.parametrize("params, items", [
    ({"ap": "AP-1"}, [("AP", "AP-1")]),
    ({"bFilterName": Index(255)}, [("name", "")]),
    ({"bFilterName": Index(256)}, []),
    ({"bFilterName": 1}, [("name", "")]),
    ({"bFilterName": True, "ap": "Zoë"}, [("AP", "Zoë"), ("name", "")]),
    ({"bFilterName": 0, "ap": None}, []),
])
def test_filter_list(mod, fake, w, params, items):
    assert call(mod, w, "GetChangesByPageIdx", params) == (0, {})
    [fetch] = fake.calls("GetChangePage")
    assert filter_items(fetch) == [
        (name, value, None, None, None, None, None) for name, value in items]


# --- results -------------------------------------------------------------------

def test_entry_tuples(mod, fake, w):
    fake.result("GetChangePage", page(
        {"c": 3, "a": -1, "b": 2, "v64": 2 ** 40 + 5, "text": "Grüße ✓",
         "meta": [["name", "a.jpg"], ["TYPE", "Photo"], ["empty", ""]]},
        {"c": 7, "meta": []},
        # lengths of 0 or less: the key or value, or the text, is left out
        {"meta": [["k1", "v1"], ["k2", "v2"], ["k3", "v3"], ["k4", "v4"],
                  ["k5", "v5"]],
         "key_len": {"k1": 0, "k2": -1}, "value_len": {"k3": 0, "k4": -2},
         "text_len": 0},
        {"text": "x", "text_len": -3},
    ))
    code, changes = call(mod, w, "GetChangesByPageIdx", {"basenum": 10})
    assert code == 0
    assert changes == {
        10: (3, -1, {"name": "a.jpg", "TYPE": "Photo", "empty": ""}, 2,
             "Grüße ✓", 2 ** 40 + 5),
        11: (7, 0, {}, 0, "", 0),
        12: (0, 0, {"k5": "v5"}, 0, "", 0),
        13: (0, 0, {}, 0, "", 0),
    }
    assert list(changes[10][2]) == ["name", "TYPE", "empty"]


# A page's key strings are made once per page and shared by its entries:
# keys that repeat, change places, are prefixes of one another, are empty, or
# are more than a page's key table holds come back as served, and so do
# texts of every width (ASCII, Latin-1, the BMP, beyond it, mixed).
WIDE_TEXTS = ["", "a", "\xe9", "plain text", "caf\xe9 \xff", "\u0101\u4e2d\u6587",
              "\U0001F600\U00010348x", "mix a\xe9\u4e2d\U0001F600"]


def test_keys_and_texts_of_a_page_come_back_as_served(mod, fake, w):
    entries = [{"text": t, "meta": [["k", t], ["k2", "v2"], ["\u4e2d", t + "!"]]}
               for t in WIDE_TEXTS]
    entries += [
        {"text": "swapped", "meta": [["k2", "a"], ["k", "b"]]},
        {"text": "prefixes", "meta": [["k2x", "1"], ["k", "2"], ["", "empty key"],
                                      ["k2", "3"]]},
        {"text": "many", "meta": [["key%03d" % n, str(n)] for n in range(150)]},
        {"text": "again", "meta": [["k", "last"], ["key149", "x"]]},
    ]
    fake.result("GetChangePage", page(*entries))
    assert call(mod, w, "GetChangesByPageIdx", {}) == (0, {
        i: (0, 0, dict(e["meta"]), 0, e["text"], 0) for i, e in enumerate(entries)})


# Characters as the library may write them (wchar_t is 32 bits): above
# U+10FFFF or negative they are no code point and become U+FFFD; a lone
# surrogate is a code point and stays.
ABOVE, NEGATIVE, SURROGATE = 0x110000, -1, 0xD800


def test_texts_that_are_no_unicode_become_replacement_characters(mod, fake, w):
    fake.result("GetChangePage", page(
        {"text": [0x61, ABOVE, 0x62, NEGATIVE],
         "meta": [["k", [ABOVE]], [[ABOVE + 1, 0x6B], "v"], ["s", [SURROGATE]]]}))
    assert call(mod, w, "GetChangesByPageIdx", {}) == (0, {
        0: (0, 0, {"k": "\ufffd", "\ufffdk": "v", "s": "\ud800"}, 0,
            "a\ufffdb\ufffd", 0)})


@pytest.mark.parametrize("override", [{"no_keys": True}, {"no_entry": True},
                                      {"meta_count": 2}])
def test_entries_without_keys_or_entry_are_skipped(mod, fake, w, override):
    fake.result("GetChangePage", page(
        {"text": "first", "meta": [["k", "v"]]},
        dict({"text": "second", "meta": [["k", "v"]]}, **override),
        {"text": "third"}))
    code, changes = call(mod, w, "GetChangesByPageIdx", {"basenum": 100})
    assert code == 0
    assert sorted(changes) == [100, 102]
    assert changes[102][4] == "third"


def test_success_value_passes_through(mod, fake, w):
    fake.result("GetChangePageHX", dict(page({"text": "t"}), hr=S_FALSE))
    assert call(mod, w, "GetChangesByPageIdx", {"space": 2}) == (
        1, {0: (0, 0, {}, 0, "t", 0)})


# A failed fetch returns its code; an empty page is a success without entries.
@pytest.mark.parametrize("result, expected, line", [
    (dict(page({"text": "t"}), hr=NOT_FOUND), (7, {}),
     " GetChangeByPageIdx Failed : hr(%s) - ret(7)" % hexhr(NOT_FOUND)),
    ({"hr": E_FAIL}, (E_FAIL, {}),
     " GetChangeByPageIdx Failed : hr(%s) - ret(%d)" % (hexhr(E_FAIL), E_FAIL)),
    (page(), (0, {}),
     " GetChangeByPageIdx No Data in this page : hr(0x0) - ret(0)"),
    (page({"text": "t"}, empty=True), (0, {}),
     " GetChangeByPageIdx No Data in this page : hr(0x0) - ret(0)"),
    (dict(page(empty=True), hr=S_FALSE), (0, {}),
     " GetChangeByPageIdx No Data in this page : hr(0x1) - ret(1)"),
], ids=["failed", "failed-unlisted", "no-entries", "empty-flag", "empty-s-false"])
def test_failed_or_empty_page(mod, fake, logged, result, expected, line):
    w, logs = logged
    fake.result("GetChangePage", result)
    assert call(mod, w, "GetChangesByPageIdx", {"ap": "x"}) == expected
    assert logs() == [enter("GetChangesByPageIdx"), line,
                      end("GetChangesByPageIdx")]


@pytest.mark.parametrize("result", [page({"text": "t"}),
                                    {"hr": NOT_FOUND}, page()],
                         ids=["page", "failed", "empty"])
def test_both_lists_released_on_every_path(mod, fake, w, result):
    fake.reset()  # leaves out the construction's calls
    fake.result("GetChangePage", result)
    call(mod, w, "GetChangesByPageIdx", {"bFilterName": 1})
    calls = fake.calls()
    assert [(e["op"], e["gil"]) for e in calls] == [
        ("CreateItemList", True), ("ItemList.AddItem", True),
        ("CreateChangeList", True), ("GetChangePage", False),
        ("ReleaseChangeList", True), ("ReleaseItemList", True)]
    filter_id = calls[0]["result"]["list"]
    changes_id = calls[2]["result"]["list"]
    assert calls[3]["args"]["changes"] == changes_id
    assert calls[3]["args"]["filter"]["list"] == filter_id
    assert calls[4]["args"]["list"] == changes_id
    assert calls[5]["args"]["list"] == filter_id


# --- instance missing ----------------------------------------------------------

def test_missing_instance_defaults(mod, fake, log_on, logs):
    fake.script(factory_fail=[1])
    w = mod.new_PyCloudMgrWrapper()
    try:
        logs()
        before = len(fake.journal())
        assert call(mod, w, "GetTotalPageNum", 0) == (1, 0)
        assert call(mod, w, "GetTotalPageNumHX", 3) == (1, 0)
        assert call(mod, w, "GetChangesByPageIdx", {}) == (1, {})
        assert fake.journal()[before:] == []
        assert logs() == [enter("GetTotalPageNum"), enter("GetTotalPageNumHX"),
                          enter("GetChangesByPageIdx")]
    finally:
        mod.delete_PyCloudMgrWrapper(w)
