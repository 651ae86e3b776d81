// The objects that the cloud library creates and the module gives back: item
// lists, change lists, string lists and string list sets.
//
// A LibraryObject owns one such object from its creation until it is either
// given back to the instance that created it (Release, or the destructor on
// every other path) or taken over by another library object: an item list
// takes the string lists and sets handed to AddItem, a set the lists handed
// to its Add. The call that takes an object over reports it with
// HandedOver(hr); a failed hand-over leaves the object with its owner.
#pragma once

#include <utility>

#include "cloudlib/ICloudMgr.h"

template <typename T>
struct LibraryObjectCalls;

template <>
struct LibraryObjectCalls<ICloudStringList> {
  static ICloudStringList *Create(ICloudMgr &inst) {
    return inst.CreateStringList();
  }
  static void Release(ICloudMgr &inst, ICloudStringList *object) {
    inst.ReleaseStringList(object);
  }
};

template <>
struct LibraryObjectCalls<ICloudStringListSet> {
  static ICloudStringListSet *Create(ICloudMgr &inst) {
    return inst.CreateStringListSet();
  }
  static void Release(ICloudMgr &inst, ICloudStringListSet *object) {
    inst.ReleaseStringListSet(object);
  }
};

template <>
struct LibraryObjectCalls<ICloudItemList> {
  static ICloudItemList *Create(ICloudMgr &inst) {
    return inst.CreateItemList();
  }
  static void Release(ICloudMgr &inst, ICloudItemList *object) {
    inst.ReleaseItemList(object);
  }
};

template <>
struct LibraryObjectCalls<ICloudChangeList> {
  static ICloudChangeList *Create(ICloudMgr &inst) {
    return inst.CreateChangeList();
  }
  static void Release(ICloudMgr &inst, ICloudChangeList *object) {
    inst.ReleaseChangeList(object);
  }
};

template <typename T>
class LibraryObject {
  using Calls = LibraryObjectCalls<T>;

 public:
  // A new object created by `inst`; none without an instance.
  explicit LibraryObject(ICloudMgr *inst)
      : m_inst(inst),
        m_object(inst != nullptr ? Calls::Create(*inst) : nullptr) {}
  ~LibraryObject() { Release(); }
  LibraryObject(LibraryObject &&other) noexcept
      : m_inst(other.m_inst),
        m_object(std::exchange(other.m_object, nullptr)) {}
  LibraryObject &operator=(LibraryObject &&other) noexcept {
    if (this != &other) {
      Release();
      m_inst = other.m_inst;
      m_object = std::exchange(other.m_object, nullptr);
    }
    return *this;
  }
  LibraryObject(const LibraryObject &) = delete;
  LibraryObject &operator=(const LibraryObject &) = delete;

  T *get() const { return m_object; }
  T *operator->() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

  // Gives the object back to its instance now.
  void Release() {
    if (m_object != nullptr) {
      Calls::Release(*m_inst, std::exchange(m_object, nullptr));
    }
  }

  // The call that was to take the object over returned `hr`: on success the
  // object belongs to its new holder, on failure it stays here.
  void HandedOver(HRESULT hr) {
    if (SUCCEEDED(hr)) m_object = nullptr;
  }

 private:
  ICloudMgr *m_inst;
  T *m_object;
};

using StringList = LibraryObject<ICloudStringList>;
using StringListSet = LibraryObject<ICloudStringListSet>;
using ItemList = LibraryObject<ICloudItemList>;
using ChangeList = LibraryObject<ICloudChangeList>;
