// Fuzzes the module's readers of Python arguments (PyArgs) in an embedded
// interpreter: the input is decoded into a Python value (None, integers of
// every size, texts with lone surrogates and nulls, bytes, floats, lists,
// tuples and dicts nested a few levels), and every reader is run on it and
// on its entries. A reader must give its documented result and never leave
// a Python error pending (DictOrNone's TypeError aside).
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "wrapper/PyArgs.h"

namespace {

// Unlike assert, this stays active in builds with NDEBUG. `what` states the rule that should have
// held.
void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Run after a reader returns. The pending exception is printed before the abort, because its text
// would be lost with the process.
void NoError(const char *what) {
  if (PyErr_Occurred() != nullptr) {
    PyErr_Print();
    Check(false, what);
  }
}

// Hands out the fuzz input front to back. Once it is used up, Byte() gives 0 for good, so any
// input, even an empty one, decodes to a complete value.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : p_(data), n_(size) {}
  std::uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::string Bytes(std::size_t most) {
    // std::min takes n_ by reference, so it sees the count after Byte() has consumed the length
    // byte. With 3 bytes left and a length byte of 10, take is 2 and not 3.
    const std::size_t take = std::min<std::size_t>(Byte() % (most + 1), n_);
    std::string out(reinterpret_cast<const char *>(p_), take);
    p_ += take;
    n_ -= take;
    return out;
  }

 private:
  const std::uint8_t *p_;
  std::size_t n_;
};

// A new reference, never null (None when a value cannot be made).
PyObject *Make(Input &in, int depth) {
  PyObject *made = nullptr;
  // A 0 selects None, so a container cut short by the end of the input is filled up with None.
  switch (in.Byte() % 11) {
    case 0:
      break;
    case 1:
      made = PyLong_FromLong(static_cast<std::int8_t>(in.Byte()));
      break;
    case 2: {
      std::uint64_t v = 0;
      // The first byte ends up highest, and a set top bit makes the number negative after the
      // cast.
      for (int i = 0; i < 8; ++i) v = (v << 8) | in.Byte();
      made = PyLong_FromLongLong(static_cast<long long>(v));
      break;
    }
    case 3: {
      // Shifts of up to 129 bits go beyond 64-bit range: 1 << 63 is one more than a long long
      // holds, while -1 << 63 just fits.
      PyObject *one = PyLong_FromLong(in.Byte() & 1 ? -1 : 1);
      PyObject *shift = PyLong_FromLong(in.Byte() % 130);
      made = PyNumber_Lshift(one, shift);
      Py_XDECREF(one);
      Py_XDECREF(shift);
      break;
    }
    case 4: {
      const std::string bytes = in.Bytes(40);
      // "surrogatepass" lets ED A0 80 through as the lone surrogate U+D800. Bytes that it still
      // refuses are decoded again with U+FFFD in their place, so the input still yields a str.
      made = PyUnicode_DecodeUTF8(
          bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
      if (made == nullptr) {
        PyErr_Clear();
        made = PyUnicode_DecodeUTF8(
            bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
      }
      break;
    }
    case 5: {
      const std::string bytes = in.Bytes(16);
      made = PyBytes_FromStringAndSize(bytes.data(),
                                       static_cast<Py_ssize_t>(bytes.size()));
      break;
    }
    case 6:
      made = PyFloat_FromDouble(static_cast<std::int8_t>(in.Byte()) / 3.0);
      break;
    case 7:
      made = PyBool_FromLong(in.Byte() & 1);
      break;
    case 8:
    case 9:
    case 10: {
      // Containers arise at depths 0 to 3 only, which bounds the recursion. Deeper ones fall
      // through to None.
      if (depth >= 4) break;
      const int kind = in.Byte() % 3;
      const int count = in.Byte() % 5;
      if (kind == 2) {
        made = PyDict_New();
        for (int i = 0; i < count && made != nullptr; ++i) {
          PyObject *key = Make(in, 4);  // keys: scalars only
          PyObject *value = Make(in, depth + 1);
          // PyDict_SetItem takes its own references, so both are dropped below. Equal keys such as
          // 1 and True share an entry, so the dict may hold fewer than `count`.
          if (PyDict_SetItem(made, key, value) != 0) PyErr_Clear();
          Py_DECREF(key);
          Py_DECREF(value);
        }
      } else {
        made = kind == 0 ? PyList_New(count) : PyTuple_New(count);
        for (int i = 0; i < count && made != nullptr; ++i) {
          PyObject *value = Make(in, depth + 1);
          if (kind == 0) {
            // SET_ITEM takes over the reference, hence no DECREF here. Make never returns null, so
            // no slot stays empty.
            PyList_SET_ITEM(made, i, value);
          } else {
            PyTuple_SET_ITEM(made, i, value);
          }
        }
      }
      break;
    }
  }
  if (made == nullptr) {
    PyErr_Clear();
    Py_INCREF(Py_None);
    made = Py_None;
  }
  return made;
}

// True for a str without U+0000, the empty one included. A null inside would end a wide C string
// early, so Text must refuse such a str.
bool IsPlainText(PyObject *object) {
  if (!PyUnicode_Check(object)) return false;
  Py_ssize_t length = 0;
  const int kind = PyUnicode_KIND(object);
  const void *data = PyUnicode_DATA(object);
  length = PyUnicode_GET_LENGTH(object);
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (PyUnicode_READ(kind, data, i) == 0) return false;
  }
  return true;
}

void ReadText(PyArgs &args, PyObject *object) {
  const wchar_t *text = args.Text(object);
  NoError("Text");
  Check((text != nullptr) == IsPlainText(object), "Text of a str only");
  if (text != nullptr) {
    // Holds with a 32-bit wchar_t, where each code point takes one unit.
    Check(static_cast<Py_ssize_t>(std::wcslen(text)) ==
              PyUnicode_GET_LENGTH(object),
          "Text keeps every character");
  }
  // `text` is compared after this call, so ScratchText must also leave the earlier result intact.
  const wchar_t *scratch = args.ScratchText(object, 1);
  NoError("ScratchText");
  Check((scratch != nullptr) == (text != nullptr), "ScratchText as Text");
  if (text != nullptr) Check(std::wcscmp(text, scratch) == 0, "same text");
}

void ReadInteger(PyObject *object) {
  // The fallback 99 lies outside -5 to 5, so it cannot be mistaken for a clamped or accepted
  // value.
  const long long v = PyArgs::Integer(object, -5, 5, 99);
  NoError("Integer");
  Check(v == 99 || (v >= -5 && v <= 5), "Integer in its range");
  PyArgs::Int64(object, 7);
  NoError("Int64");
}

// `dict` may be any object. Results other than Item's are not compared, since any value may be
// stored under the key; only a leftover error counts.
void ReadUnder(PyArgs &args, PyObject *dict, const char *key) {
  args.Text(dict, key);
  NoError("Text(dict, key)");
  PyArgs::Int64(dict, key, 3);
  NoError("Int64(dict, key)");
  PyArgs::Int32(dict, key, -1);
  NoError("Int32(dict, key)");
  PyArgs::UChar(dict, key, 7);
  NoError("UChar(dict, key)");
  PyObject *item = PyArgs::Item(dict, key);
  NoError("Item");
  Check(item == nullptr || PyDict_Check(dict), "Item of a dict only");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The interpreter's allocations go through malloc, where the address
  // checks see them.
  ::setenv("PYTHONMALLOC", "malloc", 1);
  // The variable above must be set first, as the allocator is chosen during start-up. The 0 keeps
  // Python from installing its signal handlers over the fuzzer's.
  Py_InitializeEx(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  Input in(data, size);
  PyObject *root = Make(in, 0);
  {
    // The inner block ends the life of `args` before `root` is released.
    PyArgs args;
    ReadText(args, root);
    ReadInteger(root);
    for (const char *key : {"cloudpath", "Title", "", "a", "0"}) {
      ReadUnder(args, root, key);
    }
    const bool dict = PyArgs::DictOrNone(root, "Fuzz", 1, "arg");
    Check(dict == (PyDict_Check(root) || root == Py_None), "DictOrNone");
    // The expected TypeError has to be cleared here, or the next NoError would report it.
    if (!dict) {
      Check(PyErr_ExceptionMatches(PyExc_TypeError), "DictOrNone's error");
      PyErr_Clear();
    }
    NoError("DictOrNone");
    const Py_ssize_t n = PyArgs::ListSize(root);
    Check(n == (PyList_Check(root) ? PyList_GET_SIZE(root) : 0), "ListSize");
    // Runs one index past each end: a list of 3 is asked for -1 to 3, and only 0 to 2 may give an
    // item. For anything but a list n is 0, so -1 and 0 are tried.
    for (Py_ssize_t i = -1; i <= n; ++i) {
      PyObject *item = PyArgs::ListItem(root, i);
      Check((item != nullptr) == (i >= 0 && i < n), "ListItem");
      if (item != nullptr) {
        ReadText(args, item);
        ReadInteger(item);
      }
      PyObject *element = PyArgs::TupleItem(root, i);
      NoError("TupleItem");
      if (element != nullptr) ReadText(args, element);
    }
    NoError("ListItem");
    ForEachDictEntry(root, [&](PyObject *key, PyObject *value) {
      ReadText(args, key);
      ReadText(args, value);
      ReadInteger(value);
      if (const wchar_t *name = args.Text(key)) {
        // Each character is cut to one byte, so U+0141 becomes "A". The lookup may therefore use a
        // key that the dict lacks or one that is not valid UTF-8, and must still leave no error.
        const std::string ascii(name, name + std::wcslen(name));
        ReadUnder(args, root, ascii.c_str());
      }
    });
    NoError("ForEachDictEntry");
  }
  Py_DECREF(root);
  return 0;
}
