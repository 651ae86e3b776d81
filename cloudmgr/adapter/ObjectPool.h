// The owner of every list object that the library hands out and that no
// container has adopted yet. Create* calls put objects here, Release* calls
// and adoption take them out; an instance's leftovers go with the instance.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "cloudmgr/adapter/Lists.h"

namespace cloudmgr {

class ObjectPool {
 public:
  static ObjectPool &Instance();

  ICloudStringList *NewStringList(const void *owner);
  ICloudStringListSet *NewStringListSet(const void *owner);
  ICloudItemList *NewItemList(const void *owner);
  ICloudChangeList *NewChangeList(const void *owner);

  // S_OK when the object was free in the pool and is now freed; E_POINTER
  // for null, unknown or already adopted objects (nothing is freed then).
  HRESULT Release(ICloudStringList *list);
  HRESULT Release(ICloudStringListSet *set);
  HRESULT Release(ICloudItemList *list);
  HRESULT Release(ICloudChangeList *list);

  // Takes a free object out of the pool for a container. An object the pool
  // does not hold (adopted elsewhere, or not the library's) is copied
  // through its interface instead. Null gives null.
  std::unique_ptr<StringList> AdoptStringList(ICloudStringList *list);
  std::unique_ptr<StringListSet> AdoptStringListSet(ICloudStringListSet *set);

  // The library's object behind an interface pointer, or null when the
  // pointer is not a free object of the pool.
  ItemList *FindItemList(ICloudItemList *list);
  ChangeList *FindChangeList(ICloudChangeList *list);

  // Frees every free object that `owner` created.
  void ReleaseOwner(const void *owner);

 private:
  using Object =
      std::variant<std::unique_ptr<StringList>, std::unique_ptr<StringListSet>,
                   std::unique_ptr<ItemList>, std::unique_ptr<ChangeList>>;
  struct Entry {
    const void *owner;
    Object object;
  };
  template <class T, class I>
  I *Insert(const void *owner);
  template <class T>
  std::unique_ptr<T> Extract(const void *key);

  std::mutex mutex_;
  std::unordered_map<const void *, Entry> objects_;
};

}  // namespace cloudmgr
