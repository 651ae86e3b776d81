// The list and result objects of the cloud library. All of them are created
// and owned by the library; callers reach them only through these interfaces,
// whose operations are called by position.
#pragma once

#include "platform/Win32Types.h"

// An ordered list of wide texts with an optional name. Add copies its text;
// a null text is kept as a null entry.
class ICloudStringList {
 public:
  virtual HRESULT SetName(LPCWSTR pwszName) = 0;
  virtual LPCWSTR GetName() = 0;  // null while unnamed
  virtual UINT GetCount() = 0;
  virtual LPCWSTR GetAt(UINT nIndex) = 0;  // null for a null entry
  virtual HRESULT Add(LPCWSTR pwszText) = 0;

 protected:
  ~ICloudStringList() = default;
};

// An ordered collection of string lists.
class ICloudStringListSet {
 public:
  virtual HRESULT Add(ICloudStringList *pList) = 0;
  virtual UINT GetCount() = 0;
  virtual ICloudStringList *GetAt(UINT nIndex) = 0;

 protected:
  ~ICloudStringListSet() = default;
};

// An ordered list of request items. AddSizedItem and AddItem copy their
// texts; the string lists and sets handed to AddItem pass to the item list,
// which frees them with itself.
class ICloudItemList {
 public:
  virtual HRESULT AddSizedItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                               __int64 i64Size) = 0;
  virtual HRESULT AddItem(LPCWSTR pwszCloudPath, LPCWSTR pwszLocalPath,
                          LPCWSTR pwszMediaType, ICloudStringList *pMetaKeys,
                          ICloudStringList *pMetaValues,
                          ICloudStringListSet *pNamedKeyLists,
                          ICloudStringListSet *pValueLists) = 0;
  virtual UINT GetCount() = 0;

 protected:
  ~ICloudItemList() = default;
};

// The metadata keys of one change entry.
class ICloudKeyList {
 public:
  virtual BOOL Contains(LPCWSTR pwszKey) = 0;
  virtual int IndexOf(LPCWSTR pwszKey) = 0;
  virtual BOOL IsEmpty() = 0;
  virtual LPCWSTR GetKeyAt(UINT nIndex) = 0;
  virtual int GetTotalLength() = 0;
  virtual UINT GetCount() = 0;
  virtual int GetMaxKeyLength() = 0;
  // Lengths count wide characters, the terminating null included.
  virtual int GetKeyLength(UINT nIndex) = 0;
  virtual int CompareKey(UINT nIndex, LPCWSTR pwszKey) = 0;
  virtual HRESULT GetKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) = 0;

 protected:
  ~ICloudKeyList() = default;
};

// One change of a feed page.
class ICloudChangeEntry {
 public:
  virtual __int64 GetModifiedTime() = 0;
  virtual __int64 GetCreatedTime() = 0;
  virtual int GetHashLength() = 0;
  virtual HRESULT GetHash(wchar_t *pwszBuffer, int nLength) = 0;
  virtual DWORD GetFlags() = 0;
  virtual UINT GetMetaCount() = 0;
  virtual int GetMetaKeyLength(UINT nIndex) = 0;
  virtual HRESULT GetMetaKey(UINT nIndex, wchar_t *pwszBuffer,
                             int nLength) = 0;
  virtual int GetMetaValueLengthAt(UINT nIndex) = 0;
  virtual HRESULT GetMetaValueAt(UINT nIndex, wchar_t *pwszBuffer,
                                 int nLength) = 0;
  virtual int GetTextLength() = 0;
  virtual HRESULT GetText(wchar_t *pwszBuffer, int nLength) = 0;
  virtual int GetValueA() = 0;
  virtual int GetValueB() = 0;
  virtual __int64 GetValue64() = 0;
  virtual int GetValueC() = 0;

 protected:
  ~ICloudChangeEntry() = default;
};

// The container that a page fetch fills.
class ICloudChangeList {
 public:
  virtual UINT GetCount() = 0;
  virtual BOOL IsEmpty() = 0;
  virtual ICloudKeyList *GetMetaKeys(UINT nIndex) = 0;
  virtual ICloudChangeEntry *GetChange(UINT nIndex) = 0;
  virtual void Clear() = 0;
  virtual UINT GetMetaCount(UINT nIndex) = 0;
  virtual int GetMetaValueLength(UINT nIndex, LPCWSTR pwszKey) = 0;
  virtual BOOL HasMetaValue(UINT nIndex, LPCWSTR pwszKey) = 0;
  virtual HRESULT GetMetaValue(UINT nIndex, LPCWSTR pwszKey,
                               wchar_t *pwszBuffer, int nLength) = 0;

 protected:
  ~ICloudChangeList() = default;
};
