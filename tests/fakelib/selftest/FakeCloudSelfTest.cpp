// Drives the fake cloud library the way the module and the tests do: through
// dlopen, its exports, its ICloudMgr objects and its control API, with a sink
// of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloudlib/CloudResults.h"
#include "cloudlib/ICloudMgr.h"

namespace {

using json = nlohmann::json;

using namespace cloudresult;

// An HRESULT in the hexadecimal form a script may give it ("0x...").
std::string HexText(HRESULT hr) {
  // Ten characters and the terminator fit in 16. The cast to unsigned makes a failure print as
  // eight digits: -2147467259 gives 0x80004005.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// The exports of one loaded variant of the fake.
struct Fake {
  // The handle is not closed by any code here, so the function pointers below stay valid for the
  // whole run.
  void *handle = nullptr;
  PFN_CreateOVCloudMgr create = nullptr;
  PFN_ReleaseOVCloudMgr release = nullptr;
  void (*reset)() = nullptr;
  int (*script)(const char *) = nullptr;
  const char *(*journal)() = nullptr;
  unsigned (*start_thread)(int, const char *) = nullptr;
  int (*wait_idle)(int) = nullptr;
  void (*signal)(const char *) = nullptr;
  int (*wait_signal)(const char *, int) = nullptr;
  const char *(*state)() = nullptr;

  // dlsym answers null for a name the library does not export, and the pointer is then null too.
  // The variants test relies on that.
  template <class F>
  void Get(F &f, const char *name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
  }

  // Loaded once and shared by every test of the fixture, so state would carry over without the
  // reset in SetUp.
  static Fake &Main() {
    static Fake f = Load(FAKECLOUD_LIB);
    return f;
  }

  static Fake Load(const char *path) {
    Fake f;
    // RTLD_LOCAL keeps the equal export names of the variants apart. RTLD_NOW makes an unresolved
    // symbol fail here, not at a later call.
    f.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // A failed load returns with every pointer null; the callers test the handle.
    if (f.handle == nullptr) return f;
    f.Get(f.create, "CreateOVCloudMgr");
    f.Get(f.release, "ReleaseOVCloudMgr");
    f.Get(f.reset, "FakeCloud_Reset");
    f.Get(f.script, "FakeCloud_Script");
    f.Get(f.journal, "FakeCloud_Journal");
    f.Get(f.start_thread, "FakeCloud_StartThread");
    f.Get(f.wait_idle, "FakeCloud_WaitIdle");
    f.Get(f.signal, "FakeCloud_Signal");
    f.Get(f.wait_signal, "FakeCloud_WaitSignal");
    f.Get(f.state, "FakeCloud_State");
    return f;
  }

  // Each call fetches and parses the journal anew, so the result is a snapshot that later calls do
  // not change.
  json Journal() const { return json::parse(journal()); }
  // Copies the entries of one operation in journal order, so [0] is the first such call.
  json Calls(const std::string &op) const {
    json out = json::array();
    for (const auto &e : Journal()) {
      if (e["op"] == op) out.push_back(e);
    }
    return out;
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but its body goes on.
  void Script(const json &j) const { ASSERT_EQ(script(j.dump().c_str()), 0); }
};

// A sink that records what it is told; its answers and a hook are settable.
class TestSink final : public BackgroundUploadProgress {
 public:
  // A copy is returned because transfer threads may still be adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.size();
  }

  // Atomic, because the test sets the answers while a transfer thread asks for them.
  std::atomic<bool> cancel{false};
  std::atomic<bool> retry{false};
  // Called (outside the sink's lock) at each completion with thread id.
  std::function<void(HRESULT, UINT)> on_complete;
  // Called (outside the sink's lock) after every call, with its record.
  std::function<void(const std::string &)> on_call;

  void OnResolvingName(LPCTSTR) override { Add("OnResolvingName"); }
  void OnNameResolved(LPCTSTR) override { Add("OnNameResolved"); }
  void OnConnectingToServer(LPCTSTR) override { Add("OnConnectingToServer"); }
  void OnConnectedToServer(LPCTSTR) override { Add("OnConnectedToServer"); }
  void OnSendingRequest() override { Add("OnSendingRequest"); }
  void OnRequestSent(DWORD n) override {
    Add("OnRequestSent " + std::to_string(n));
  }
  void OnReceivingResponse() override { Add("OnReceivingResponse"); }
  void OnResponseReceived(DWORD n) override {
    Add("OnResponseReceived " + std::to_string(n));
  }
  void OnClosingConnection() override { Add("OnClosingConnection"); }
  void OnConnectionClosed() override { Add("OnConnectionClosed"); }
  void OnFileBegin(LPCTSTR p) override { Add("OnFileBegin " + Narrow(p)); }
  // Of the numbers only the first and the fourth are kept, the bytes sent of the file and of the
  // whole: 1 to 7 are recorded as "1 4".
  void OnFileProgress(LPCTSTR p, DWORD a, DWORD, DWORD, DWORD b, DWORD, DWORD,
                      DWORD) override {
    Add("OnFileProgress32 " + Narrow(p) + " " + std::to_string(a) + " " +
        std::to_string(b));
  }
  void OnFileComplete(LPCTSTR p, HRESULT hr) override {
    Add("OnFileComplete " + Narrow(p) + " " + std::to_string(hr));
  }
  // Always refuses; the `cancel` flag acts only through the overload with a thread id.
  bool CheckCancel() override {
    Add("CheckCancel0");
    return false;
  }
  void OnExtensionURLHandle(LPCTSTR e, LPCTSTR u) override {
    Add("OnExtensionURLHandle " + Narrow(e) + " " + Narrow(u));
  }
  void OnBackgroundUploadBegin() override { Add("OnBackgroundUploadBegin"); }
  void OnBackgroundUploadComplete(HRESULT hr, UINT tid) override {
    Add("OnBackgroundUploadComplete " + std::to_string(hr) + " " +
        std::to_string(tid));
    // Runs after the call has been recorded and after on_call. Hooks are read without a lock, so
    // they must be set before a transfer starts.
    if (on_complete) on_complete(hr, tid);
  }
  // The added 1 in the record tells this overload from the one with a thread id.
  void OnBackgroundUploadComplete(HRESULT hr) override {
    Add("OnBackgroundUploadComplete1 " + std::to_string(hr));
  }
  bool CheckCancel(UINT tid) override {
    Add("CheckCancel " + std::to_string(tid));
    return cancel.load();
  }
  bool CheckRetry(UINT tid, LPCTSTR p) override {
    Add("CheckRetry " + std::to_string(tid) + " " + Narrow(p));
    return retry.load();
  }
  // The same choice of fields as the 32-bit overload; the name in the record shows which of the
  // two was reached.
  void OnFileProgress(LPCTSTR p, __int64 a, __int64, DWORD, __int64 b, __int64,
                      DWORD, DWORD) override {
    Add("OnFileProgress64 " + Narrow(p) + " " + std::to_string(a) + " " +
        std::to_string(b));
  }

 private:
  // A null text becomes empty. Each character is cut to one byte, which suits the ASCII paths used
  // here.
  static std::string Narrow(LPCTSTR p) {
    std::string s;
    for (; p && *p; ++p) s += static_cast<char>(*p);
    return s;
  }
  // The lock is dropped before the hook runs, because a hook may release the proxy or read this
  // sink, and the mutex cannot be taken twice by one thread.
  void Add(std::string s) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      calls_.push_back(s);
    }
    if (on_call) on_call(s);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives each test a freshly reset fake and releases the instances it made. A sink local to a test
// body is destroyed before TearDown runs, so each test must stop or wait for its transfers itself.
class FakeCloudTest : public ::testing::Test {
 protected:
  // Resets before the test as well as after it, so numbering starts afresh whatever ran earlier in
  // the process.
  void SetUp() override {
    ASSERT_NE(fake.handle, nullptr) << dlerror();
    ASSERT_NE(fake.create, nullptr);
    fake.reset();
  }
  void TearDown() override {
    for (ICloudMgr *m : made_) fake.release(m);
    fake.reset();
  }
  // A null from a scripted failure is passed on but not kept, so TearDown releases only real
  // instances.
  ICloudMgr *Make() {
    ICloudMgr *m = fake.create();
    if (m != nullptr) made_.push_back(m);
    return m;
  }
  // Takes the instance off the list first, so TearDown does not release it again. `m` must come
  // from Make: erasing the end iterator is undefined.
  void Drop(ICloudMgr *m) {
    made_.erase(std::find(made_.begin(), made_.end(), m));
    fake.release(m);
  }

  Fake &fake = Fake::Main();
  std::vector<ICloudMgr *> made_;
};

TEST_F(FakeCloudTest, FactoryNumbersCallsAndFailsScriptedCalls) {
  // The first factory call is to fail. The second still gets number 2, which shows that failed
  // calls are counted.
  fake.Script({{"factory_fail", {1}}});
  EXPECT_EQ(Make(), nullptr);
  ICloudMgr *second = Make();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fake.release(nullptr), E_POINTER);

  const json j = fake.Journal();
  // Two creations and the release of null: refused calls are journaled as well.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["op"], "CreateOVCloudMgr");
  // A creation that fails belongs to no instance and is recorded under 0.
  EXPECT_EQ(j[0]["inst"], 0);
  EXPECT_TRUE(j[0]["result"].is_null());
  EXPECT_EQ(j[1]["result"]["inst"], 2);
  EXPECT_EQ(j[2]["op"], "ReleaseOVCloudMgr");
  EXPECT_TRUE(j[2]["args"]["inst"].is_null());
  EXPECT_TRUE(j[0]["gil"].is_null());  // no interpreter in this process
  EXPECT_EQ(j[0]["thread"], "other");
  EXPECT_EQ(j[0]["seq"], 1);

  second->GetInitStatus();
  EXPECT_EQ(fake.Calls("GetInitStatus")[0]["inst"], 2);
}

TEST_F(FakeCloudTest, ScriptsResultsPerCallAndInstanceWithOutValues) {
  ICloudMgr *a = Make();
  ICloudMgr *b = Make();
  // A list gives one result per call, and its last element then repeats. The key "Authorize@2"
  // applies to the second instance, which therefore does not use up elements of the general list.
  fake.Script({{"results",
                {{"Authorize", json::array({{{"hr", HexText(kNotSignedIn)},
                                             {"out", {{"error_code", 5}}}},
                                            {{"hr", 0}}})},
                 {"Authorize@2",
                  {{"hr", kServerFailed}, {"out", {{"error_code", 9}}}}}}}});
  // Preset to a value the script does not use, so an out value that was left alone can be told
  // from one that was written.
  int code = -1;
  EXPECT_EQ(a->Authorize(L"tok", &code), kNotSignedIn);
  EXPECT_EQ(code, 5);
  code = -1;
  EXPECT_EQ(a->Authorize(L"tok", &code), 0);
  EXPECT_EQ(code, -1);                           // not scripted: left as preset
  EXPECT_EQ(a->Authorize(nullptr, nullptr), 0);  // last element repeats
  EXPECT_EQ(b->Authorize(L"x", &code), kServerFailed);
  EXPECT_EQ(code, 9);

  const json calls = fake.Calls("Authorize");
  ASSERT_EQ(calls.size(), 4u);
  // The arguments are journaled as they were on entry: error_code is -1 here although the call
  // wrote 5, which appears under "out".
  EXPECT_EQ(calls[0]["args"], json({{"token", "tok"}, {"error_code", -1}}));
  EXPECT_EQ(calls[0]["out"]["error_code"], 5);
  EXPECT_EQ(calls[0]["result"], kNotSignedIn);
  EXPECT_TRUE(calls[2]["args"]["token"].is_null());
  EXPECT_TRUE(calls[2]["args"]["error_code"].is_null());
  EXPECT_EQ(calls[3]["inst"], 2);

  // Account and storage records, transfer and page counts.
  fake.Script(
      {{"results",
        {{"GetAccountInfo",
          {{"out",
            {{"email", "a@b.c"},
             {"expiration", 100},
             {"server_time", 99},
             {"server_code", 7}}}}},
         {"GetStorageInfo", {{"out", {{"available", 1.0}, {"total", 2.0}}}}},
         {"QueryCloudFileExist",
          {{"out", {{"exists", true}, {"size", 5000000000LL}}}}},
         {"GetChangePageCountHX",
          {{"out", {{"page_count", 3}, {"latest", 9}}}}}}}});
  // Value-initialised, which the journal confirms below as "info_zeroed".
  CloudAccountInfo info{};
  int sc = -1;
  EXPECT_EQ(a->GetAccountInfo(&info, &sc), 0);
  EXPECT_EQ(std::wstring(info.wszEmail), L"a@b.c");
  EXPECT_EQ(info.dwUserExpirationTime, 100u);
  EXPECT_EQ(info.dwServerTime, 99u);
  EXPECT_EQ(sc, 7);
  EXPECT_EQ(fake.Calls("GetAccountInfo")[0]["args"]["info_zeroed"], true);
  double avail = 0, total = 0;
  int reserved = 0;
  a->GetStorageInfo(&avail, &total, &reserved);
  EXPECT_EQ(avail, 1.0);
  EXPECT_EQ(total, 2.0);
  bool exists = false;
  __int64 size = -1;
  a->QueryCloudFileExist(L"/f", &exists, &size, &sc);
  EXPECT_TRUE(exists);
  // More than 32 bits can hold, so a size cut on the way would show.
  EXPECT_EQ(size, 5000000000LL);
  int pages = 0;
  LONG latest = 0;
  a->GetChangePageCountHX(&pages, 4, &latest, 100, 0, &sc);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(latest, 9);
}

TEST_F(FakeCloudTest, RefusesMalformedScripts) {
  // In turn: text that does not parse, a list at the top, an unknown key, a result that is a
  // number, an HRESULT beyond 32 bits, and a null pointer.
  EXPECT_EQ(fake.script("{not json"), -1);
  EXPECT_EQ(fake.script("[]"), -1);
  EXPECT_EQ(fake.script(R"({"reslts": {}})"), -1);
  EXPECT_EQ(fake.script(R"({"results": {"X": 3}})"), -1);
  EXPECT_EQ(fake.script(R"({"results": {"X": {"hr": 99999999999}}})"), -1);
  EXPECT_EQ(fake.script(nullptr), -1);
  EXPECT_EQ(fake.script(R"({"results": {"DownloadFiles":
                           [{}, {"transfer": [["begin"], ["bogus"]]}]}})"),
            -1);
  EXPECT_EQ(fake.script(R"({"results": {"DownloadFiles":
                           {"transfer": {"evnts": []}}}})"),
            -1);
  // A refused script changes nothing.
  EXPECT_EQ(fake.script(R"({"results": {"GetInitStatus": {"hr": 5}},
                           "factory_fail": "1"})"),
            -1);
  ICloudMgr *a = Make();
  // The refused script held a valid result of 5 for this call; 0 shows that it was not applied in
  // part.
  EXPECT_EQ(a->GetInitStatus(), 0);
}

TEST_F(FakeCloudTest, RecordsItemListsByContentAndFreesWhatTheyHold) {
  ICloudMgr *a = Make();
  ICloudMgr *b = Make();
  // Builds every kind of nesting: an item with two plain lists and two sets, each set holding one
  // more list.
  ICloudStringList *keys = a->CreateStringList();
  ICloudStringList *values = a->CreateStringList();
  keys->Add(L"a");
  keys->Add(L"TYPE");
  // A null entry is to stay null, not become an empty text.
  values->Add(nullptr);
  values->Add(L"Preset");
  ICloudStringListSet *named = a->CreateStringListSet();
  ICloudStringListSet *vals = a->CreateStringListSet();
  ICloudStringList *hxKeys = a->CreateStringList();
  ICloudStringList *hxVals = a->CreateStringList();
  hxKeys->SetName(L"hx");
  hxKeys->Add(L"k");
  hxVals->Add(L"v\u00e9");
  named->Add(hxKeys);
  vals->Add(hxVals);
  ICloudItemList *items = a->CreateItemList();
  items->AddItem(L"/cloud/p", nullptr, L"Template", keys, values, named, vals);
  // A second item of the other kind, with a size above 32 bits.
  items->AddSizedItem(L"src", L"dst", 5000000000LL);
  EXPECT_EQ(items->GetCount(), 2u);
  EXPECT_EQ(keys->GetCount(), 2u);
  EXPECT_EQ(std::wstring(hxKeys->GetName()), L"hx");
  EXPECT_EQ(values->GetAt(0), nullptr);
  int err = -1;
  // The call serves to get the list journaled; the checks below read its contents from the
  // arguments.
  a->CreateFolder(items, &err);

  const json folder = fake.Calls("CreateFolder")[0]["args"];
  // The value `err` had before the call.
  EXPECT_EQ(folder["server_code"], -1);
  const json &item = folder["list"]["items"][0];
  EXPECT_EQ(item["kind"], "item");
  EXPECT_EQ(item["cloud"], "/cloud/p");
  EXPECT_TRUE(item["local"].is_null());
  EXPECT_EQ(item["media"], "Template");
  EXPECT_EQ(item["keys"]["entries"], json({"a", "TYPE"}));
  EXPECT_TRUE(item["keys"]["name"].is_null());
  EXPECT_EQ(item["values"]["entries"], json({nullptr, "Preset"}));
  EXPECT_EQ(item["named_keys"][0]["name"], "hx");
  EXPECT_EQ(item["named_keys"][0]["entries"], json({"k"}));
  EXPECT_TRUE(item["value_lists"][0]["name"].is_null());
  EXPECT_EQ(item["value_lists"][0]["entries"], json({"v\u00e9"}));
  EXPECT_EQ(folder["list"]["items"][1], json({{"kind", "sized"},
                                              {"src", "src"},
                                              {"dst", "dst"},
                                              {"size", 5000000000LL}}));
  EXPECT_EQ(fake.Calls("StringList.SetName").size(), 1u);
  // A list carries the same number where it is created and where it is used, so journal entries
  // can be matched.
  EXPECT_EQ(fake.Calls("CreateItemList")[0]["result"]["list"],
            folder["list"]["list"]);

  // Releasing the item list frees the lists and sets it holds.
  ICloudStringList *abandoned = a->CreateStringList();
  (void)abandoned;
  // The item list, four plain lists, two sets and the abandoned list.
  EXPECT_EQ(json::parse(fake.state())["instances"][0]["objects"], 8);
  EXPECT_EQ(a->ReleaseItemList(items), 0);
  // The four lists and two sets the item holds; neither the item list itself nor the abandoned
  // list is counted.
  EXPECT_EQ(fake.Calls("ReleaseItemList")[0]["freed"].size(), 6u);
  EXPECT_EQ(a->ReleaseItemList(items), E_POINTER);  // already gone

  // A list handed to another instance is marked.
  ICloudItemList *foreign = a->CreateItemList();
  b->DownloadFiles(foreign, nullptr, nullptr);
  EXPECT_EQ(fake.Calls("DownloadFiles")[0]["args"]["list"]["foreign_inst"], 1);
  // Only the instance that made a list may release it.
  EXPECT_EQ(b->ReleaseItemList(foreign), kInvalidArg);
}

TEST_F(FakeCloudTest, FillsChangeListsFromTheScript) {
  ICloudMgr *a = Make();
  fake.Script(
      {{"results",
        {{"GetChangePage",
          {{"page",
            {{"entries",
              {{{"text", "t0"},
                {"meta", {{"k", "v"}, {"name", "n"}}},
                {"a", 1},
                {"b", 2},
                {"c", 3},
                {"v64", 5000000000LL}},
               {{"no_keys", true}},
               {{"meta", {{"k", "v"}}},
                {"meta_count", 4},
                {"text_len", 0},
                {"key_len", {{"k", 0}}},
                {"value_len", {{"k", -1}}}},
               {{"no_entry", true}}}}}}}},
         {"GetChangePageHX",
          {{"hr", HexText(kNotFound)}, {"page", {{"empty", true}}}}}}}});
  // The four scripted entries are a full one, one without keys, one whose lengths are forced to
  // differ from its contents, and one whose entry is null.
  ICloudChangeList *changes = a->CreateChangeList();
  ICloudItemList *filter = a->CreateItemList();
  filter->AddItem(L"AP", L"x", nullptr, nullptr, nullptr, nullptr, nullptr);
  int sc = -1;
  EXPECT_EQ(a->GetChangePage(changes, 1, 100, filter, 0, -1, &sc), 0);
  // The null entry counts as well: the count is the number of scripted entries.
  ASSERT_EQ(changes->GetCount(), 4u);
  EXPECT_FALSE(changes->IsEmpty());

  ICloudKeyList *keys = changes->GetMetaKeys(0);
  ICloudChangeEntry *e = changes->GetChange(0);
  ASSERT_NE(keys, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(keys->GetCount(), 2u);
  EXPECT_EQ(e->GetMetaCount(), 2u);
  // Lengths include the terminator: "name" gives 5, "n" gives 2 and "t0" gives 3. The same number
  // is then passed as the buffer size.
  ASSERT_EQ(keys->GetKeyLength(1), 5);
  wchar_t buf[8];
  keys->GetKey(1, buf, 5);
  EXPECT_EQ(std::wstring(buf), L"name");
  EXPECT_EQ(changes->GetMetaValueLength(0, L"name"), 2);
  changes->GetMetaValue(0, L"name", buf, 2);
  EXPECT_EQ(std::wstring(buf), L"n");
  ASSERT_EQ(e->GetTextLength(), 3);
  e->GetText(buf, 3);
  EXPECT_EQ(std::wstring(buf), L"t0");
  EXPECT_EQ(e->GetValueA(), 1);
  EXPECT_EQ(e->GetValueB(), 2);
  EXPECT_EQ(e->GetValueC(), 3);
  EXPECT_EQ(e->GetValue64(), 5000000000LL);
  // A text cut by a short buffer stays terminated.
  EXPECT_NE(e->GetText(buf, 2), S_OK);
  // With room for two characters, one is copied and the terminator takes the other.
  EXPECT_EQ(std::wstring(buf), L"t");

  // The key list and the entry are separate: here the keys are null and the entry is not.
  EXPECT_EQ(changes->GetMetaKeys(1), nullptr);
  EXPECT_NE(changes->GetChange(1), nullptr);
  // The scripted counts and lengths win over the contents: one key is given, yet the count is 4,
  // the key's length 0 and the value's length -1.
  EXPECT_EQ(changes->GetChange(2)->GetMetaCount(), 4u);
  EXPECT_EQ(changes->GetMetaKeys(2)->GetKeyLength(0), 0);
  EXPECT_EQ(changes->GetMetaValueLength(2, L"k"), -1);
  EXPECT_EQ(changes->GetChange(2)->GetTextLength(), 0);
  // The reverse case, a position that exists but gives a null entry.
  EXPECT_EQ(changes->GetChange(3), nullptr);

  const json page = fake.Calls("GetChangePage")[0]["args"];
  EXPECT_EQ(page["filter"]["items"][0]["cloud"], "AP");
  EXPECT_EQ(page["page_idx"], 1);
  EXPECT_EQ(page["reserved"], -1);

  // The page is applied although the call fails, and an empty page removes the four entries left
  // by the call before.
  EXPECT_EQ(a->GetChangePageHX(changes, 2, 1, 100, filter, 0, &sc), kNotFound);
  EXPECT_TRUE(changes->IsEmpty());
  EXPECT_EQ(changes->GetCount(), 0u);
  EXPECT_EQ(a->ReleaseChangeList(changes), 0);
}

TEST_F(FakeCloudTest, AnswersLinksAndErrorTexts) {
  ICloudMgr *a = Make();
  fake.Script(
      {{"urls", {{"2", "http://howto"}}},
       {"error_texts", {{HexText(kNotFound), "no such file"}}},
       {"results",
        {{"GetInfoURLLength@1", json::array({nullptr, {{"result", 1}}})}}}});
  using T = ICloudMgr::E_INFO_URL_TYPE;
  EXPECT_EQ(a->GetInfoURLLength(static_cast<T>(2)), 13);
  EXPECT_EQ(a->GetInfoURLLength(static_cast<T>(2)), 1);
  // The last scripted element applies to this call as well, whatever link is asked for.
  EXPECT_EQ(a->GetInfoURLLength(static_cast<T>(6)), 1);  // repeats
  wchar_t buf[32] = {L'x'};
  a->GetInfoURL(static_cast<T>(2), buf, 32);
  EXPECT_EQ(std::wstring(buf), L"http://howto");
  // The buffer still holds the link from the call before, so the empty text shows that it was
  // written to.
  a->GetInfoURL(static_cast<T>(7), buf, 32);  // no link: empty text
  EXPECT_EQ(std::wstring(buf), L"");

  const HRESULT missing = kNotFound;
  // "no such file" has 12 characters plus the terminator. A code without a text gives 0, not 1.
  EXPECT_EQ(a->GetErrorTextLength(missing), 13);
  EXPECT_EQ(a->GetErrorTextLength(E_FAIL), 0);
  // Room for four characters leaves three of the text and the terminator.
  a->GetErrorText(missing, buf, 4);
  EXPECT_EQ(std::wstring(buf), L"no ");
}

// The events of one transfer, in order, with the id the start gave.
TEST_F(FakeCloudTest, RunsAScriptedTransferAgainstTheSink) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  ASSERT_NE(proxy, nullptr);
  // Set before the transfer starts, so the single CheckRetry is answered with true.
  sink.retry = true;
  // Covers both progress overloads, values at and above the 32-bit limit, and events that leave
  // out the optional thread id.
  fake.Script({{"results",
                {{"UploadFolderFile",
                  {{"out", {{"thread_id", 812}}},
                   {"transfer",
                    {{"begin"},
                     {"file_begin", "a.txt"},
                     {"progress64", "a.txt", 1, 2, 3, 5000000000LL,
                      6000000000LL, 4294967295LL, 7},
                     {"progress32", "a.txt", 1, 2, 3, 4, 5, 6, 7},
                     {"check_cancel"},
                     {"check_retry", "a.txt"},
                     {"file_complete", "a.txt", "0x80004005"},
                     {"request_sent", 9},
                     {"complete", 0}}}}}}}});
  UINT tid = 0;
  EXPECT_EQ(a->UploadFolderFile(nullptr, proxy, &tid), 0);
  EXPECT_EQ(tid, 812u);
  // Returns once the transfer is done, so the sink's list is complete and no longer changes.
  ASSERT_EQ(fake.wait_idle(10000), 0);
  // The order is that of the script. 812 stands where the events gave no id, and 0x80004005
  // appears as the signed number -2147467259.
  EXPECT_EQ(sink.Calls(),
            std::vector<std::string>(
                {"OnBackgroundUploadBegin", "OnFileBegin a.txt",
                 "OnFileProgress64 a.txt 1 5000000000",
                 "OnFileProgress32 a.txt 1 4", "CheckCancel 812",
                 "CheckRetry 812 a.txt", "OnFileComplete a.txt -2147467259",
                 "OnRequestSent 9", "OnBackgroundUploadComplete 0 812"}));

  const json j = fake.Journal();
  std::vector<std::string> ops;
  for (const auto &e : j) ops.push_back(e["op"]);
  const auto start = std::find(ops.begin(), ops.end(), "UploadFolderFile");
  ASSERT_NE(start, ops.end());
  // A start call must be journaled before its transfer, so that a reader of the journal meets the
  // cause first.
  EXPECT_EQ(*(start + 1), "transfer.start");  // the call is recorded first
  const json retry = fake.Calls("sink.CheckRetry")[0];
  EXPECT_EQ(retry["answer"], true);
  EXPECT_EQ(retry["thread"], "fake");
  EXPECT_EQ(retry["args"]["thread_id"], 812);
  EXPECT_EQ(fake.Calls("sink.CheckCancel")[0]["answer"], false);
  // The largest DWORD must not turn into -1 in the journal.
  EXPECT_EQ(fake.Calls("sink.OnFileProgress64")[0]["args"]["seconds"],
            4294967295LL);
  // Null because the list ran to its end and was not stopped.
  EXPECT_EQ(fake.Calls("transfer.end")[0]["args"]["stopped"], nullptr);
  EXPECT_EQ(a->ReleaseProgressProxy(proxy), 0);
}

TEST_F(FakeCloudTest, FreshThreadIdsAndNoThreadWithoutTransferOrOnFailure) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  fake.Script(
      {{"results",
        {{"DownloadFilesHX", json::array({nullptr,
                                          {{"hr", HexText(kNotFound)}},
                                          {{"hr", HexText(kNotFound)},
                                           {"out", {{"thread_id", 4}}}}})}}}});
  // No result here has a "transfer", so the ids can be checked without a thread calling the sink.
  UINT t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0;
  a->DownloadFiles(nullptr, proxy, &t1);
  a->DownloadFilesHX(nullptr, proxy, &t2);
  a->DownloadFilesHX(nullptr, proxy, &t3);
  a->DownloadFilesHX(nullptr, proxy, &t4);
  a->UploadMediaFiles(nullptr, proxy, &t5);
  EXPECT_NE(t1, 0u);
  // Ids are shared between the different start calls: this one follows that of DownloadFiles.
  EXPECT_EQ(t2, t1 + 1);
  EXPECT_EQ(t3, 0u);  // failed start: left alone
  EXPECT_EQ(t4, 4u);  // unless the script writes one
  // The two failed starts in between used up no id.
  EXPECT_EQ(t5, t2 + 1);
  EXPECT_EQ(fake.Calls("transfer.start").size(), 0u);
  EXPECT_EQ(sink.Count(), 0u);
}

TEST_F(FakeCloudTest, WaitCancelPollsUntilTheSinkAnswersTrue) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  // json::array is needed because every event is a pair that begins with a string; plain braces
  // would make an object of them.
  fake.Script({{"results",
                {{"DownloadFiles",
                  {{"transfer", json::array({{"signal", "waiting"},
                                             {"wait_cancel", 20000},
                                             {"complete", 0}})}}}}}});
  UINT tid = 0;
  a->DownloadFiles(nullptr, proxy, &tid);
  // Makes sure that the transfer is running before the answer changes.
  ASSERT_EQ(fake.wait_signal("waiting", 10000), 0);
  sink.cancel = true;
  ASSERT_EQ(fake.wait_idle(10000), 0);
  const auto calls = sink.Calls();
  // The completion carries the cancel code and not the 0 of the last event, which is not reached
  // once the sink has answered true.
  EXPECT_EQ(calls.back(), "OnBackgroundUploadComplete " +
                              std::to_string(kCancelled) + " " +
                              std::to_string(tid));
  const json cc = fake.Calls("sink.CheckCancel");
  ASSERT_EQ(cc.size(), 1u);  // one entry for all polls
  EXPECT_EQ(cc[0]["answer"], true);
  EXPECT_GE(cc[0]["args"]["polls"], 1);
  // wait_cancel delivers the completion itself and ends the list, so no second one may follow.
  EXPECT_EQ(fake.Calls("sink.OnBackgroundUploadComplete").size(), 1u);
  a->ReleaseProgressProxy(proxy);
}

TEST_F(FakeCloudTest, ReleasingTheProxyStopsItsTransfersBeforeReturning) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  // Runs until it is stopped: a negative count has no end. The signal tells the test that a
  // transfer has begun.
  const json endless = {
      {"signal", "running"},
      {"repeat", -1, {{"progress64", "f", 1, 2, 3, 4, 5, 6, 7}}}};
  // The first start gets a transfer that ends silently on release, the second one that asks for a
  // completion.
  fake.Script({{"results",
                {{"UploadFolderFile",
                  json::array({{{"transfer", endless}},
                               {{"transfer",
                                 {{"events", endless},
                                  {"on_release", "complete"}}}}})}}}});
  UINT t1 = 0, t2 = 0;
  a->UploadFolderFile(nullptr, proxy, &t1);
  a->UploadFolderFile(nullptr, proxy, &t2);
  ASSERT_EQ(fake.wait_signal("running", 10000), 0);
  EXPECT_EQ(a->ReleaseProgressProxy(proxy), 0);
  // Taken right after the release returns; the pause below gives a transfer still running time to
  // add a call and be noticed.
  const std::size_t at_return = sink.Count();
  EXPECT_EQ(json::parse(fake.state())["transfers"].size(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sink.Count(), at_return);
  // Only the transfer that asked for it completes as cancelled on release.
  const json done = fake.Calls("sink.OnBackgroundUploadComplete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["args"]["thread_id"], t2);
  EXPECT_EQ(done[0]["args"]["hr"], kCancelled);
  for (const auto &e : fake.Calls("transfer.end")) {
    EXPECT_EQ(e["args"]["stopped"], "release");
  }
  // The proxy is gone, so its handle is no longer accepted.
  EXPECT_EQ(a->ReleaseProgressProxy(proxy), E_POINTER);
}

TEST_F(FakeCloudTest, ReleasingTheInstanceStopsItsTransfers) {
  ICloudMgr *a = Make();
  ICloudMgr *b = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  fake.Script(
      {{"results",
        {{"DownloadFiles",
          {{"transfer", {{"repeat", -1, json::array({{"sleep", 1}})}}}}}}}});
  UINT tid = 0;
  // The starter and the owner of the proxy differ, so the stop below can only come from the
  // instance that started the transfer.
  b->DownloadFiles(nullptr, proxy, &tid);  // the first instance's proxy
  Drop(b);
  // The proxy's owner is still alive here, yet the transfer has ended and been dropped.
  EXPECT_EQ(json::parse(fake.state())["transfers"].size(), 0u);
  a->ReleaseProgressProxy(proxy);
  const json rel = fake.Calls("ReleaseOVCloudMgr");
  EXPECT_EQ(rel[0]["args"]["inst"], 2);
  EXPECT_EQ(rel[0]["result"], 0);
}

TEST_F(FakeCloudTest, ScriptedThrowFromReleaseProgressProxyAfterReleasing) {
  ICloudMgr *a = Make();
  TestSink sink;
  fake.Script({{"results", {{"ReleaseProgressProxy", {{"throw", true}}}}}});
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  // The exception comes after the work is done: the proxy is no longer listed, and the entry is
  // journaled with its "throw" mark.
  EXPECT_THROW(a->ReleaseProgressProxy(proxy), std::exception);
  EXPECT_EQ(json::parse(fake.state())["proxies"].size(), 0u);
  EXPECT_EQ(fake.Calls("ReleaseProgressProxy")[0]["throw"], true);
}

TEST_F(FakeCloudTest, ProxyNullAndStartThread) {
  fake.Script({{"proxy_null", {2}}});
  ICloudMgr *a = Make();
  ICloudMgr *b = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY pa = a->CreateProgressProxy(&sink);
  EXPECT_NE(pa, nullptr);
  // The scripted null, which also leaves instance 2 without a proxy for the next check.
  EXPECT_EQ(b->CreateProgressProxy(&sink), nullptr);

  EXPECT_EQ(fake.start_thread(2, R"([["begin"]])"), 0u);  // no proxy
  EXPECT_EQ(fake.start_thread(9, R"([["begin"]])"), 0u);  // no instance
  EXPECT_EQ(fake.start_thread(1, "not json"), 0u);
  // The unknown name sits inside a repeat, so the check of the plan has to look into nested lists.
  EXPECT_EQ(fake.start_thread(1, R"([["repeat", 2, [["nope"]]]])"), 0u);
  // An id given in the plan is returned and passed to the sink unchanged, even the largest 32-bit
  // value.
  const unsigned tid =
      fake.start_thread(1, R"({"thread_id": 4294967295, "events":
                              [["check_retry", "p"], ["complete", 1]]})");
  EXPECT_EQ(tid, 4294967295u);
  const unsigned fresh = fake.start_thread(1, R"([["complete1", 3]])");
  EXPECT_NE(fresh, 0u);
  ASSERT_EQ(fake.wait_idle(10000), 0);
  const auto calls = sink.Calls();
  // Searched for rather than compared by position, since the two transfers run on threads of their
  // own in no fixed order.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "CheckRetry 4294967295 p"),
            calls.end());
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "OnBackgroundUploadComplete1 3"),
      calls.end());
  a->ReleaseProgressProxy(pa);
}

// A start call can be held until its transfer has reached a given event:
// the events before it have then reached the sink before the start returned.
TEST_F(FakeCloudTest, ReturnAfterEventHoldsTheStartCall) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  // Index 2 is the completion: the call returns when that event is about to run, so "begin" and
  // "file_begin" have reached the sink.
  fake.Script({{"results",
                {{"UploadMediaFiles",
                  {{"return_after_event", 2},
                   {"transfer",
                    {{"begin"}, {"file_begin", "a"}, {"complete", 0}}}}}}}});
  UINT tid = 0;
  a->UploadMediaFiles(nullptr, proxy, &tid);
  const auto at_return = sink.Calls();
  // At least two, because the completion may already have been made by the time the list is read.
  ASSERT_GE(at_return.size(), 2u);
  EXPECT_EQ(at_return[0], "OnBackgroundUploadBegin");
  EXPECT_EQ(at_return[1], "OnFileBegin a");
  ASSERT_EQ(fake.wait_idle(10000), 0);
  a->ReleaseProgressProxy(proxy);
}

// A sink that releases its own proxy from inside a sink call does not wait
// for itself; the transfer ends after that call.
TEST_F(FakeCloudTest, ReleaseFromInsideASinkCall) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  // Runs on the transfer's own thread, so the release cannot wait for that transfer to end.
  sink.on_complete = [&](HRESULT, UINT) { a->ReleaseProgressProxy(proxy); };
  fake.Script(
      {{"results",
        {{"UploadFolderFile", {{"transfer", {{"complete", 0}, {"begin"}}}}}}}});
  a->UploadFolderFile(nullptr, proxy, nullptr);
  // Still needed before the sink goes out of scope, because the release did not wait for this
  // thread.
  ASSERT_EQ(fake.wait_idle(10000), 0);
  const auto calls = sink.Calls();
  // The "begin" after the completion must not arrive.
  EXPECT_EQ(calls.size(), 1u);
}

// Once released from inside one of its own sink calls (the sink may be gone
// after that call), a transfer calls the sink no more: neither the completion
// of "on_release": "complete", nor that of a cancel or an answered
// wait_cancel.
TEST_F(FakeCloudTest, NoSinkCallAfterAReleaseFromInsideItsOwnSinkCall) {
  struct Case {
    const char *name;
    json events;
    const char *releasing_call;  // the sink call that makes the release
    bool cancel_first;           // CancelAllTransfers before the release
    bool whole_instance;         // ReleaseOVCloudMgr, not the proxy
  };
  // Covers the three ways to a completion after a stop: "on_release", an answered wait_cancel, and
  // a cancel.
  const std::vector<Case> cases = {
      {"proxy",
       {{"begin"}, {"file_begin", "a"}},
       "OnBackgroundUploadBegin",
       false,
       false},
      {"answered wait_cancel",
       {{"wait_cancel", 10000}, {"begin"}},
       "CheckCancel",
       false,
       false},
      {"cancelled, then the instance",
       {{"begin"}, {"begin"}},
       "OnBackgroundUploadBegin",
       true,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one library, so each starts from an empty journal and number 1.
    fake.reset();
    // Not made through Make, because one case releases the instance from the hook and TearDown
    // would release it again.
    ICloudMgr *a = fake.create();
    ASSERT_NE(a, nullptr);
    TestSink sink;
    // Lets the wait_cancel case get its answer at the first poll; the other cases do not ask.
    sink.cancel = true;
    HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
    std::atomic<bool> released{false};
    sink.on_call = [&](const std::string &call) {
      // rfind from position 0 tests for a prefix, since the record may go on with a thread id. The
      // exchange lets only the first matching call release.
      if (call.rfind(c.releasing_call, 0) != 0 || released.exchange(true)) {
        return;
      }
      // The cancel is kept when the release follows, so transfer.end reports "cancel" while the
      // release still forbids the completion.
      if (c.cancel_first) a->CancelAllTransfers();
      if (c.whole_instance) {
        fake.release(a);
      } else {
        a->ReleaseProgressProxy(proxy);
      }
    };
    fake.Script({{"results",
                  {{"UploadFolderFile",
                    {{"transfer",
                      {{"events", c.events}, {"on_release", "complete"}}}}}}}});
    a->UploadFolderFile(nullptr, proxy, nullptr);
    ASSERT_EQ(fake.wait_idle(10000), 0);
    // Just the call that made the release. Without the rule, each case would add a completion to
    // it.
    EXPECT_EQ(sink.Count(), 1u);
    const json ends = fake.Calls("transfer.end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["args"]["stopped"],
              c.cancel_first ? "cancel" : "release");
    EXPECT_EQ(json::parse(fake.state())["transfers"].size(), 0u);
    // In the whole-instance case the hook has already released it.
    if (!c.whole_instance) fake.release(a);
  }
}

// Finished transfer threads are joined by the starts, waits and releases
// that follow; many short transfers in a row all reach the sink.
TEST_F(FakeCloudTest, ManyShortTransfersInARow) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  constexpr std::size_t kCount = 200;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Each start also collects transfers that have finished, so threads do not pile up until the
    // final wait.
    ASSERT_NE(fake.start_thread(1, R"([["complete", 0]])"), 0u);
  }
  ASSERT_EQ(fake.wait_idle(10000), 0);
  // One completion per transfer, so none is lost while threads are being collected.
  EXPECT_EQ(sink.Count(), kCount);
  EXPECT_EQ(json::parse(fake.state())["transfers"].size(), 0u);
  a->ReleaseProgressProxy(proxy);
}

TEST_F(FakeCloudTest, ResetStopsTransfersAndClearsEverything) {
  ICloudMgr *a = Make();
  TestSink sink;
  HCLOUDPROGRESSPROXY proxy = a->CreateProgressProxy(&sink);
  // Without sink entries the endless polling does not fill the journal.
  fake.Script({{"journal_sink", false},
               {"results",
                {{"DownloadFiles",
                  {{"transfer", {{"repeat", -1, {{"check_cancel"}}}}}}}}}});
  a->DownloadFiles(nullptr, proxy, nullptr);
  // A timeout is reported as -1 and stops nothing, so the reset below meets a running transfer.
  EXPECT_EQ(fake.wait_idle(50), -1);  // still running
  fake.reset();
  // Checked right after the reset: a transfer that still ran would add its end to the emptied
  // journal.
  EXPECT_EQ(fake.Journal().size(), 0u);
  EXPECT_EQ(json::parse(fake.state())["transfers"].size(), 0u);
  // The factory count restarts too, so the next instance is number 1 again.
  EXPECT_EQ(json::parse(fake.state())["factory_calls"], 0);
  a->ReleaseProgressProxy(proxy);
}

// Needs no fixture, since it only looks at which symbols were found and makes no instance.
TEST(FakeCloudVariants, EachLacksOneExport) {
  Fake nocreate = Fake::Load(FAKECLOUD_LIB_NOCREATE);
  Fake norelease = Fake::Load(FAKECLOUD_LIB_NORELEASE);
  ASSERT_NE(nocreate.handle, nullptr);
  ASSERT_NE(norelease.handle, nullptr);
  EXPECT_EQ(nocreate.create, nullptr);
  EXPECT_NE(nocreate.release, nullptr);
  EXPECT_NE(norelease.create, nullptr);
  EXPECT_EQ(norelease.release, nullptr);
  // Shows that the control exports remain in a variant that lacks a factory export.
  EXPECT_NE(nocreate.journal, nullptr);
}

}  // namespace
