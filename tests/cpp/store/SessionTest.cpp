/*
 * Checks how a manager moves from creation through SetInitInfo to its two separate sign-ins,
 * Authorize for storage and AuthorizeHX for the content service, and what it answers at each
 * stage. The cases also cover account data, links, error texts and null arguments. Each runs on a
 * fresh store from the StoreTest fixture, once per backend. NewMgr gives an instance before
 * initialization, Init takes it one step further, and SignedIn returns one with both sign-ins
 * done. Output variables mostly start at a value the call should not leave, so that an untouched
 * one shows up.
 */
#include <climits>
#include <cstring>
#include <cwchar>

#include "StoreTestSupport.h"

namespace storetest {
namespace {

using SessionTest = StoreTest;

TEST_P(SessionTest, InitStatusFailsBeforeSetInitInfoAndSucceedsAfter) {
  MgrPtr mgr = NewMgr();
  EXPECT_EQ(mgr->GetInitStatus(), kServiceClosed);
  Init(*mgr);
  EXPECT_EQ(mgr->GetInitStatus(), S_OK);
}

TEST_P(SessionTest, InitWithoutAStoreReportsTheServiceClosed) {
  MgrPtr mgr(cloudmgr::NewCloudMgr(backend_->MissingStore()));
  Init(*mgr);
  EXPECT_EQ(mgr->GetInitStatus(), kServiceClosed);
  int code = -1;
  EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), kServiceClosed);
  // The code starts at -1, so this holds whether the call stores an error or leaves the variable
  // alone; it must only not report success.
  EXPECT_NE(code, 0);
}

TEST_P(SessionTest, SetInitInfoRefusesMissingTexts) {
  MgrPtr mgr = NewMgr();
  // The second text is the missing one. The null in sixth place is not the cause, since Init
  // passes null there too and succeeds.
  EXPECT_EQ(mgr->SetInitInfo(L"P", nullptr, L"T", L"1", L"S", nullptr, L"en"),
            E_POINTER);
  EXPECT_EQ(mgr->GetInitStatus(), kServiceClosed);
}

TEST_P(SessionTest, AuthorizeAcceptsOnlyListedTokens) {
  MgrPtr mgr = NewMgr();
  Init(*mgr);
  // Starts as true so that the later false can only come from IsAuthorized.
  bool authorized = true;
  int code = -1;
  EXPECT_EQ(mgr->Authorize(L"wrong-token", &code), kNotSignedIn);
  EXPECT_NE(code, 0);
  mgr->IsAuthorized(&authorized);
  EXPECT_FALSE(authorized);
  // The content token is not an access token.
  EXPECT_EQ(mgr->Authorize(kContentTokenW, &code), kNotSignedIn);
  EXPECT_EQ(mgr->Authorize(nullptr, &code), E_POINTER);

  EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
  EXPECT_EQ(code, 0);
  mgr->IsAuthorized(&authorized);
  EXPECT_TRUE(authorized);

  EXPECT_EQ(mgr->SignOut(), S_OK);
  mgr->IsAuthorized(&authorized);
  EXPECT_FALSE(authorized);
}

TEST_P(SessionTest, StorageOperationsNeedASignIn) {
  MgrPtr mgr = NewMgr();
  Init(*mgr);
  bool exists = true;
  int server = -1;
  EXPECT_EQ(mgr->QueryCloudFileExist(L"/a", &exists, nullptr, &server),
            kNotSignedIn);
  EXPECT_EQ(server, 401);
  EXPECT_EQ(CreateFolder(*mgr, L"/f", {}), kNotSignedIn);
  EXPECT_EQ(mgr->DeleteCloudItem(L"/f", nullptr), kNotSignedIn);
  CloudAccountInfo info{};
  EXPECT_EQ(mgr->GetAccountInfo(&info, nullptr), kNotSignedIn);
  int pages = 0;
  EXPECT_EQ(mgr->GetChangePageCount(&pages, nullptr, 100, 0, -1, nullptr),
            kNotSignedIn);

  // The content service has its own sign-in.
  int code = -1;
  // From here on only the content service still refuses: the storage sign-in does not open it, and
  // it does not accept the access token either.
  ASSERT_EQ(mgr->Authorize(kAccessTokenW, &code), S_OK);
  LONG latest = 0;
  EXPECT_EQ(mgr->GetChangePageCountHX(&pages, 0, &latest, 100, 0, nullptr),
            kNotSignedIn);
  EXPECT_EQ(mgr->AuthorizeHX(L"rev", kAccessTokenW, &server), kNotSignedIn);
  EXPECT_EQ(server, 401);
  EXPECT_EQ(mgr->AuthorizeHX(L"rev", kContentTokenW, &server), S_OK);
  EXPECT_EQ(mgr->GetChangePageCountHX(&pages, 0, &latest, 100, 0, nullptr),
            S_OK);
}

TEST_P(SessionTest, InstancesSignInIndependentlyAndShareTheStore) {
  MgrPtr first = SignedIn();
  MgrPtr second = NewMgr();
  Init(*second);
  bool exists = false;
  // Asked while the first instance is already signed in, which shows that its session does not
  // carry over to the second.
  EXPECT_EQ(second->QueryCloudFileExist(L"/x", &exists, nullptr, nullptr),
            kNotSignedIn);
  ASSERT_EQ(CreateFolder(*first, L"/shared", {}), S_OK);
  int code = -1;
  ASSERT_EQ(second->Authorize(kAccessTokenW, &code), S_OK);
  EXPECT_EQ(second->QueryCloudFolderExist(L"/shared", &exists, nullptr), S_OK);
  EXPECT_TRUE(exists);
}

TEST_P(SessionTest, RevokedTokensNoLongerSignIn) {
  // Revoked before the manager exists, so this covers new sign-ins only and says nothing about a
  // session that is already open.
  backend_->RevokeAccessTokens();
  MgrPtr mgr = NewMgr();
  Init(*mgr);
  int code = -1;
  EXPECT_EQ(mgr->Authorize(kAccessTokenW, &code), kNotSignedIn);
}

TEST_P(SessionTest, AccountStorageAndLinksComeFromTheSettings) {
  MgrPtr mgr = SignedIn();
  CloudAccountInfo info{};
  int server = -1;
  ASSERT_EQ(mgr->GetAccountInfo(&info, &server), S_OK);
  EXPECT_EQ(server, 0);
  EXPECT_STREQ(info.wszEmail, L"user@example.org");
  EXPECT_EQ(info.dwUserExpirationTime, 2000000000u);
  EXPECT_GT(info.dwServerTime, 1600000000u);
  // Both outputs are optional; the call still succeeds with nowhere to write.
  EXPECT_EQ(mgr->GetAccountInfo(nullptr, nullptr), S_OK);

  RecordingSink sink;
  const std::string data = Pattern(1000);
  WriteFile(local_ / "f.bin", data);
  ASSERT_EQ(Upload(*mgr, sink, {{L"/f.bin", LocalW("f.bin")}}).first, S_OK);
  double available = 0, total = 0;
  int reserved = -1;
  ASSERT_EQ(mgr->GetStorageInfo(&available, &total, &reserved), S_OK);
  EXPECT_EQ(total, static_cast<double>(quota_));
  // The 1000 uploaded bytes are charged in full: 67108864 - 1000 = 67107864.
  EXPECT_EQ(available, static_cast<double>(quota_ - 1000));
  EXPECT_EQ(mgr->GetStorageInfo(nullptr, nullptr, nullptr), S_OK);

  const int length = mgr->GetInfoURLLength(ICloudMgr::INFO_URL_HOWTO);
  // Lengths include the terminator: the link has 25 characters, so 26 is expected.
  ASSERT_EQ(length,
            static_cast<int>(std::wcslen(L"https://example.org/howto")) + 1);
  std::wstring link(static_cast<std::size_t>(length), L'?');
  EXPECT_EQ(mgr->GetInfoURL(ICloudMgr::INFO_URL_HOWTO, link.data(), length),
            S_OK);
  EXPECT_STREQ(link.c_str(), L"https://example.org/howto");
  // The store was given no link of this type, which is reported as 0 and not as the 1 of an empty
  // text.
  EXPECT_EQ(mgr->GetInfoURLLength(ICloudMgr::INFO_URL_TERMS), 0);
  wchar_t small[4];
  // A buffer that is too small makes the call fail, yet it is still filled with what fits: three
  // characters and the terminator.
  EXPECT_NE(mgr->GetInfoURL(ICloudMgr::INFO_URL_HOWTO, small, 4), S_OK);
  EXPECT_STREQ(small, L"htt");
}

TEST_P(SessionTest, EveryLibraryCodeHasAnErrorText) {
  MgrPtr mgr = NewMgr();
  for (unsigned code :
       {0x80040301u, 0x80040302u, 0x80040303u, 0x80040305u, 0x80040306u,
        0x80040307u, 0x80040310u, 0x80040313u, 0x80040314u, 0x80040315u,
        0x80040316u, 0x80040317u, 0x80040318u, 0x80004003u}) {
    const auto hr = static_cast<HRESULT>(code);
    const int length = mgr->GetErrorTextLength(hr);
    ASSERT_GT(length, 1) << std::hex << code;
    // The '?' filling exposes a missing terminator: wcslen would then count length characters
    // instead of length - 1.
    std::wstring text(static_cast<std::size_t>(length), L'?');
    EXPECT_EQ(mgr->GetErrorText(hr, text.data(), length), S_OK);
    EXPECT_EQ(std::wcslen(text.c_str()), static_cast<std::size_t>(length - 1));
  }
  // A code outside the list above has no text, so its length is 0.
  EXPECT_EQ(mgr->GetErrorTextLength(static_cast<HRESULT>(0x80040308u)), 0);
}

TEST_P(SessionTest, NullArgumentsAreRefusedWithoutACrash) {
  // Signed in first, so that a refusal for the null argument cannot be mistaken for kNotSignedIn.
  MgrPtr mgr = SignedIn();
  EXPECT_EQ(mgr->CreateFolder(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(mgr->UpdateFolderMeta(1, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(mgr->DeleteCloudItem(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(mgr->QueryCloudFileExist(nullptr, nullptr, nullptr, nullptr),
            E_POINTER);
  EXPECT_EQ(mgr->CopyCloudFolder(nullptr, L"/b", 0, nullptr), E_POINTER);
  EXPECT_EQ(mgr->UploadFolderFile(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(mgr->DownloadFiles(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(mgr->DownloadFilesHX(nullptr, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(mgr->GetChangePage(nullptr, 1, 10, nullptr, 0, -1, nullptr),
            E_POINTER);
  EXPECT_EQ(mgr->GetChangePageHX(nullptr, 0, 1, 10, nullptr, 0, nullptr),
            E_POINTER);
  EXPECT_EQ(mgr->ReleaseProgressProxy(nullptr), E_POINTER);
  // This call returns a handle and not an HRESULT, so refusal shows as a null handle.
  EXPECT_EQ(mgr->CreateProgressProxy(nullptr), nullptr);
  EXPECT_EQ(mgr->ReleaseItemList(nullptr), E_POINTER);
  EXPECT_EQ(mgr->ReleaseStringList(nullptr), E_POINTER);
  EXPECT_EQ(mgr->GetErrorText(S_OK, nullptr, 10), E_POINTER);
  EXPECT_EQ(mgr->GetLastServerCode(nullptr), E_POINTER);
  EXPECT_EQ(cloudmgr::DeleteCloudMgr(nullptr), E_POINTER);

  // An item list with a transfer proxy that is not one of the library's.
  RecordingSink sink;
  ICloudItemList *items = mgr->CreateItemList();
  UINT tid = 0;
  int bogus = 0;
  EXPECT_EQ(mgr->UploadFolderFile(items, &bogus, &tid), E_POINTER);
  // No transfer was started, so no thread id was stored.
  EXPECT_EQ(tid, 0u);
  // The refused upload did not take the list over; the caller still has to release it, exactly
  // once.
  EXPECT_EQ(mgr->ReleaseItemList(items), S_OK);
  EXPECT_EQ(mgr->ReleaseItemList(items), E_POINTER);  // already freed
}

STORE_TEST_SUITE(SessionTest);

}  // namespace
}  // namespace storetest
