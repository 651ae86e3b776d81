// remote move-local: copies a local store into a remote one, through a
// member made for the copy and dropped after it. A store whose content is
// in a directory gets it there as a desktop of the shared backend writes it
// (the mount's layout and modes), then committed.
#include <fcntl.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "Commands.h"
#include "RemoteSupport.h"
#include "cloudmgr/common/Digest.h"
#include "cloudmgr/common/FileUtil.h"
#include "cloudmgr/local/Settings.h"
#include "cloudmgr/local/Store.h"
#include "cloudmgr/local/StoreDir.h"
#include "cloudmgr/registry/Registry.h"
#include "cloudmgr/remote/RemoteBackend.h"

namespace cloudmgr::tool {
namespace {

using remote::Admin;

constexpr int kBusyTimeoutMs = 10000;

// A content hook for a copy no one watches.
class Quiet final : public ContentHook {
 public:
  bool Cancelled() override { return false; }
  void Moved(std::int64_t) override {}
};

// Running totals that MoveLocal returns and the command prints. They are returned only when the
// whole copy succeeds, because a failure leaves by exception.
struct Moved {
  std::size_t folders = 0;
  std::size_t files = 0;
  std::int64_t bytes = 0;
};

// `contentDir`: the mount of a directory store's content; empty for a
// store in the object store.
Moved MoveLocal(Admin &admin, const std::string &root, std::int64_t store,
                const std::string &desktopCatalog, const std::string &caFile,
                const std::string &contentDir) {
  const StoreDir dir(root);
  auto local = Store::Open(StoreLayout(dir.path()), kBusyTimeoutMs);
  // The store's items now: its feed replayed.
  std::map<std::string, bool> present;
  // Pages are read from 1 upwards until one comes back empty, so a store with no changes ends at
  // once with nothing to copy.
  for (std::int64_t page = 1;; ++page) {
    const auto changes = local->ChangePage(0, page, 10000, {});
    if (changes.empty()) break;
    for (const auto &c : changes) {
      // The last change to a path decides. A path added, deleted and added again ends up present,
      // while one whose last change is a deletion is left out.
      if (c.kind == kChangeDeleted) {
        present.erase(c.path);
      } else {
        // The value tells folders from files, which lets the two passes below share one map. Its
        // keys are sorted, so "a" comes before "a/b" and a parent folder precedes what is in it.
        present[c.path] = c.folder;
      }
    }
  }
  // The random part keeps the role names of separate runs apart. The name stays far below
  // kLongestDesktopRole, which leaves room for the content role's suffix.
  const std::string role = "move_" + RandomHex(6);
  const Admin::Tokens tokens = admin.AddMember(role, store, true);
  // Declared only after AddMember has succeeded, so there is a role to revoke, and before
  // `target`, which is therefore destroyed first. The member is dropped on a normal return and
  // when an exception unwinds the function.
  struct Drop {
    Admin &admin;
    std::string role;
    ~Drop() {
      // An exception leaving a destructor would end the process, and during unwinding it would
      // hide the failure that stopped the copy.
      try {
        admin.Revoke(role);  // and its content role
      } catch (...) {
      }
    }
  } drop{admin, role};
  RemoteSettings settings;
  settings.catalog = desktopCatalog + " user=" + role;
  settings.store = std::to_string(store);
  settings.caFile = caFile;
  auto target = contentDir.empty()
                    ? RemoteBackendProvider(settings)->Open()
                    : SharedBackendProvider(settings, contentDir)->Open();
  target->SignIn(tokens.access.text());

  Moved moved;
  std::vector<FolderRequest> folders;
  for (const auto &[path, folder] : present) {
    if (!folder) continue;
    const auto row = local->FindItem(path);
    // A path from the feed may have no row by the time it is looked up. It is skipped and not
    // counted.
    if (!row) continue;
    FolderRequest r;
    r.path = path;
    if (!row->mediaType.empty()) r.mediaType = row->mediaType;
    r.meta = local->MetaOf(row->metaSet);
    r.lists = local->ItemLists(row->id);
    folders.push_back(std::move(r));
  }
  // Folders go in one request before any file, so that the files' parents are there when Put runs.
  // An empty list is not sent.
  if (!folders.empty()) target->CreateFolders(folders);
  moved.folders = folders.size();
  Quiet hook;
  for (const auto &[path, folder] : present) {
    if (folder) continue;
    const auto row = local->FindItem(path);
    if (!row) continue;
    const std::string blob =
        dir.path() + "/" + StoreLayout::BlobIn(row->contentKey);
    // O_NOFOLLOW makes the open fail when the blob's last path component is a symbolic link, and
    // that is then reported as missing content.
    UniqueFd fd(Sys().open(blob.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd.valid()) throw Failure("the content of " + path + " is missing");
    FileTarget file;
    file.path = path;
    if (!row->mediaType.empty()) file.mediaType = row->mediaType;
    file.meta = local->MetaOf(row->metaSet);
    const auto stat = target->Put(fd.get(), file, hook);
    // The digest of what was sent must match the one the local store recorded. A mismatch stops
    // the move before this file is counted, and files already put are not taken back here.
    if (stat.md5 != row->md5) {
      throw Failure(path + " changed while it was copied");
    }
    ++moved.files;
    moved.bytes += stat.size;
  }
  return moved;
}

}  // namespace

void AddRemoteMoveLocal(Commands &commands, CLI::App *group,
                        const RemoteShared &options) {
  struct Options {
    std::string root;
    std::int64_t store = 0;
    std::string desktop;
    std::string contentDir;
  };
  // Shared with the callback, which runs after this function has returned, while the options added
  // below write into the same object.
  auto o = std::make_shared<Options>();
  CLI::App *sub = commands.Add(
      "move-local",
      "Copy a local store into a remote store: folders with their pairs and "
      "named lists, files with their pairs and content, and so the "
      "publications; prints folders=, files= and bytes=. The remote store's "
      "feed starts afresh. A store whose content is kept in a directory "
      "needs it as --content-dir",
      [o, options](const Context &ctx) {
        const auto admin = OpenAdmin(*options);
        // Settled before MoveLocal runs, so a missing or needless --content-dir ends in a usage
        // error before any member is made.
        const bool inDir = InContentDir(*admin, o->store, o->contentDir);
        const Moved moved =
            MoveLocal(*admin, o->root, o->store, o->desktop, options->CaFile(),
                      inDir ? o->contentDir : std::string());
        ctx.Print({{"folders", moved.folders},
                   {"files", moved.files},
                   {"bytes", moved.bytes}},
                  [&](std::ostream &out) {
                    out << "folders=" << moved.folders << "\n"
                        << "files=" << moved.files << "\n"
                        << "bytes=" << moved.bytes << "\n";
                  });
        return kExitOk;
      },
      group);
  sub->add_option("ROOT", o->root, "The local store's directory")
      ->type_name("")
      ->required()
      ->check(ExistingDirectoryValue());
  sub->add_option("--store", o->store, "The remote store's id")
      ->type_name("ID")
      ->required()
      ->check(StoreIdValue());
  sub->add_option("--desktop-catalog", o->desktop,
                  "How a desktop reaches the catalog: a connection string "
                  "without user= and password")
      ->type_name("CONNINFO")
      ->required()
      ->check(ConnInfoValue());
  AddContentDir(commands, sub, o->contentDir,
                "The content directory of a directory store (the desktops' "
                "CLOUDMGR_CONTENT_DIR), which the content is copied into "
                "with the mount's modes");
  commands.Complete("remote move-local", {"@dirs"});
}

}  // namespace cloudmgr::tool
