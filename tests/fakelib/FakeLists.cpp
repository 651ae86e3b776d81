/*
 * Implements the list objects that callers fill or read, and turns them into JSON for the journal.
 * Calls that change a list through its interface go through Run, whose body fills in the recorded
 * arguments and result, while getters just take S().mu and leave no record. Pointers passed in by
 * callers are looked up by address in S().objects before they are cast or read. Change lists flow
 * the other way: FillLocked parses a scripted page into slots, and the key list and entry views
 * read the same parsed data. Functions ending in Locked, and the bodies given to Run, must not
 * call the locking getters, because std::mutex is not recursive.
 */
#include "tests/fakelib/FakeLists.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>

namespace fakecloud {

// The switch has no default, so compilers can warn when a new Kind lacks a case; the final return
// covers values outside the enum.
const char *KindName(Kind kind) {
  switch (kind) {
    case Kind::kStringList:
      return "StringList";
    case Kind::kStringListSet:
      return "StringListSet";
    case Kind::kItemList:
      return "ItemList";
    case Kind::kChangeList:
      return "ChangeList";
  }
  return "unknown";
}

namespace {

// Keep the result in a named variable: a bare call would unlock again at the end of that
// statement.
std::unique_lock<std::mutex> Lock() {
  return std::unique_lock<std::mutex>(S().mu);
}

// Copies the text and keeps null apart from empty: null becomes an empty optional, L"" an optional
// holding an empty string.
OptText Opt(LPCWSTR p) { return p ? OptText(p) : std::nullopt; }

// Hands `child` over to `holder` unless another object already holds it.
void TakeOver(ObjectBase *holder, const void *child) {
  ObjectBase *o = FindObjectLocked(child);
  // The first holder wins: a key list added to two item lists stays with the first, and the second
  // merely refers to it. Unknown addresses and an object added to itself are skipped.
  if (o == nullptr || o == holder || o->holder != nullptr) return;
  if (o->owner != holder->owner) return;  // stays with its own instance
  // The two links belong together: holder on the child and held on the parent describe the same
  // relation and have to change as a pair.
  o->holder = holder;
  holder->held.push_back(o);
}

// An inst of 0 turns the check off. With inst 1 and an object from instance 2, the JSON gains
// "foreign_inst": 2.
void MarkForeign(json &j, const ObjectBase *o, int inst) {
  if (inst > 0 && o->inst != inst) j["foreign_inst"] = o->inst;
}

// Null gives JSON null, while an address that is not registered, or is registered as another kind,
// gives an "unknown" marker. The lookup comes first so that such a pointer is never read.
json StringListJson(const ICloudStringList *p, int inst) {
  if (p == nullptr) return nullptr;
  ObjectBase *o = FindObjectLocked(p);
  if (o == nullptr || o->kind != Kind::kStringList) {
    return json{{"list", nullptr}, {"unknown", true}};
  }
  const auto *l = static_cast<const StringList *>(o);
  json entries = json::array();
  for (const auto &e : l->entries) entries.push_back(TextJson(e));
  json j{{"list", l->id}, {"name", TextJson(l->name)}, {"entries", entries}};
  MarkForeign(j, o, inst);
  return j;
}

// An unknown set gives an array with one marker, so that non-null input always yields an array.
// Each stored list is looked up again here, so one no longer registered shows as unknown.
json SetJson(const ICloudStringListSet *p, int inst) {
  if (p == nullptr) return nullptr;
  ObjectBase *o = FindObjectLocked(p);
  if (o == nullptr || o->kind != Kind::kStringListSet) {
    return json::array({json{{"list", nullptr}, {"unknown", true}}});
  }
  json lists = json::array();
  for (const auto *l : static_cast<const StringListSet *>(o)->lists) {
    lists.push_back(StringListJson(l, inst));
  }
  return lists;
}

json ItemJson(const Item &it, int inst) {
  // Sized items reuse the cloud and local fields for source and destination, whichever side each
  // path is on.
  if (it.sized) {
    return json{{"kind", "sized"},
                {"src", TextJson(it.cloud)},
                {"dst", TextJson(it.local)},
                {"size", it.size}};
  }
  // Both sets appear twice: expanded into their lists, and as the bare id of the set. The id is
  // asked for with inst 0, so foreign marks show only on the inner lists.
  return json{{"kind", "item"},
              {"cloud", TextJson(it.cloud)},
              {"local", TextJson(it.local)},
              {"media", TextJson(it.media)},
              {"keys", StringListJson(it.keys, inst)},
              {"values", StringListJson(it.values, inst)},
              {"named_keys", SetJson(it.named_keys, inst)},
              {"value_lists", SetJson(it.value_lists, inst)},
              {"named_keys_set", ObjectIdJsonLocked(it.named_keys, 0)},
              {"value_lists_set", ObjectIdJsonLocked(it.value_lists, 0)}};
}

}  // namespace

// Callers pass interface pointers turned into const void *, so the map has to be keyed by the
// address of the interface part. An ObjectBase address may differ from it when a class has several
// bases.
ObjectBase *FindObjectLocked(const void *p) {
  auto &objects = S().objects;
  auto it = objects.find(p);
  return it == objects.end() ? nullptr : it->second;
}

// Yields null for null, the string "unknown" for an unregistered address, the bare id normally,
// and an object with id and foreign_inst for another instance's object.
json ObjectIdJsonLocked(const void *p, int inst) {
  if (p == nullptr) return nullptr;
  ObjectBase *o = FindObjectLocked(p);
  if (o == nullptr) return "unknown";
  if (inst > 0 && o->inst != inst) {
    return json{{"id", o->id}, {"foreign_inst", o->inst}};
  }
  return o->id;
}

json StringListJsonLocked(const ICloudStringList *p) {
  return StringListJson(p, 0);
}

json SetListsJsonLocked(const ICloudStringListSet *p) { return SetJson(p, 0); }

json ItemJsonLocked(const Item &item) { return ItemJson(item, 0); }

json ItemListJsonLocked(const ICloudItemList *p, int inst) {
  if (p == nullptr) return nullptr;
  ObjectBase *o = FindObjectLocked(p);
  if (o == nullptr || o->kind != Kind::kItemList) {
    return json{{"list", nullptr}, {"unknown", true}};
  }
  const auto *l = static_cast<const ItemList *>(o);
  json items = json::array();
  // Nested lists are compared with the instance of this list, not with the caller's. If a list of
  // instance 1 is passed to instance 2, the outer list is marked foreign but its own nested lists
  // from instance 1 are not.
  for (const auto &it : l->items) items.push_back(ItemJson(it, l->inst));
  json j{{"list", l->id}, {"items", items}};
  MarkForeign(j, o, inst);
  return j;
}

// ---- ICloudStringList

HRESULT StringList::SetName(LPCWSTR pwszName) {
  // The record takes c.result and the caller gets the return value, so each path sets both to the
  // same code.
  return Run<HRESULT>(inst, "StringList.SetName", E_FAIL, [&](Call &c) {
    c.args = {{"list", id}, {"name", TextJson(pwszName)}};
    name = Opt(pwszName);
    c.result = S_OK;
    return S_OK;
  });
}

// The pointer leads into the stored name and outlives the lock, so it is good only until the next
// SetName or the end of the list.
LPCWSTR StringList::GetName() {
  auto lk = Lock();
  return name ? name->c_str() : nullptr;
}

UINT StringList::GetCount() {
  auto lk = Lock();
  return static_cast<UINT>(entries.size());
}

LPCWSTR StringList::GetAt(UINT nIndex) {
  auto lk = Lock();
  // Null stands for an index out of range as well as for an entry added as null; GetCount tells
  // them apart. Treat the pointer as valid only until the next Add, since growth may move the
  // strings.
  if (nIndex >= entries.size() || !entries[nIndex]) return nullptr;
  return entries[nIndex]->c_str();
}

HRESULT StringList::Add(LPCWSTR pwszText) {
  return Run<HRESULT>(inst, "StringList.Add", E_FAIL, [&](Call &c) {
    c.args = {{"list", id}, {"text", TextJson(pwszText)}};
    // Null text still takes up a position, so GetCount rises and later indexes are not shifted.
    entries.push_back(Opt(pwszText));
    c.result = S_OK;
    return S_OK;
  });
}

// ---- ICloudStringListSet

HRESULT StringListSet::Add(ICloudStringList *pList) {
  return Run<HRESULT>(inst, "StringListSet.Add", E_FAIL, [&](Call &c) {
    // Filled in before the null check so that a refused call is recorded with its argument too. It
    // is a snapshot: text added to the list later does not appear in this record.
    c.args = {{"set", id}, {"list", StringListJson(pList, inst)}};
    if (pList == nullptr) {
      c.result = E_POINTER;
      return E_POINTER;
    }
    // Any non-null pointer is stored, even an unregistered one, which the record marks as unknown.
    // Only the pointer is kept, not a copy of the list.
    lists.push_back(pList);
    TakeOver(this, pList);
    c.result = S_OK;
    return S_OK;
  });
}

UINT StringListSet::GetCount() {
  auto lk = Lock();
  return static_cast<UINT>(lists.size());
}

ICloudStringList *StringListSet::GetAt(UINT nIndex) {
  auto lk = Lock();
  return nIndex < lists.size() ? lists[nIndex] : nullptr;
}

// ---- ICloudItemList

HRESULT ItemList::AddSizedItem(LPCWSTR pwszSrcPath, LPCWSTR pwszDstPath,
                               __int64 i64Size) {
  return Run<HRESULT>(inst, "ItemList.AddSizedItem", E_FAIL, [&](Call &c) {
    Item it;
    it.sized = true;
    it.cloud = Opt(pwszSrcPath);
    it.local = Opt(pwszDstPath);
    it.size = i64Size;
    // Has to come before the push_back, which moves the strings out of the item.
    c.args = {{"list", id}, {"item", ItemJson(it, inst)}};
    items.push_back(std::move(it));
    c.result = S_OK;
    return S_OK;
  });
}

// The item keeps the four list pointers, not copies, so text added to those lists afterwards shows
// up when the item list is next written as JSON.
HRESULT ItemList::AddItem(LPCWSTR pwszCloudPath, LPCWSTR pwszLocalPath,
                          LPCWSTR pwszMediaType, ICloudStringList *pMetaKeys,
                          ICloudStringList *pMetaValues,
                          ICloudStringListSet *pNamedKeyLists,
                          ICloudStringListSet *pValueLists) {
  return Run<HRESULT>(inst, "ItemList.AddItem", E_FAIL, [&](Call &c) {
    Item it;
    it.cloud = Opt(pwszCloudPath);
    it.local = Opt(pwszLocalPath);
    it.media = Opt(pwszMediaType);
    it.keys = pMetaKeys;
    it.values = pMetaValues;
    it.named_keys = pNamedKeyLists;
    it.value_lists = pValueLists;
    c.args = {{"list", id}, {"item", ItemJson(it, inst)}};
    // The casts give the two interface types one common type for the loop. A list passed as both
    // keys and values is held once, since the second TakeOver finds its holder already set.
    for (const void *p : {static_cast<const void *>(pMetaKeys),
                          static_cast<const void *>(pMetaValues),
                          static_cast<const void *>(pNamedKeyLists),
                          static_cast<const void *>(pValueLists)}) {
      if (p != nullptr) TakeOver(this, p);
    }
    items.push_back(std::move(it));
    c.result = S_OK;
    return S_OK;
  });
}

UINT ItemList::GetCount() {
  auto lk = Lock();
  return static_cast<UINT>(items.size());
}

// ---- ICloudKeyList

int KeyList::LengthAt(UINT nIndex) const {
  const auto &key = data_->meta[nIndex].first;
  // A scripted key_len overrides the true length, which counts the terminating null: "abc" gives
  // 4, or 2 if the script has {"abc": 2}. The override changes only what is reported, not the text
  // GetKey copies.
  auto it = data_->key_len.find(key);
  if (it != data_->key_len.end()) return it->second;
  return static_cast<int>(key.size()) + 1;
}

// Takes no lock of its own because IndexOf does; locking here as well would deadlock.
BOOL KeyList::Contains(LPCWSTR pwszKey) { return IndexOf(pwszKey) >= 0; }

int KeyList::IndexOf(LPCWSTR pwszKey) {
  auto lk = Lock();
  if (pwszKey == nullptr) return -1;
  for (std::size_t i = 0; i < data_->meta.size(); ++i) {
    // With duplicate keys the first position is returned.
    if (data_->meta[i].first == pwszKey) return static_cast<int>(i);
  }
  return -1;
}

BOOL KeyList::IsEmpty() {
  auto lk = Lock();
  return data_->meta.empty();
}

LPCWSTR KeyList::GetKeyAt(UINT nIndex) {
  auto lk = Lock();
  if (nIndex >= data_->meta.size()) return nullptr;
  return data_->meta[nIndex].first.c_str();
}

// Adds up reported lengths, terminators and overrides included: keys "ab" and "c" give 3 + 2 = 5.
int KeyList::GetTotalLength() {
  auto lk = Lock();
  int total = 0;
  for (UINT i = 0; i < data_->meta.size(); ++i) total += LengthAt(i);
  return total;
}

UINT KeyList::GetCount() {
  auto lk = Lock();
  return static_cast<UINT>(data_->meta.size());
}

// Gives 0 when there are no keys.
int KeyList::GetMaxKeyLength() {
  auto lk = Lock();
  int best = 0;
  for (UINT i = 0; i < data_->meta.size(); ++i) {
    best = std::max(best, LengthAt(i));
  }
  return best;
}

int KeyList::GetKeyLength(UINT nIndex) {
  auto lk = Lock();
  return nIndex < data_->meta.size() ? LengthAt(nIndex) : 0;
}

int KeyList::CompareKey(UINT nIndex, LPCWSTR pwszKey) {
  auto lk = Lock();
  // This -1 is the same value as for a key that sorts before pwszKey, so callers have to check the
  // index themselves to tell the cases apart.
  if (nIndex >= data_->meta.size() || pwszKey == nullptr) return -1;
  const int r = std::wcscmp(data_->meta[nIndex].first.c_str(), pwszKey);
  // wcscmp promises only the sign of its result; this reduces it to -1, 0 or 1.
  return (r > 0) - (r < 0);
}

HRESULT KeyList::GetKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) {
  auto lk = Lock();
  if (nIndex >= data_->meta.size()) return cloudresult::kInvalidArg;
  return CopyOut(data_->meta[nIndex].first, pwszBuffer, nLength);
}

// ---- ICloudChangeEntry

__int64 ChangeEntry::GetModifiedTime() {
  auto lk = Lock();
  return data_->modified;
}

__int64 ChangeEntry::GetCreatedTime() {
  auto lk = Lock();
  return data_->created;
}

int ChangeEntry::GetHashLength() {
  auto lk = Lock();
  return LengthWithNull(data_->hash);
}

HRESULT ChangeEntry::GetHash(wchar_t *pwszBuffer, int nLength) {
  auto lk = Lock();
  return CopyOut(data_->hash, pwszBuffer, nLength);
}

DWORD ChangeEntry::GetFlags() {
  auto lk = Lock();
  return data_->flags;
}

UINT ChangeEntry::GetMetaCount() {
  auto lk = Lock();
  // A scripted meta_count changes this count alone. With 2 pairs and meta_count 5, indexes 2 to 4
  // still give length 0 and kInvalidArg. KeyList::GetCount ignores the override.
  if (data_->meta_count) return *data_->meta_count;
  return static_cast<UINT>(data_->meta.size());
}

// Gives the true length with terminator and ignores key_len, unlike KeyList::GetKeyLength.
int ChangeEntry::GetMetaKeyLength(UINT nIndex) {
  auto lk = Lock();
  if (nIndex >= data_->meta.size()) return 0;
  return static_cast<int>(data_->meta[nIndex].first.size()) + 1;
}

HRESULT ChangeEntry::GetMetaKey(UINT nIndex, wchar_t *pwszBuffer, int nLength) {
  auto lk = Lock();
  if (nIndex >= data_->meta.size()) return cloudresult::kInvalidArg;
  return CopyOut(data_->meta[nIndex].first, pwszBuffer, nLength);
}

// Ignores value_len, which only ChangeList::GetMetaValueLength applies.
int ChangeEntry::GetMetaValueLengthAt(UINT nIndex) {
  auto lk = Lock();
  if (nIndex >= data_->meta.size()) return 0;
  return LengthWithNull(data_->meta[nIndex].second);
}

HRESULT ChangeEntry::GetMetaValueAt(UINT nIndex, wchar_t *pwszBuffer,
                                    int nLength) {
  auto lk = Lock();
  if (nIndex >= data_->meta.size()) return cloudresult::kInvalidArg;
  return CopyOut(data_->meta[nIndex].second, pwszBuffer, nLength);
}

int ChangeEntry::GetTextLength() {
  auto lk = Lock();
  // The override lets the reported length differ from the text that GetText copies.
  if (data_->text_len) return *data_->text_len;
  return LengthWithNull(data_->text);
}

HRESULT ChangeEntry::GetText(wchar_t *pwszBuffer, int nLength) {
  auto lk = Lock();
  return CopyOut(data_->text, pwszBuffer, nLength);
}

int ChangeEntry::GetValueA() {
  auto lk = Lock();
  return data_->a;
}

int ChangeEntry::GetValueB() {
  auto lk = Lock();
  return data_->b;
}

__int64 ChangeEntry::GetValue64() {
  auto lk = Lock();
  return data_->v64;
}

int ChangeEntry::GetValueC() {
  auto lk = Lock();
  return data_->c;
}

// ---- ICloudChangeList

namespace {

// Fields missing from the JSON keep the defaults of EntryData. Any malformed field throws, and the
// half-built entry is freed by its unique_ptr.
std::unique_ptr<EntryData> ParseEntry(const json &e) {
  if (!e.is_object()) {
    throw std::invalid_argument("page entry is not an object: " + e.dump());
  }
  auto d = std::make_unique<EntryData>();
  // A missing text becomes an empty string, whereas a missing hash keeps its default.
  d->text = e.contains("text") ? TextOf(e["text"]) : OptText(L"");
  if (e.contains("hash")) d->hash = TextOf(e["hash"]);
  if (e.contains("meta")) {
    const json &m = e["meta"];
    if (m.is_array()) {
      for (const auto &pair : m) {
        // A null key is refused because the key is dereferenced just below; a null value is
        // allowed and means the key exists without text.
        if (!pair.is_array() || pair.size() != 2 || pair[0].is_null()) {
          throw std::invalid_argument("meta pair must be [key, value]: " +
                                      pair.dump());
        }
        d->meta.emplace_back(*TextOf(pair[0]), TextOf(pair[1]));
      }
    } else if (m.is_object()) {
      // The object form is shorthand and can't express duplicate keys; the list form can, and
      // keeps the order as written.
      for (const auto &[k, v] : m.items()) {
        d->meta.emplace_back(WideFromUtf8(k), TextOf(v));
      }
    } else {
      throw std::invalid_argument("meta must be a list of pairs");
    }
  }
  if (e.contains("a")) d->a = ToInt32(e["a"]);
  if (e.contains("b")) d->b = ToInt32(e["b"]);
  if (e.contains("c")) d->c = ToInt32(e["c"]);
  if (e.contains("v64")) d->v64 = ToInt64(e["v64"]);
  if (e.contains("modified")) d->modified = ToInt64(e["modified"]);
  if (e.contains("created")) d->created = ToInt64(e["created"]);
  if (e.contains("flags")) d->flags = ToUint32(e["flags"]);
  if (e.contains("no_keys")) d->no_keys = ToBool(e["no_keys"]);
  if (e.contains("no_entry")) d->no_entry = ToBool(e["no_entry"]);
  if (e.contains("meta_count")) d->meta_count = ToUint32(e["meta_count"]);
  if (e.contains("text_len")) d->text_len = ToInt32(e["text_len"]);
  // The overrides need not name a key that exists in meta, so a script can report a length for a
  // missing one.
  for (const char *field : {"key_len", "value_len"}) {
    if (!e.contains(field)) continue;
    auto &target = std::string(field) == "key_len" ? d->key_len : d->value_len;
    for (const auto &[k, v] : e[field].items()) {
      target[WideFromUtf8(k)] = ToInt32(v);
    }
  }
  return d;
}

}  // namespace

// Destroys the views too, so pointers obtained from GetMetaKeys or GetChange are dead after this.
void ChangeList::ClearLocked() {
  slots_.clear();
  empty_ = true;
}

void ChangeList::FillLocked(const json &page) {
  // Filled on the side and moved in at the end, so a malformed entry throws while the old contents
  // are still whole.
  std::vector<Slot> slots;
  if (page.contains("entries")) {
    const json &entries = page["entries"];
    if (!entries.is_array()) {
      throw std::invalid_argument("page entries must be a list");
    }
    for (const auto &e : entries) {
      Slot s;
      s.data = ParseEntry(e);
      // Both views keep a raw pointer to the data. It lives on the heap, so the address stays the
      // same when the slot moves into the vector.
      s.keys = std::make_unique<KeyList>(s.data.get());
      s.entry = std::make_unique<ChangeEntry>(s.data.get());
      slots.push_back(std::move(s));
    }
  }
  bool empty = slots.empty();
  // Lets a script contradict the count: one entry with "empty": true gives GetCount 1 and IsEmpty
  // true.
  if (page.contains("empty")) empty = ToBool(page["empty"]);
  slots_ = std::move(slots);
  empty_ = empty;
}

const ChangeList::Slot *ChangeList::SlotAt(UINT nIndex) const {
  return nIndex < slots_.size() ? &slots_[nIndex] : nullptr;
}

// Null means no such slot or key; a pointer to an empty optional means the key is there with a
// null value. HasMetaValue and GetMetaValue depend on this difference. The first of several equal
// keys wins.
const OptText *ChangeList::ValueOf(UINT nIndex, LPCWSTR pwszKey) const {
  const Slot *s = SlotAt(nIndex);
  if (s == nullptr || pwszKey == nullptr) return nullptr;
  for (const auto &[k, v] : s->data->meta) {
    if (k == pwszKey) return &v;
  }
  return nullptr;
}

UINT ChangeList::GetCount() {
  auto lk = Lock();
  return static_cast<UINT>(slots_.size());
}

BOOL ChangeList::IsEmpty() {
  auto lk = Lock();
  return empty_;
}

ICloudKeyList *ChangeList::GetMetaKeys(UINT nIndex) {
  auto lk = Lock();
  const Slot *s = SlotAt(nIndex);
  // With no_keys the slot still counts and GetChange can still work, but its key list is reported
  // as missing. The pointer returned otherwise is owned by the slot.
  if (s == nullptr || s->data->no_keys) return nullptr;
  return s->keys.get();
}

ICloudChangeEntry *ChangeList::GetChange(UINT nIndex) {
  auto lk = Lock();
  const Slot *s = SlotAt(nIndex);
  // The counterpart for entries: no_entry hides only the entry view, not the keys or values.
  if (s == nullptr || s->data->no_entry) return nullptr;
  return s->entry.get();
}

void ChangeList::Clear() {
  // The int result is a dummy for Run and is dropped.
  Run<int>(inst, "ChangeList.Clear", 0, [&](Call &c) {
    c.args = {{"list", id}};
    ClearLocked();
    return 0;
  });
}

UINT ChangeList::GetMetaCount(UINT nIndex) {
  auto lk = Lock();
  const Slot *s = SlotAt(nIndex);
  if (s == nullptr) return 0;
  if (s->data->meta_count) return *s->data->meta_count;
  return static_cast<UINT>(s->data->meta.size());
}

int ChangeList::GetMetaValueLength(UINT nIndex, LPCWSTR pwszKey) {
  auto lk = Lock();
  const Slot *s = SlotAt(nIndex);
  if (s == nullptr || pwszKey == nullptr) return 0;
  // Checked before meta, so with value_len {"k": 9} and no such pair the length is 9 although
  // HasMetaValue is false.
  auto it = s->data->value_len.find(pwszKey);
  if (it != s->data->value_len.end()) return it->second;
  const OptText *v = ValueOf(nIndex, pwszKey);
  return v ? LengthWithNull(*v) : 0;
}

BOOL ChangeList::HasMetaValue(UINT nIndex, LPCWSTR pwszKey) {
  auto lk = Lock();
  const OptText *v = ValueOf(nIndex, pwszKey);
  return v != nullptr && v->has_value();
}

HRESULT ChangeList::GetMetaValue(UINT nIndex, LPCWSTR pwszKey,
                                 wchar_t *pwszBuffer, int nLength) {
  auto lk = Lock();
  const OptText *v = ValueOf(nIndex, pwszKey);
  // Only a missing slot or key, or a null pwszKey, ends here; a key with a null value goes on to
  // CopyOut.
  if (v == nullptr) return cloudresult::kInvalidArg;
  return CopyOut(*v, pwszBuffer, nLength);
}

}  // namespace fakecloud
