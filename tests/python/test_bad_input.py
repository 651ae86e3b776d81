"""Bad input from Python: a seeded generator calls every function of the
module with arguments of every kind, with and without a cloud library.

Each call must return a value of the function's declared result type or
raise TypeError, OverflowError, ValueError or AttributeError. A crash, a
hang, a SystemError (which is also what a result returned with a Python
error pending turns into) or any other exception is a failure. A call whose
arguments are all valid for one of the function's signatures must not raise
at all.

The signatures come from the functions' docstrings, the list of functions
from the module itself. The generator runs in child interpreters, one per
function, so that a crash or a hang fails the test with the seed and the
call instead of ending the run. Before each call the child prints a line
"CALL <n> <call>", so the last such line names the call that crashed. Half
of each batch runs with the trace log switched on.

Calls that block or destroy by design are kept away from the shared
wrapper: deletion and Uninitialize get throwaway wrappers, and callables
that could call back into the module are never installed. Pointer chains
and `this` attributes that loop have tests of their own below, outside the
generator.

PCM_BADINPUT_SEED and PCM_BADINPUT_CALLS change the base seed and the number
of calls per function.
"""

import collections
import concurrent.futures
import enum
import faulthandler
import math
import os
import random
import reprlib
import shutil
import subprocess
import sys
import zlib

import pytest

LOG_PREFIX = "[PyCloudMgrWrapper]"
ALLOWED = (TypeError, OverflowError, ValueError, AttributeError)
BASE_SEED = int(os.environ.get("PCM_BADINPUT_SEED", "20240609"))
CALLS = int(os.environ.get("PCM_BADINPUT_CALLS", "300"))
NOLIB_CALLS = max(10, CALLS // 6)
CHILD_TIMEOUT = 120

# The dict keys that the operations read.
KEYS = ["AP", "AccessToken", "AfterSize", "BeforeSize", "BuildNumber",
        "HXToken", "Locale", "ProductName", "RevisionAPI", "SR",
        "SettingDLSrcPath", "SettingDLToPath", "ThumbADLSrcPath",
        "ThumbADLToPath", "ThumbBDLSrcPath", "ThumbBDLToPath",
        "ThumbDLSrcPath", "ThumbDLToPath", "UUID", "Version", "VersionType",
        "ap", "bFilterName", "basenum", "category", "cloudpath", "idx",
        "mediafilecloudpath", "mediafilelocalpath", "mediafoldercloudpath",
        "productname", "settingsrcpath", "space", "startfrom", "templateKey",
        "thumbfilecloudpath", "thumbfilelocalpath", "thumbfoldercloudpath",
        "type"]

# The PyObject * parameters that must be a dict or None; anything else is a
# TypeError.
DICT_PARAMS = {
    "InitMgr": {"pPyoParameter"}, "MGRAuthorization": {"pPyoParameter"},
    "HXAuthorization": {"pPyoParameter"},
    "GetChangesByPageIdx": {"pPyoParameter"},
    "DownloadSetting": {"pPyoParameter"},
    "UploadPreset": {"pParamsMisc", "pParamsKVMetaPair", "pParamKVMetaPairHX",
                     "pParamsFilePair", "pParamsCloudThumbToHXPair"},
    "UploadSetting": {"pParamsForCloud", "pParamsForLocal"},
    "UploadProject": {"pParamsForCloud", "pUploadSetting"},
    "UploadMedia": {"pParamsForCloud", "pUploadMedia", "pUploadThumb"},
    "CopyFolderFiles": {"pParamsKVMetaPair"},
}

INT_EDGES = [0, 1, -1, 2 ** 31 - 1, 2 ** 31, -2 ** 31, -2 ** 31 - 1,
             2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63, -2 ** 63,
             -2 ** 63 - 1, 2 ** 64 - 1, 2 ** 64, 10 ** 30, -10 ** 30]
INT32_VALID = [0, 1, -1, 7, 2 ** 31 - 1, -2 ** 31, True, False]
UINT32_VALID = [0, 1, 1001, 2 ** 31, 2 ** 32 - 1]
INT64_VALID = [0, 1, -1, 5 * 1024 ** 3, 2 ** 63 - 1, -2 ** 63]
# Texts that every text parameter accepts.
GOOD_TEXTS = ["", "x", "/c/p", "L:/a b/c.txt", "Video",
              "Template", "\U0001F600\U00010348", "\u00e9" * 300,
              "%s%n%x%ls%S%d", "x" * 5000, "\uffff\ufffe", "\\\\?\\C:\\x"]
# Texts with a null character: a dict value or a pointer object holds them
# (read as no text, or up to the character), a str argument refuses them
# (ValueError), as it would name another item cut at the character.
NUL_TEXTS = ["a\0b", "\0"]
# Texts that need not convert.
BAD_TEXTS = ["\ud800", "a\udfffb", "\udbff\udc00", "\ud800" * 50]


class Recorder:
    """The callable of the shared wrapper: counts events, calls nothing."""

    def __init__(self):
        self.events = collections.Counter()

    def __call__(self, *event):
        self.events[event[0] if event else None] += 1


class Raising:
    def __call__(self, *event):
        raise RuntimeError("callable fails on %r" % (event[:1],))


class EvilKey:
    """A dict key whose hash is that of a key the module looks up, so the
    lookup compares it: it raises, clears its dict, or grows it."""

    def __init__(self, name, action):
        self.name, self.action, self.home = name, action, None
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return self is other
        if self.action == "raise":
            raise ValueError("evil key compared")
        if self.action == "clear" and self.home is not None:
            self.home.clear()
        if self.action == "grow" and self.home is not None and len(self.home) < 500:
            for n in range(50):
                self.home[("grown", len(self.home), n)] = "g"
        return False

    def __repr__(self):
        return "EvilKey(%r, %r)" % (self.name, self.action)


class StrSub(str):
    def __repr__(self):
        return "StrSub(%s)" % str.__repr__(self)


class IntSub(int):
    pass


class Color(enum.IntEnum):
    RED = 1


class Plain:
    pass


class RaisingThis:
    @property
    def this(self):
        raise RuntimeError("no this")

    def __repr__(self):
        return "RaisingThis()"


def parse_forms(func):
    """[(params, result)] from a docstring; params [(kind, name, optional)]."""
    doc = func.__doc__
    if doc is None:
        return None
    forms = []
    for line in doc.strip().splitlines():
        head, _, result = line.partition(" -> ")
        inner = head[head.index("(") + 1:head.rindex(")")]
        params = []
        for text in [p for p in inner.split(", ") if p]:
            ctype, _, name = text.rpartition(" ")
            optional = "=" in name
            ctype = ctype.replace("const", "").strip()
            params.append((" ".join(ctype.split()), name.split("=")[0], optional))
        forms.append((params, result.strip() or None))
    return forms


RESULT_TYPES = {None: (type(None),), "int": (int,), "HRESULT": (int,),
                "bool": (bool,), "PyObject *": (tuple,), "PyObject": (tuple,)}


def module_functions(mod):
    return [name for name, value in vars(mod).items()
            if type(value).__name__ == "builtin_function_or_method"]


class Labels(reprlib.Repr):
    """Call descriptions: short, and never the repr of a pointer object."""

    def __init__(self):
        super().__init__()
        self.maxlevel, self.maxstring, self.maxother = 3, 60, 60
        self.maxdict = self.maxlist = self.maxtuple = 6
        self.names = {}

    def repr1(self, x, level):
        name = self.names.get(id(x))
        if name is not None:
            return name
        if type(x).__name__ == "SwigPyObject":
            return "<pointer>"
        return super().repr1(x, level)

    def repr_dict(self, x, level):
        # By items: a lookup would compare the generator's evil keys.
        if not x:
            return "{}"
        if level <= 0:
            return "{...}"
        pieces = ["%s: %s" % (self.repr1(k, level - 1), self.repr1(v, level - 1))
                  for k, v in list(x.items())[:self.maxdict]]
        if len(x) > self.maxdict:
            pieces.append("...")
        return "{%s}" % ", ".join(pieces)


class Generator:
    """Arguments of every kind for the functions of one module."""

    def __init__(self, mod, ptr, seed, wrappers):
        self.mod, self.ptr, self.r = mod, ptr, random.Random(seed)
        self.labels = Labels()
        self.keep = []          # objects that must outlive their labels
        self.wrappers = wrappers
        self.w = self.new_wrapper()
        self.label(self.w, "W")
        self.recorder = Recorder()
        mod.PyCloudMgrWrapper_SetPyCallback(self.w, self.recorder)
        self.nolib = self.new_wrapper()
        mod.PyCloudMgrWrapper_Uninitialize(self.nolib)
        self.label(self.nolib, "W_UNINITIALIZED")
        self.deleted = mod.new_PyCloudMgrWrapper()
        mod.delete_PyCloudMgrWrapper(self.deleted)
        self.label(self.deleted, "W_DELETED")
        self.proxy = self.proxy_of(self.w, "Proxy(W)")
        deep = self.w
        for _ in range(50):
            deep = self.proxy_of(deep, None)
        self.deep = deep
        self.label(deep, "Proxy^50(W)")

    # -- bookkeeping

    def label(self, obj, name):
        self.keep.append(obj)
        self.labels.names[id(obj)] = name
        return obj

    def show(self, obj):
        return self.labels.repr(obj)

    def new_wrapper(self):
        w = self.mod.new_PyCloudMgrWrapper()
        self.wrappers.append(w)
        return w

    def proxy_of(self, this, name):
        p = Plain()
        p.this = this
        if name:
            self.label(p, name)
        else:
            self.keep.append(p)
        return p

    # -- selves

    def self_value(self, name):
        """(self, valid). Deletion and Uninitialize never get the shared
        wrapper; deletion alone accepts None."""
        r = self.r
        destroys = name in ("delete_PyCloudMgrWrapper", "PyCloudMgrWrapper_Uninitialize")
        if r.random() < 0.85:
            if destroys:
                w = self.label(self.new_wrapper(), "new_PyCloudMgrWrapper()")
                if r.random() < 0.2:
                    return self.proxy_of(w, "Proxy(new_PyCloudMgrWrapper())"), True
                return w, True
            return r.choice([(self.w, True)] * 8 + [(self.proxy, True), (self.deep, True),
                                                    (self.nolib, True)])
        return r.choice([
            (None, name == "delete_PyCloudMgrWrapper"), (0, False), ("W", False), ({"this": self.w}, False),
            (self.deleted, False), (self.proxy_of(self.deleted, "Proxy(W_DELETED)"), False),
            (self.proxy_of(5, "Proxy(5)"), False), (self.proxy_of(None, "Proxy(None)"), False),
            (self.label(RaisingThis(), "RaisingThis()"), False),
            (self.label(self.ptr.new_bool(True), "new_bool(True)"), False),
            (self.label(self.ptr.new_lpctstr("w"), "new_lpctstr('w')"), False),
            (Plain(), False),
        ])

    # -- values

    def text(self, good=True, nul=True):
        pool = (GOOD_TEXTS + (NUL_TEXTS if nul else [])
                if good or self.r.random() < 0.5 else BAD_TEXTS)
        return self.r.choice(pool)

    def pointer(self, kind, value=None):
        p, r = self.ptr, self.r
        if kind == "LPCTSTR":
            t = self.text() if value is None else value
            return self.label(p.new_lpctstr(t), "new_lpctstr(%s)" % self.show(t))
        if kind == "LPCWSTR":
            t = self.text() if value is None else value
            return self.label(p.new_lpcwstr(t), "new_lpcwstr(%s)" % self.show(t))
        if kind in ("__int64", "__int64 *"):
            v = r.choice(INT64_VALID) if value is None else value
            return self.label(p.new_int64(v), "new_int64(%d)" % v)
        if kind == "bool &":
            v = r.random() < 0.5 if value is None else value
            return self.label(p.new_bool(v), "new_bool(%r)" % v)
        if kind == "ICloudMgr::E_INFO_URL_TYPE":
            v = r.choice([0, 1, 2, 3, 4, -1, 2 ** 31 - 1, -2 ** 31, 100]) if value is None else value
            return self.label(p.new_url_type(v), "new_url_type(%d)" % v)
        if kind == "wchar_t *":
            t = self.text() if value is None else value
            return self.label(p.new_wchar_ptr(t), "new_wchar_ptr(%s)" % self.show(t))
        raise AssertionError(kind)

    def valid(self, kind, name):
        """A value that the parameter's type accepts."""
        r = self.r
        if kind in ("int", "long", "HRESULT"):
            return r.choice(INT32_VALID + [r.randint(-2 ** 31, 2 ** 31 - 1)])
        if kind in ("UINT", "DWORD"):
            return r.choice(UINT32_VALID + [r.randint(0, 2 ** 32 - 1)])
        if kind == "bool":
            return r.random() < 0.5
        if kind == "wchar_t *":
            c = r.random()
            if c < 0.1:
                return None
            if c < 0.2:
                return self.pointer(kind)
            return self.text(nul=False)
        if kind == "__int64 *" and r.random() < 0.3:
            return None
        if kind == "PyObject *":
            if name == "callback":
                return r.choice([self.recorder, None, self.label(Raising(), "Raising()")])
            return self.structure(0)
        return self.pointer(kind)

    def structure(self, depth):
        """Dicts, lists and tuples of the shapes the operations read, with
        entries of every kind."""
        r = self.r
        c = r.random()
        if depth > 2 or c < 0.15:
            return self.anything(depth + 1)
        if c < 0.6:
            return self.dict_structure(depth)
        if c < 0.8:
            return [self.row(depth) for _ in range(r.randint(0, 6))]
        if c < 0.9:
            return [self.structure(depth + 1) for _ in range(r.randint(0, 4))]
        return tuple(self.row(depth) for _ in range(r.randint(0, 3)))

    def dict_structure(self, depth):
        """A dict of the keys the operations read, or of texts."""
        r = self.r
        if r.random() < 0.75:
            d = {}
            for key in r.sample(KEYS, r.randint(0, 8)):
                d[key] = self.entry(depth)
            for _ in range(r.randint(0, 2)):
                d[self.odd_key()] = self.entry(depth)
            self.evil(d)
            return d
        return {self.text(False): self.entry(depth) for _ in range(r.randint(0, 6))}

    def row(self, depth):
        r = self.r
        n = r.choice([0, 1, 2, 2, 3, 4, 4, 5])
        cells = [self.entry(depth) for _ in range(n)]
        if n == 4 and r.random() < 0.5:
            cells[3] = r.choice(INT_EDGES)
        return tuple(cells) if r.random() < 0.8 else cells

    def entry(self, depth):
        r = self.r
        c = r.random()
        if c < 0.55:
            return self.text(False)
        if c < 0.7:
            return r.choice(INT_EDGES + [True, None])
        if c < 0.8:
            return StrSub(self.text())
        return self.anything(depth + 1)

    def odd_key(self):
        return self.r.choice([1, None, 2 ** 64, 1.5, (1, 2), b"cloudpath", frozenset(),
                              True, StrSub("cloudpath"), "\ud800", "cloudpath\0x",
                              Color.RED])

    def evil(self, d):
        if self.r.random() < 0.15:
            key = EvilKey(self.r.choice(KEYS), self.r.choice(["raise", "clear", "grow"]))
            key.home = d
            d[key] = self.text()
            key.armed = True

    def anything(self, depth=0):
        """One value of any kind."""
        r = self.r
        k = r.randrange(18)
        if k == 0:
            return r.choice(INT_EDGES)
        if k == 1:
            return r.choice([True, False, IntSub(2 ** 40), Color.RED])
        if k == 2:
            return r.choice([0.0, -0.0, 1.5, math.nan, math.inf, -math.inf, 1e308, 5e-324, 1j])
        if k in (3, 4):
            return self.text(False)
        if k == 5:
            return r.choice([b"abc", b"\xff\x00", bytearray(b"x"), memoryview(b"mv")])
        if k == 6:
            return r.choice([None, Ellipsis, NotImplemented, object(), Plain(), int, Plain,
                             range(3), iter([1]), (lambda *a: None)])
        if k == 7:
            return r.choice([{}, {1: "a"}, {None: None}, {(1, 2): "t", b"k": "v"},
                             {"k": 1}, {"k": None}, {"k": [1]}, {"k": b"x"},
                             {"k": "\ud800"}, {"k\0": "v\0"}, {"": ""},
                             {k: 2 ** 64 for k in KEYS}, {k: None for k in KEYS}])
        if k == 8:
            return r.choice([[], [None], [1, 2], [("a",)], [("a", "b")],
                             [("a", "b", "c", 2 ** 64)], [{"k": "v"}], [[]],
                             ["\ud800"], [self.w], list(range(300))])
        if k == 9:
            return r.choice([(), ("a",), ("a", "b"), ("a", "b", "c", 5), ((),),
                             (None, None, None, None), (self.w, self.w)])
        if k == 10:
            n = r.choice([100, 3000])
            kind = r.choice(["list", "dict", "tuple"])
            v = "leaf"
            for _ in range(n):
                v = [v] if kind == "list" else {"cloudpath": v} if kind == "dict" else (v,)
            return self.label(v, "deep_%s(%d)" % (kind, n))
        if k == 11:
            return r.choice([set(), {1, 2}, frozenset({"a"})])
        if k == 12:
            big = {"/c/%d" % n: "L:/%d" % n for n in range(r.choice([50, 2000]))}
            return self.label(big, "big_dict(%d)" % len(big))
        if k == 13:
            kind = r.choice(["LPCTSTR", "LPCWSTR", "__int64", "bool &",
                             "ICloudMgr::E_INFO_URL_TYPE", "wchar_t *"])
            return self.pointer(kind)
        if k == 14:
            return r.choice([self.w, self.nolib, self.deleted, self.proxy])
        if k == 15:
            d = {key: self.text(False) for key in r.sample(KEYS, 3)}
            self.evil(d)
            if len(d) == 3:
                key = EvilKey(r.choice(KEYS), "raise")
                d[key] = "v"
                key.armed = True
            return d
        if k == 16:
            return self.structure(depth + 1) if depth < 3 else None
        return r.choice([Recorder(), self.label(Raising(), "Raising()"), print, len])

    def bad(self, kind, name):
        """A value of any kind, sometimes a pointer object of the wrong type."""
        r = self.r
        if kind in ("LPCTSTR", "LPCWSTR", "__int64", "__int64 *", "bool &",
                    "ICloudMgr::E_INFO_URL_TYPE") and r.random() < 0.3:
            other = r.choice(["LPCTSTR", "LPCWSTR", "__int64", "bool &",
                              "ICloudMgr::E_INFO_URL_TYPE", "wchar_t *"])
            return self.pointer(other)
        if kind in ("LPCTSTR", "LPCWSTR", "wchar_t *") and r.random() < 0.3:
            if kind == "wchar_t *":
                return r.choice(BAD_TEXTS + NUL_TEXTS)
            return self.pointer(kind, r.choice(BAD_TEXTS))
        return self.anything()

    # -- calls

    def call(self, name, func, forms):
        """(args, valid) of one call; valid: every argument fits one of the
        function's signatures."""
        r = self.r
        if name == "new_PyCloudMgrWrapper":
            args = [] if r.random() < 0.4 else [self.anything() for _ in range(r.randint(1, 3))]
            return args, not args
        if name == "PyCloudMgrWrapper_swigregister":
            klass = r.choice([Plain, self.registered_class(), self.anything()])
            args = [klass] if r.random() < 0.9 else [klass, klass]
            return args, False
        if name == "PyCloudMgrWrapper_swiginit":
            return self.swiginit_args(), False
        params, _ = r.choice(forms)
        this, valid = self.self_value(name)
        args = [this]
        required = [p for p in params[1:] if not p[2]]
        chosen = params[1:] if len(required) == len(params) - 1 or r.random() < 0.5 else [
            p for p in params[1:] if not p[2]]
        dicts = DICT_PARAMS.get(name[len("PyCloudMgrWrapper_"):], ())
        for kind, pname, _ in chosen:
            if r.random() < 0.75:
                if pname in dicts and r.random() < 0.9:
                    value = self.dict_structure(0) if r.random() < 0.9 else None
                else:
                    value = self.valid(kind, pname)
                if pname in dicts and not (value is None or isinstance(value, dict)):
                    valid = False
                args.append(value)
            else:
                valid = False
                args.append(self.bad(kind, pname))
        c = r.random()
        if c < 0.05:
            args.append(self.anything())
            valid = False
        elif c < 0.1 and len(args) > 0:
            args.pop()
            valid = False
        return args, valid

    def registered_class(self):
        """A proxy class as the product registers one, or an odd one."""
        mod = self.mod
        choice = self.r.randrange(4)
        ns = {}
        if choice == 0:
            ns["__swig_destroy__"] = mod.delete_PyCloudMgrWrapper
        elif choice == 1:
            ns["__swig_destroy__"] = staticmethod(lambda obj: (_ for _ in ()).throw(RuntimeError("destroy")))
        elif choice == 2:
            ns["__swig_destroy__"] = None
        else:
            ns["__getattr__"] = lambda self, n: 1
        klass = type("Proxy%d" % choice, (object,), ns)
        return self.label(klass, "ProxyClass%d" % choice)

    def swiginit_args(self):
        """swiginit(self, ptr) with fresh objects only, so that no pointer
        chain can loop (that case has its own test)."""
        r = self.r
        target = r.choice([Plain(), self.proxy_of(self.ptr.new_bool(False), "Proxy(new_bool)"),
                           self.w, 5, None, "s", {}, self.label(RaisingThis(), "RaisingThis()")])
        ptr = r.choice([self.pointer("bool &"), self.pointer("LPCTSTR"), self.anything(),
                        self.label(self.new_wrapper(), "new_PyCloudMgrWrapper()")])
        if ptr is self.w or ptr is self.nolib or ptr is self.deleted or ptr is self.proxy:
            ptr = None
        args = [target, ptr]
        if r.random() < 0.1:
            args.pop()
        return args


def check_result(result, forms, name):
    if name == "new_PyCloudMgrWrapper":
        return type(result).__name__ == "SwigPyObject"
    if forms is None:
        return result is None
    allowed = tuple(t for _, res in forms for t in RESULT_TYPES[res])
    if bool not in allowed and type(result) is bool:
        return False
    return isinstance(result, allowed)


def child_main(mod, ptr, fake, names, seed, calls, log_on_registry):
    """Runs the generator in this (child) interpreter; prints CALL lines,
    FAIL lines and a DONE line. Returns the exit status."""
    faulthandler.dump_traceback_later(CHILD_TIMEOUT - 20, exit=True)
    sys.setrecursionlimit(10000)
    functions = {n: getattr(mod, n) for n in names}
    wrappers = []
    failures = 0
    total = 0
    for name in names:
        func = functions[name]
        forms = parse_forms(func)
        fseed = seed ^ zlib.crc32(name.encode())
        gseed = fseed
        gen = Generator(mod, ptr, gseed, wrappers)
        returned = 0
        for n in range(calls):
            if n == calls // 2 and log_on_registry:
                os.environ["PYCLOUDMGR_HKLM"] = log_on_registry
                gseed = fseed + 1
                gen = Generator(mod, ptr, gseed, wrappers)
            args, valid = gen.call(name, func, forms)
            text = "%s(%s)" % (name, ", ".join(gen.show(a) for a in args))
            print("CALL %d %s seed=%d valid=%s" % (n, text, gseed, valid), flush=True)
            total += 1
            try:
                result = func(*args)
            except ALLOWED as e:
                if valid:
                    failures += 1
                    print("FAIL %d %s: a valid call raised %s: %s" % (n, text, type(e).__name__, e),
                          flush=True)
                continue
            except BaseException as e:
                failures += 1
                print("FAIL %d %s: raised %s: %s" % (n, text, type(e).__name__, e), flush=True)
                continue
            returned += 1
            if name == "new_PyCloudMgrWrapper":
                wrappers.append(result)
            if not check_result(result, forms, name):
                failures += 1
                print("FAIL %d %s: returned %s" % (n, text, gen.show(result)), flush=True)
            del result
        if returned == 0:
            failures += 1
            print("FAIL %s: no call of the batch came back with a value" % name, flush=True)
        # The shared objects still work after the batch.
        for obj in (gen.w, gen.proxy, gen.deep):
            if mod.PyCloudMgrWrapper_CheckCancel(obj) is not False:
                failures += 1
                print("FAIL after %s: CheckCancel(W) is not False" % name, flush=True)
        for obj in gen.keep:
            try:
                mod.PyCloudMgrWrapper_OnFileBegin(gen.w, obj)
            except ALLOWED:
                pass
        os.environ.pop("PYCLOUDMGR_HKLM", None)
    for w in wrappers:
        try:
            mod.delete_PyCloudMgrWrapper(w)
        except ValueError:
            pass      # already deleted by a call of the batch
    if fake is not None:
        state = fake.state()
        if state["instances"] or state["proxies"]:
            failures += 1
            print("FAIL: instances or proxies left after deleting every wrapper: %s"
                  % state, flush=True)
    print("DONE calls=%d failures=%d" % (total, failures), flush=True)
    return 0


CHILD = """
import os, sys
sys.path.insert(0, {ptr_dir!r})
os.environ.pop("PYCLOUDMGR_HKLM", None)
os.environ["PYCLOUDMGR_HKLM"] = {log_off!r}
import pcmptr
import test_bad_input
m = load_module()
sys.exit(test_bad_input.child_main(m, pcmptr, fake, {names!r}, {seed!r}, {calls!r},
                                   {log_on!r}))
"""


def summarize(name, rc, out, err):
    """A failure text for one child, or None when it passed."""
    lines = out.splitlines()
    fails = [line for line in lines if line.startswith("FAIL")]
    done = [line for line in lines if line.startswith("DONE")]
    if rc == 0 and done and not fails:
        return None
    calls = [line for line in lines if line.startswith("CALL")]
    text = ["%s: rc=%s" % (name, rc)]
    if rc != 0 or not done:
        text.append("  last call: %s" % (calls[-1] if calls else "(none)"))
        errors = [line for line in err.splitlines() if line and not line.startswith(LOG_PREFIX)]
        text.append("  stderr tail: %s" % "\n    ".join(errors[-15:]))
    text.extend("  " + line[:600] for line in fails[:10])
    return "\n".join(text)


@pytest.fixture
def registries(tmp_path):
    def write(name, dump):
        path = tmp_path / name
        path.write_text("Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\SoftWare\\Orvenna\\Velmora]\n"
                        "\"DumpMsg\"=dword:%08x\n" % dump)
        return str(path)
    return write("off.reg", 0), write("on.reg", 1)


@pytest.fixture
def ptr_dir(build_dir):
    path = build_dir / "tests" / "ptrhelper" / "python"
    if not (path / "pcmptr.py").exists():
        pytest.skip("pcmptr not built (target pcmptr)")
    return str(path)


def run_batches(run_child, batches, layout, ptr_dir, registries, calls, seed=BASE_SEED):
    """Runs the batches in parallel children; returns the failure texts."""
    log_off, log_on = registries

    def one(batch):
        key, names = batch
        code = CHILD.format(ptr_dir=ptr_dir, log_off=log_off, names=names, seed=seed,
                            calls=calls, log_on=log_on)
        rc, out, err = run_child(code, layout=layout, timeout=CHILD_TIMEOUT)
        return summarize(key, rc, out, err)

    first = one(batches[0])     # lays the child layout out once
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        rest = list(pool.map(one, batches[1:]))
    return [f for f in [first] + rest if f]


def test_the_module_has_57_functions_with_signatures(mod):
    names = module_functions(mod)
    assert len(names) == 57
    unparsed = [n for n in names if parse_forms(getattr(mod, n)) is None]
    assert unparsed == ["PyCloudMgrWrapper_swigregister", "PyCloudMgrWrapper_swiginit"]
    kinds = {k for n in names for params, _ in parse_forms(getattr(mod, n)) or []
             for k, _, _ in params}
    assert kinds == {"PyCloudMgrWrapper", "PyObject *", "int", "long", "HRESULT", "UINT",
                     "DWORD", "bool", "wchar_t *", "LPCTSTR", "LPCWSTR", "bool &",
                     "__int64 *", "__int64", "ICloudMgr::E_INFO_URL_TYPE"}


def test_every_function_with_the_library(mod, run_child, ptr_dir, registries):
    batches = [(name, [name]) for name in module_functions(mod)]
    failures = run_batches(run_child, batches, "fake", ptr_dir, registries, CALLS)
    assert not failures, "base seed %d\n%s" % (BASE_SEED, "\n".join(failures))


@pytest.mark.parametrize("library", ["none", "nocreate"])
def test_every_function_without_library_instances(mod, run_child, ptr_dir, registries, library):
    names = [n for n in module_functions(mod) if n != "PyCloudMgrWrapper_swigregister"]
    batches = [("%s%s" % (library, names[k::4]), names[k::4]) for k in range(4)]
    # Alone, so that a crash in it leaves the other batches their say.
    batches.append((library + "/swigregister", ["PyCloudMgrWrapper_swigregister"]))
    failures = run_batches(run_child, batches, library, ptr_dir, registries, NOLIB_CALLS,
                           BASE_SEED + 1)
    assert not failures, "base seed %d\n%s" % (BASE_SEED, "\n".join(failures))


# --- pointer chains and `this` attributes that loop ---------------------------

LOOP_CHILD = """
import faulthandler, sys
sys.path.insert(0, {ptr_dir!r})
import pcmptr
m = load_module()
w = m.new_PyCloudMgrWrapper()
w2 = m.new_PyCloudMgrWrapper()
class Plain:
    pass
faulthandler.dump_traceback_later(5, exit=True)
def attempt(label, call):
    print("CALL", label, flush=True)
    try:
        result = call()
    except (TypeError, OverflowError, ValueError, AttributeError) as e:
        print("REFUSED", label, type(e).__name__, flush=True)
    else:
        print("RETURNED", label, repr(result) if not hasattr(result, "own") else "<pointer>",
              flush=True)
{body}
faulthandler.cancel_dump_traceback_later()
print("DONE", flush=True)
"""

LOOPS = {
    # An object whose `this` is itself: refused, not followed for ever.
    "this_is_itself": """
a = Plain(); a.this = a
attempt("CheckCancel(a)", lambda: m.PyCloudMgrWrapper_CheckCancel(a))
""",
    "this_cycle_of_two": """
a = Plain(); b = Plain(); a.this = b; b.this = a
attempt("CheckCancel(a)", lambda: m.PyCloudMgrWrapper_CheckCancel(a))
attempt("OnFileBegin(w, a)", lambda: m.PyCloudMgrWrapper_OnFileBegin(w, a))
""",
    # Appending a pointer object to its own chain, or the same one twice,
    # must not make a chain that a later conversion follows for ever.
    "swiginit_self_onto_itself": """
attempt("swiginit(w, w)", lambda: m.PyCloudMgrWrapper_swiginit(w, w))
attempt("OnFileBegin(w2, w)", lambda: m.PyCloudMgrWrapper_OnFileBegin(w2, w))
attempt("CheckCancel(w)", lambda: m.PyCloudMgrWrapper_CheckCancel(w))
""",
    "swiginit_same_pointer_twice": """
p = pcmptr.new_bool(True)
attempt("swiginit(w, p) 1", lambda: m.PyCloudMgrWrapper_swiginit(w, p))
attempt("swiginit(w, p) 2", lambda: m.PyCloudMgrWrapper_swiginit(w, p))
attempt("OnFileBegin(w2, p)", lambda: m.PyCloudMgrWrapper_OnFileBegin(w2, p))
attempt("OnFileBegin(w2, w)", lambda: m.PyCloudMgrWrapper_OnFileBegin(w2, w))
""",
    "swiginit_crossed_chains": """
p = pcmptr.new_bool(True)
q = pcmptr.new_lpctstr("q")
attempt("swiginit(p, q)", lambda: m.PyCloudMgrWrapper_swiginit(p, q))
attempt("swiginit(q, p)", lambda: m.PyCloudMgrWrapper_swiginit(q, p))
attempt("CheckIfCloudFileExist(w, p, p, None)",
        lambda: m.PyCloudMgrWrapper_CheckIfCloudFileExist(w, p, p, None))
""",
}


@pytest.mark.parametrize("case", sorted(LOOPS))
def test_looping_pointer_chains_are_refused(run_child, ptr_dir, case):
    rc, out, err = run_child(LOOP_CHILD.format(ptr_dir=ptr_dir, body=LOOPS[case]), timeout=30)
    calls = [line for line in out.splitlines() if line.startswith("CALL")]
    assert rc == 0 and "DONE" in out, (
        "%s: rc=%s, the call that did not come back: %s\n%s"
        % (case, rc, calls[-1] if calls else None, "\n".join(err.splitlines()[-8:])))


# --- proxy registration with odd destroy attributes ---------------------------

DESTROY_CHILD = """
import gc
m = load_module()
seen = []
def destroy(*args):
    seen.append(len(args))
    m.delete_PyCloudMgrWrapper(*args)
values = {{"none": None, "int": 5, "text": "delete", "function": destroy}}
klass = type("Proxy", (), {{"__swig_destroy__": values[{case!r}]}})
print("CALL swigregister", flush=True)
try:
    m.PyCloudMgrWrapper_swigregister(klass)
except (TypeError, ValueError, AttributeError) as e:
    print("REFUSED", type(e).__name__, flush=True)
print("CALL collect", flush=True)
w = m.new_PyCloudMgrWrapper()
del w
gc.collect()
print("SEEN", seen, flush=True)
print("DONE", flush=True)
"""


@pytest.mark.parametrize("case", ["none", "int", "text", "function"])
def test_proxy_class_with_any_destroy_attribute(run_child, case):
    rc, out, err = run_child(DESTROY_CHILD.format(case=case), timeout=30)
    calls = [line for line in out.splitlines() if line.startswith("CALL")]
    assert rc == 0 and "DONE" in out, "rc=%s after %s\n%s" % (
        rc, calls[-1] if calls else None, err[-2000:])
    # Only a built-in function can destroy: anything else is refused at
    # registration, and the class is not kept.
    assert "REFUSED TypeError" in out
    assert "SEEN []" in out
    assert "Traceback" not in err, err[-2000:]


# --- `this` computed afresh on every read -------------------------------------

FRESH_THIS = """
import sys
sys.path.insert(0, {python_dir!r})
import _PyCloudMgrWrapper as m
class Fresh:
    @property
    def this(self):
        return m.new_PyCloudMgrWrapper()
for call in (lambda: m.PyCloudMgrWrapper_SetRetry(Fresh(), True),
             lambda: m.PyCloudMgrWrapper_CheckCancel(Fresh(), 1)):
    try:
        call()
    except (TypeError, ValueError):
        pass
"""


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind not installed")
@pytest.mark.skipif(bool(os.environ.get("PCM_SANITIZE")),
                    reason="valgrind cannot load a sanitizer-built module")
def test_self_whose_this_is_made_on_each_read_is_not_used_after_release(layout, mod):
    """The pointer object that a `this` property hands out lives only as long
    as the conversion holds it; reading it after its release is a
    use-after-free that only a memory checker shows."""
    code = FRESH_THIS.format(python_dir=str(layout.python_dir))
    done = subprocess.run(
        ["valgrind", "-q", "--error-exitcode=9", sys.executable, "-c", code],
        capture_output=True, text=True, timeout=240,
        env=dict(os.environ, PYTHONMALLOC="malloc"))
    invalid = [line for line in done.stderr.splitlines() if "Invalid" in line]
    assert done.returncode == 0 and not invalid, "\n".join(done.stderr.splitlines()[:30])
