// cloudmgr-remote: the administrator's command for a remote cloud. A thin
// layer over cloudmgr::remote::Admin; see README.md ("Remote cloud").
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Settings.h"
#include "cloudmgr/local/Store.h"
#include "cloudmgr/remote/Admin.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace {

using cloudmgr::remote::Admin;

// Turns a command line into calls on an Admin object and prints the results as plain lines, most
// of them key=value. main catches what Run throws and maps it to an exit code; Run sorts the words
// into Args, settles the administrator's connection and picks the command by name. Bad input at
// any depth throws UsageError, which ends in this usage text. Copying a local store is the one
// longer job: it works through a temporary member and the ordinary remote backend, with Admin only
// creating and revoking that member.
constexpr char kUsage[] =
    "usage: cloudmgr-remote [--admin CONNINFO] [--ca-file FILE] COMMAND ...\n"
    "  migrate [--sql-dir DIR]\n"
    "  set-storage ENDPOINT REGION BUCKET [--create-bucket]\n"
    "      (the access key and the secret key are read from standard input,\n"
    "       one line each)\n"
    "  create-store --email E [--quota BYTES] [--expires EPOCH]\n"
    "  add-member ROLE --store ID [--read-only]\n"
    "  new-token ROLE\n"
    "  revoke ROLE\n"
    "  set-email ID E | set-quota ID BYTES | set-expires ID EPOCH|never\n"
    "  set-link ID TYPE TEXT            (TYPE 0-7; an empty TEXT removes it)\n"
    "  gc [--limit N]\n"
    "  verify ID\n"
    "  move-local ROOT --store ID --desktop-catalog CONNINFO\n"
    "The administrator's connection (a superuser) comes from --admin or\n"
    "CLOUDMGR_ADMIN_CATALOG, its password from PGPASSWORD or ~/.pgpass.\n";

// Not derived from std::exception, so main needs its own handler for it; the std::exception
// handler would not catch it.
struct UsageError {};

struct Args {
  // The command itself is at index 0, so a command's own arguments start at At(1).
  std::vector<std::string> positional;
  // Keys keep their leading dashes, as in "--store". An option given twice keeps its last value.
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;

  bool Flag(const std::string &name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
  std::string Need(const std::string &name) const {
    const auto it = options.find(name);
    if (it == options.end()) throw UsageError();
    return it->second;
  }
  std::string Get(const std::string &name, std::string fallback) const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
  std::string At(std::size_t i) const {
    if (i >= positional.size()) throw UsageError();
    return positional[i];
  }
};

// Digits are checked first because std::stoull alone is too lenient: it would read "12x" as 12 and
// wrap "-1" to 18446744073709551615. A digit string too large for the type makes stoull throw
// std::out_of_range, which main reports with exit code 1 instead of the usage text.
std::uint64_t Number(const std::string &text) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError();
  }
  return std::stoull(text);
}

std::int64_t StoreId(const std::string &text) {
  return static_cast<std::int64_t>(Number(text));
}

// End of input counts as a usage error, while an empty line is returned as an empty string.
std::string ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line)) throw UsageError();
  return line;
}

// A content hook for a copy no one watches.
class Quiet final : public cloudmgr::ContentHook {
 public:
  bool Cancelled() override { return false; }
  void Moved(std::int64_t) override {}
};

// Copies a local store into a remote one through a member made for the
// copy and dropped afterwards.
int MoveLocal(Admin &admin, const Args &a, const std::string &caFile) {
  const std::string root = a.At(1);
  const std::int64_t store = StoreId(a.Need("--store"));
  const cloudmgr::StoreLayout layout(root);
  auto local = cloudmgr::Store::Open(layout, 10000);
  // The store's items now: its feed replayed.
  std::map<std::string, bool> present;
  // Pages are numbered from 1 and the loop ends at the first empty one. The last change to a path
  // decides: created, deleted and created again leaves it present, while a final deletion leaves
  // it out.
  for (std::int64_t page = 1;; ++page) {
    const auto changes = local->ChangePage(0, page, 10000, {});
    if (changes.empty()) break;
    for (const auto &c : changes) {
      if (c.kind == cloudmgr::kChangeDeleted) {
        present.erase(c.path);
      } else {
        present[c.path] = c.folder;
      }
    }
  }
  const std::string role = "move_" + cloudmgr::RandomHex(6);
  // The local store is already open at this point, so a bad ROOT fails before any role exists. The
  // last argument makes the member writable, the opposite of add-member's --read-only.
  const Admin::Tokens tokens = admin.AddMember(role, store, true);
  // Revokes both roles on every way out of the function, including the early returns and
  // exceptions. Because drop is declared before remote, it is destroyed after it, so this
  // function's hold on the backend is released before its role is revoked. The catch keeps a
  // failed revoke from escaping the destructor, which would end the process.
  struct Drop {
    Admin &admin;
    std::string role;
    ~Drop() {
      try {
        admin.Revoke(role + "_content");
        admin.Revoke(role);
      } catch (...) {
      }
    }
  } drop{admin, role};
  cloudmgr::RemoteSettings settings;
  // Appending the user works only for libpq's keyword=value form, not for a URI: "host=db
  // dbname=c" becomes "host=db dbname=c user=move_...". The password stays out of the string,
  // since Open() refuses one there; the token goes to SignIn instead.
  settings.catalog = a.Need("--desktop-catalog") + " user=" + role;
  settings.store = std::to_string(store);
  settings.caFile = caFile;
  auto remote = cloudmgr::RemoteBackendProvider(settings)->Open();
  remote->SignIn(tokens.access.text());

  std::vector<cloudmgr::FolderRequest> folders;
  std::size_t files = 0;
  std::int64_t bytes = 0;
  // The map is sorted by path, so a folder comes before whatever lies beneath it: "a" sorts before
  // "a/b". A path whose row can no longer be found is skipped.
  for (const auto &[path, folder] : present) {
    if (!folder) continue;
    const auto row = local->FindItem(path);
    if (!row) continue;
    cloudmgr::FolderRequest r;
    r.path = path;
    if (!row->mediaType.empty()) r.mediaType = row->mediaType;
    r.meta = local->MetaOf(row->metaSet);
    r.lists = local->ItemLists(row->id);
    folders.push_back(std::move(r));
  }
  // All folders are created before the first file is sent, so the files' parents are already
  // there.
  if (!folders.empty()) remote->CreateFolders(folders);
  Quiet hook;
  for (const auto &[path, folder] : present) {
    if (folder) continue;
    const auto row = local->FindItem(path);
    if (!row) continue;
    const std::string blob =
        root + "/" + cloudmgr::StoreLayout::BlobIn(row->contentKey);
    // O_NOFOLLOW makes the open fail if the blob's last path component is a symbolic link. The
    // descriptor is closed at the end of each turn of the loop.
    cloudmgr::UniqueFd fd(
        ::open(blob.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
      std::fprintf(stderr, "cloudmgr-remote: the content of %s is missing\n",
                   path.c_str());
      return 1;
    }
    cloudmgr::FileTarget target;
    target.path = path;
    if (!row->mediaType.empty()) target.mediaType = row->mediaType;
    target.meta = local->MetaOf(row->metaSet);
    const auto stat = remote->Put(fd.get(), target, hook);
    // Compares the digest of what was sent with the one the local store recorded. A mismatch stops
    // the copy with exit code 1; files already sent are not removed here, and no totals are
    // printed.
    if (stat.md5 != row->md5) {
      std::fprintf(stderr, "cloudmgr-remote: %s changed while it was copied\n",
                   path.c_str());
      return 1;
    }
    ++files;
    bytes += stat.size;
  }
  std::printf("folders=%zu\nfiles=%zu\nbytes=%lld\n", folders.size(), files,
              static_cast<long long>(bytes));
  return 0;
}

int Run(int argc, char **argv) {
  Args a;
  std::string adminInfo;
  // The environment is read first so that --admin, parsed below, overrides it.
  if (const char *env = std::getenv("CLOUDMGR_ADMIN_CATALOG")) adminInfo = env;
  std::string caFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--admin" || arg == "--ca-file" || arg == "--sql-dir" ||
        arg == "--email" || arg == "--quota" || arg == "--expires" ||
        arg == "--store" || arg == "--limit" || arg == "--desktop-catalog") {
      if (i + 1 >= argc) throw UsageError();
      const std::string value = argv[++i];
      if (arg == "--admin") {
        adminInfo = value;
      } else if (arg == "--ca-file") {
        caFile = value;
      } else {
        a.options[arg] = value;
      }
    } else if (arg == "--create-bucket" || arg == "--read-only") {
      // Flags take no value, so the word after one is parsed on its own.
      a.flags.push_back(arg);
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      throw UsageError();
    } else {
      a.positional.push_back(arg);
    }
  }
  const std::string command = a.At(0);
  if (adminInfo.empty()) throw UsageError();
  Admin admin(adminInfo, caFile);
  if (command == "migrate") {
    for (const auto &name :
         admin.Migrate(a.Get("--sql-dir", "cloudmgr/remote/sql"))) {
      std::printf("applied %s\n", name.c_str());
    }
  } else if (command == "set-storage") {
    // The access key must be the first line and the secret the second. Two separate statements fix
    // that order, which reads placed among the call's arguments would not.
    const std::string access = ReadLine();
    const cloudmgr::remote::SecretText secret(ReadLine());
    admin.SetStorage(a.At(1), a.At(2), a.At(3), access, secret.text(),
                     a.Flag("--create-bucket"));
  } else if (command == "create-store") {
    // The default is the largest 32-bit value, the same one set-expires uses for "never". The
    // default quota below, 1073741824 bytes, is 1 GiB.
    const auto expires = a.Get("--expires", "4294967295");
    std::printf("store_id=%lld\n",
                static_cast<long long>(admin.CreateStore(
                    a.Need("--email"), Number(a.Get("--quota", "1073741824")),
                    static_cast<std::uint32_t>(Number(expires)))));
  } else if (command == "add-member") {
    const auto tokens = admin.AddMember(a.At(1), StoreId(a.Need("--store")),
                                        !a.Flag("--read-only"));
    std::printf(
        "user=%s\ncontent_user=%s_content\naccess_token=%s\n"
        "content_token=%s\n",
        a.At(1).c_str(), a.At(1).c_str(), tokens.access.text().c_str(),
        tokens.content.text().c_str());
  } else if (command == "new-token") {
    std::printf("token=%s\n", admin.NewToken(a.At(1)).text().c_str());
  } else if (command == "revoke") {
    admin.Revoke(a.At(1));
  } else if (command == "set-email") {
    admin.SetAccount(StoreId(a.At(1)), a.At(2), std::nullopt, std::nullopt);
  } else if (command == "set-quota") {
    admin.SetAccount(StoreId(a.At(1)), std::nullopt, Number(a.At(2)),
                     std::nullopt);
  } else if (command == "set-expires") {
    const std::string when = a.At(2);
    const std::uint64_t epoch = when == "never" ? 4294967295u : Number(when);
    // Checked before the cast to 32 bits, where 4294967296 would wrap to 0.
    if (epoch > 4294967295u) throw UsageError();
    admin.SetAccount(StoreId(a.At(1)), std::nullopt, std::nullopt,
                     static_cast<std::uint32_t>(epoch));
  } else if (command == "set-link") {
    admin.SetLink(StoreId(a.At(1)), static_cast<int>(Number(a.At(2))),
                  a.positional.size() > 3 ? a.positional[3] : "");
  } else if (command == "gc") {
    std::printf("deleted=%zu\n",
                admin.CollectGarbage(Number(a.Get("--limit", "1000"))));
  } else if (command == "verify") {
    const auto problems = admin.Verify(StoreId(a.At(1)));
    for (const auto &p : problems) std::printf("problem: %s\n", p.c_str());
    // Problems found give exit code 1, so a script can test the result without reading the output.
    if (!problems.empty()) return 1;
    std::printf("ok\n");
  } else if (command == "move-local") {
    return MoveLocal(admin, a, caFile);
  } else {
    throw UsageError();
  }
  return 0;
}

}  // namespace

// Exit codes are 0 for success, 2 for a usage error and 1 for other failures. Run also returns 1
// itself when verify finds problems or a copy stops early.
int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const UsageError &) {
    std::fputs(kUsage, stderr);
    return 2;
  } catch (const cloudmgr::CloudError &e) {
    std::fprintf(stderr, "cloudmgr-remote: %s\n", e.what());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "cloudmgr-remote: %s\n", e.what());
    return 1;
  }
}
