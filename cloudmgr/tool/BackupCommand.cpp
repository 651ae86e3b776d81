// backup: a consistent copy of a store in use.
#include <memory>
#include <ostream>

#include "Commands.h"
#include "cloudmgr/local/Backup.h"
#include "cloudmgr/local/Store.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr::tool {

// Registers the backup subcommand in two phases: this function only declares the options and the
// action, and the copy is made later, when Run calls the chosen action after the whole command
// line has parsed.
void AddBackup(Commands &commands) {
  struct Options {
    std::string target;
    bool keepId = false;
  };
  // The options below write through references into this struct after AddBackup has returned; the
  // action's captured pointer is what keeps it alive until then.
  auto o = std::make_shared<Options>();
  CLI::App *sub = commands.Add(
      "backup",
      "Copy the store, while it is in use, to DIR (new or empty): the "
      "catalog through SQLite's online backup, the content files it refers "
      "to hard-linked where the file system allows, else copied, flushed "
      "and checked. The copy is a store of its own, with a new identity "
      "and the same tokens; --keep-id keeps the identity, for a copy that "
      "is to replace this store. A cp of a store in use is no backup",
      [o](const Context &ctx) {
        const StoreDir dir(ctx.layout().root());
        {
          // Brings an older catalog up to date and gives it its identity.
          const auto store = Store::Open(StoreLayout(dir.path()), 10000);
          // The inner block ends here so that this handle on the store is released before
          // BackupStore starts from the directory alone.
          store->CheckIdentity(dir);
        }
        const BackupMade made = BackupStore(dir, o->target, o->keepId);
        // The JSON form also names the source root, which the text form leaves out.
        ctx.Print({{"root", dir.path()},
                   {"backup", made.root},
                   {"store_id", made.storeId},
                   {"files", made.files},
                   {"bytes", made.bytes},
                   {"linked", made.linked}},
                  [&](std::ostream &out) {
                    out << "backup=" << made.root
                        << "\nstore_id=" << made.storeId
                        << "\nfiles=" << made.files << "\nbytes=" << made.bytes
                        << "\nlinked=" << made.linked << "\n";
                  });
        // Reached only if nothing threw; an exception from the steps above goes to Run, which
        // turns it into a failure status.
        return kExitOk;
      });
  sub->add_option("DIR", o->target, "Where the copy goes (new or empty)")
      ->type_name("")
      ->required();
  sub->add_flag("--keep-id", o->keepId,
                "Keep the store's identity (to restore in its place)");
  commands.Complete("backup", {"@dirs"});
}

}  // namespace cloudmgr::tool
