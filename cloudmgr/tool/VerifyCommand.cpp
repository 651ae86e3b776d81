// verify: every file's content is present with its recorded size and MD5,
// and the store's used bytes are those of its files.
#include "Commands.h"
#include "cloudmgr/local/LocalAdmin.h"

namespace cloudmgr::tool {

void AddVerify(Commands &commands) {
  commands.Add(
      "verify",
      "Check that the content of every file in the catalog is present with "
      "its recorded size and MD5 digest, and that the used bytes the catalog "
      "counts are the sum of its files' sizes: one line per problem, then a "
      "summary; fails when there is a problem. Changes nothing",
      [](const Context &ctx) {
        return ReportVerify(ctx, {{"root", ctx.layout().root()}},
                            VerifyStore(ctx.layout()), true);
      });
}

}  // namespace cloudmgr::tool
