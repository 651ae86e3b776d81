// The local-machine registry hive, kept in a text file in the registry-export
// format:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\SoftWare\Orvenna\Velmora]
//   "DumpMsg"=dword:00000001
//   "Blob"=hex:01,02,03
//   "Name"="text"
//
// The file is named by the environment variable PYCLOUDMGR_HKLM (default
// /etc/pycloudmgr/hklm.reg) and read afresh at every key open. Key and value
// names compare without regard to case; malformed lines are skipped. A missing
// file or section is a key that does not open.
#pragma once

#include <string>
#include <vector>

#include "Win32Types.h"

struct RegKeyData;
using HKEY = RegKeyData *;

// The one hive this layer knows.
extern const HKEY HKEY_LOCAL_MACHINE;

constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;

constexpr DWORD KEY_QUERY_VALUE = 0x0001;
constexpr DWORD KEY_READ = 0x20019;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_QWORD = 11;

// Opens a key below hKey (only HKEY_LOCAL_MACHINE). On success *phkResult
// owns a snapshot of the key's values until RegCloseKey.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions,
                   DWORD samDesired, HKEY *phkResult);

// Reads a value as the registry reports it: its type, and its data when
// lpData is given and *lpcbData is large enough (else ERROR_MORE_DATA with the
// needed size in *lpcbData and nothing written). REG_SZ data is the text in
// wide characters with its terminator.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD *lpReserved,
                      DWORD *lpType, BYTE *lpData, DWORD *lpcbData);

LONG RegCloseKey(HKEY hKey);

namespace platform {

// One value of a parsed section.
struct RegValue {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Parses registry-export text and returns the values of the section whose
// full key name (for example "HKEY_LOCAL_MACHINE\SoftWare\Orvenna\Velmora")
// matches without regard to case. Returns false when no such section exists.
bool ParseRegistrySection(const std::string &text, const std::wstring &keyName,
                          std::vector<RegValue> &values);

// The path of the hive file in force now.
std::string RegistryFilePath();

}  // namespace platform
