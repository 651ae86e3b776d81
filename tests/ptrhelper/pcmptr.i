// A test-only SWIG module of the same runtime as the product module. It makes
// pointer objects of the opaque types that the product's functions take by
// value or by pointer, reads them back, and reports how the process-wide
// type records are shared between SWIG modules.
%module pcmptr

%include <wchar.i>
%include <typemaps/wstring.swg>

%{
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/Win32Types.h"
#include "cloudlib/ICloudMgr.h"

namespace {
// Texts handed out as LPCTSTR / LPCWSTR stay alive for the process.
std::vector<std::wstring> &Texts() {
  static std::vector<std::wstring> texts;
  return texts;
}
const wchar_t *Keep(const wchar_t *text) {
  Texts().emplace_back(text != nullptr ? text : L"");
  return Texts().back().c_str();
}
}  // namespace

LPCTSTR *new_lpctstr(const wchar_t *text) {
  static std::vector<std::unique_ptr<LPCTSTR>> cells;
  cells.push_back(std::make_unique<LPCTSTR>(Keep(text)));
  return cells.back().get();
}
LPCWSTR *new_lpcwstr(const wchar_t *text) {
  static std::vector<std::unique_ptr<LPCWSTR>> cells;
  cells.push_back(std::make_unique<LPCWSTR>(Keep(text)));
  return cells.back().get();
}
__int64 *new_int64(long long value) {
  static std::vector<std::unique_ptr<__int64>> cells;
  cells.push_back(std::make_unique<__int64>(value));
  return cells.back().get();
}
long long int64_value(__int64 *cell) { return cell != nullptr ? *cell : 0; }
bool *new_bool(bool value) {
  static std::vector<std::unique_ptr<bool>> cells;
  cells.push_back(std::make_unique<bool>(value));
  return cells.back().get();
}
bool bool_value(bool *cell) { return cell != nullptr && *cell; }
ICloudMgr::E_INFO_URL_TYPE *new_url_type(int value) {
  static std::vector<std::unique_ptr<ICloudMgr::E_INFO_URL_TYPE>> cells;
  cells.push_back(std::make_unique<ICloudMgr::E_INFO_URL_TYPE>(
      static_cast<ICloudMgr::E_INFO_URL_TYPE>(value)));
  return cells.back().get();
}
wchar_t *new_wchar_ptr(const wchar_t *text) {
  return const_cast<wchar_t *>(Keep(text));
}

// The addresses of the type record named `mangled` in every SWIG module of
// the process, and the C type names of the first one found.
PyObject *type_records(const char *mangled) {
  PyObject *addresses = PyList_New(0);
  if (addresses == nullptr) return nullptr;
  swig_module_info *start = SWIG_GetModule(nullptr);
  swig_module_info *iter = start;
  const char *names = "";
  do {
    for (size_t i = 0; i < iter->size; ++i) {
      swig_type_info *type = iter->types[i];
      if (type != nullptr && std::strcmp(type->name, mangled) == 0) {
        if (PyList_GET_SIZE(addresses) == 0 && type->str) names = type->str;
        PyObject *address = PyLong_FromVoidPtr(type);
        if (address == nullptr || PyList_Append(addresses, address) != 0) {
          Py_XDECREF(address);
          Py_DECREF(addresses);
          return nullptr;
        }
        Py_DECREF(address);
      }
    }
    iter = iter->next;
  } while (iter != nullptr && iter != start);
  return Py_BuildValue("(Ns)", addresses, names);
}
%}

LPCTSTR *new_lpctstr(const wchar_t *text);
LPCWSTR *new_lpcwstr(const wchar_t *text);
__int64 *new_int64(long long value);
long long int64_value(__int64 *cell);
bool *new_bool(bool value);
bool bool_value(bool *cell);
ICloudMgr::E_INFO_URL_TYPE *new_url_type(int value);
wchar_t *new_wchar_ptr(const wchar_t *text);
%typemap(out) PyObject *type_records "$result = $1;";
PyObject *type_records(const char *mangled);
