// verify: every file's content is present with its recorded size and MD5,
// and the store's used bytes are those of its files.
#include <ostream>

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
        const VerifyResult result = VerifyStore(ctx.layout());
        nlohmann::ordered_json problems = nlohmann::ordered_json::array();
        for (const auto &p : result.problems) {
          problems.push_back({{"path", p.path},
                              {"content", p.content},
                              {"problem", StoreProblemName(p.kind)},
                              {"detail", p.detail}});
        }
        ctx.Print({{"root", ctx.layout().root()},
                   {"files", result.files},
                   {"bytes", result.bytes},
                   {"problems", problems}},
                  [&](std::ostream &out) {
                    PrintVerifyText(out, result.problems, result.files,
                                    result.bytes);
                  });
        return result.problems.empty() ? kExitOk : kExitFailed;
      });
}

}  // namespace cloudmgr::tool
