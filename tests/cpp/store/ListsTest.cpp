// The library's change lists read by key, as the module reads a page.
#include <gtest/gtest.h>

#include <string>

#include "cloudmgr/adapter/Lists.h"

namespace {

std::wstring ValueOf(cloudmgr::ChangeList &list, UINT index,
                     const wchar_t *key) {
  const int length = list.GetMetaValueLength(index, key);
  if (length <= 0) return L"<none>";
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  EXPECT_EQ(list.GetMetaValue(index, key, text.data(), length), S_OK);
  text.resize(static_cast<std::size_t>(length) - 1);
  return text;
}

// Short and long pair lists alike give the first value stored under a key.
TEST(ChangeListTest, MetadataIsFoundByKeyInShortAndLongLists) {
  for (const std::size_t pairs : {3u, 40u}) {
    SCOPED_TRACE(pairs);
    cloudmgr::ChangeList list;
    cloudmgr::ChangeData data;
    for (std::size_t i = 0; i < pairs; ++i) {
      data.meta.emplace_back(L"k" + std::to_wstring(i),
                             L"v" + std::to_wstring(i));
    }
    data.meta.emplace_back(L"k1", L"later");
    list.Append(std::move(data));
    EXPECT_EQ(ValueOf(list, 0, L"k0"), L"v0");
    EXPECT_EQ(ValueOf(list, 0, L"k1"), L"v1");
    EXPECT_EQ(ValueOf(list, 0, (L"k" + std::to_wstring(pairs - 1)).c_str()),
              L"v" + std::to_wstring(pairs - 1));
    EXPECT_EQ(ValueOf(list, 0, L"missing"), L"<none>");
    EXPECT_FALSE(list.HasMetaValue(0, L"missing"));
    EXPECT_FALSE(list.HasMetaValue(0, nullptr));
    EXPECT_TRUE(list.HasMetaValue(0, L"k2"));
  }
}

}  // namespace
