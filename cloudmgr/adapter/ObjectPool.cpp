/*
 * Keeps a map from interface pointers to the objects behind them, and with it decides who frees an
 * object. New objects enter under an owner tag and leave by release, by adoption into a container
 * or with their owner. One mutex guards the map, but not the contents of the objects.
 */
#include "cloudmgr/adapter/ObjectPool.h"

#include <vector>

namespace cloudmgr {

ObjectPool &ObjectPool::Instance() {
  // Never destroyed: transfer threads may outlive static destruction.
  static ObjectPool *pool = new ObjectPool;
  return *pool;
}

// The key is the interface pointer, the same value a caller later hands back; the object's own
// address could differ from it.
template <class T, class I>
I *ObjectPool::Insert(const void *owner) {
  auto object = std::make_unique<T>();
  I *iface = object.get();
  std::lock_guard<std::mutex> lock(mutex_);
  objects_.emplace(static_cast<const void *>(iface),
                   Entry{owner, Object(std::move(object))});
  return iface;
}

// Removes an object only if it is held as type T; for an unknown key or another type the pool
// stays as it was.
template <class T>
std::unique_ptr<T> ObjectPool::Extract(const void *key) {
  if (key == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return nullptr;
  auto *held = std::get_if<std::unique_ptr<T>>(&it->second.object);
  if (held == nullptr) return nullptr;
  // The object is moved out before its entry is erased, so the erase does not free it. The caller
  // then destroys or keeps it with the lock already released.
  std::unique_ptr<T> out = std::move(*held);
  objects_.erase(it);
  return out;
}

ICloudStringList *ObjectPool::NewStringList(const void *owner) {
  return Insert<StringList, ICloudStringList>(owner);
}
ICloudStringListSet *ObjectPool::NewStringListSet(const void *owner) {
  return Insert<StringListSet, ICloudStringListSet>(owner);
}
ICloudItemList *ObjectPool::NewItemList(const void *owner) {
  return Insert<ItemList, ICloudItemList>(owner);
}
ICloudChangeList *ObjectPool::NewChangeList(const void *owner) {
  return Insert<ChangeList, ICloudChangeList>(owner);
}

HRESULT ObjectPool::Release(ICloudStringList *list) {
  // The extracted pointer is a temporary, so the object is freed as this statement ends. A second
  // release of the same pointer finds no entry and gives E_POINTER.
  return Extract<StringList>(static_cast<const void *>(list)) ? S_OK
                                                              : E_POINTER;
}
HRESULT ObjectPool::Release(ICloudStringListSet *set) {
  return Extract<StringListSet>(static_cast<const void *>(set)) ? S_OK
                                                                : E_POINTER;
}
HRESULT ObjectPool::Release(ICloudItemList *list) {
  return Extract<ItemList>(static_cast<const void *>(list)) ? S_OK : E_POINTER;
}
HRESULT ObjectPool::Release(ICloudChangeList *list) {
  return Extract<ChangeList>(static_cast<const void *>(list)) ? S_OK
                                                              : E_POINTER;
}

std::unique_ptr<StringList> ObjectPool::AdoptStringList(
    ICloudStringList *list) {
  if (list == nullptr) return nullptr;
  if (auto own = Extract<StringList>(static_cast<const void *>(list))) {
    return own;
  }
  // Reached when the pool has no such free list, so `list` must still point to a living object.
  return StringList::CopyOf(list);
}

std::unique_ptr<StringListSet> ObjectPool::AdoptStringListSet(
    ICloudStringListSet *set) {
  if (set == nullptr) return nullptr;
  if (auto own = Extract<StringListSet>(static_cast<const void *>(set))) {
    return own;
  }
  return StringListSet::CopyOf(set);
}

// The object stays in the pool, and the lock ends with the call: the result is usable only until
// the object is released.
ItemList *ObjectPool::FindItemList(ICloudItemList *list) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(static_cast<const void *>(list));
  if (it == objects_.end()) return nullptr;
  auto *held = std::get_if<std::unique_ptr<ItemList>>(&it->second.object);
  return held ? held->get() : nullptr;
}

ChangeList *ObjectPool::FindChangeList(ICloudChangeList *list) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(static_cast<const void *>(list));
  if (it == objects_.end()) return nullptr;
  auto *held = std::get_if<std::unique_ptr<ChangeList>>(&it->second.object);
  return held ? held->get() : nullptr;
}

void ObjectPool::ReleaseOwner(const void *owner) {
  // Declared outside the locked block so that the objects outlive the lock. Destroying a large
  // list then does not hold up other threads.
  std::vector<Entry> doomed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (it->second.owner == owner) {
        doomed.push_back(std::move(it->second));
        // Erasing gives the next position; advancing an erased iterator would be undefined.
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freed here, outside the lock.
}

}  // namespace cloudmgr
