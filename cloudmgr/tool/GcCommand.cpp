// gc: removes what writers that are gone left in the store.
#include <chrono>
#include <ostream>

#include "Commands.h"
#include "cloudmgr/local/Collect.h"
#include "cloudmgr/local/Store.h"
#include "cloudmgr/local/StoreDir.h"

namespace cloudmgr::tool {

// Registers gc, whose action opens the store under the context's root, runs one collection over it
// and reports what was counted. The open store is passed to the collector together with its
// directory, and the result goes to Print both as named fields and as a line of text.
void AddGc(Commands &commands) {
  commands.Add(
      "gc",
      "Remove what writers that are gone left behind: uploads in tmp/, "
      "content files the catalog does not hold, and the partial files of "
      "killed downloads in the folders recorded in downloads/, whose "
      "writer's lock is free. "
      "Files of live uploads, in this or another process, stay. Opening a "
      "store does the same for a moment each time; this takes the time it "
      "needs",
      [](const Context &ctx) {
        const StoreDir dir(ctx.layout().root());
        const auto store = Store::Open(StoreLayout(dir.path()), 10000);
        const Collected collected =
            CollectStoreGarbage(dir, *store, std::chrono::hours(24));
        ctx.Print({{"root", dir.path()},
                   {"files", collected.files},
                   {"bytes", collected.bytes},
                   {"complete", collected.complete}},
                  [&](std::ostream &out) {
                    // The text leaves out `complete`, and the exit code does not depend on it, so
                    // a caller that needs it reads the fields.
                    out << collected.files << " leftover files ("
                        << collected.bytes << " bytes) removed\n";
                  });
        return kExitOk;
      });
}

}  // namespace cloudmgr::tool
