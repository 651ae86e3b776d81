// The catalog's transaction guard: work is kept only once committed, and
// the connection is usable after an early return or a failed statement.
// Runs when the remote engines are named.
#include <gtest/gtest.h>

#include "RemoteEngines.h"
#include "cloudmgr/common/Errors.h"
#include "cloudmgr/remote/Pg.h"

namespace storetest {
namespace {

using cloudmgr::remote::Transaction;

TEST(RemoteTransactionTest, KeepsOnlyCommittedWorkAndLeavesNoTransactionOpen) {
  if (!RemoteEnginesNamed()) GTEST_SKIP() << "no remote engines";
  const RemoteEngines engines;
  const auto conn = engines.Admin();
  conn->Exec("CREATE TEMPORARY TABLE guarded(x integer)");
  const auto insert = [&](int x) {
    conn->Exec("INSERT INTO guarded VALUES ($1)", {std::to_string(x)});
  };
  {
    // An early return.
    Transaction transaction(*conn);
    insert(1);
  }
  try {
    // A statement that fails: the transaction is aborted, and rolled back.
    Transaction transaction(*conn);
    insert(2);
    conn->Exec("SELECT 1 / 0");
    transaction.Commit();
    ADD_FAILURE() << "the division did not fail";
  } catch (const cloudmgr::CloudError &) {
  }
  try {
    // An exception of the caller's own.
    Transaction transaction(*conn);
    insert(3);
    throw std::runtime_error("the caller's");
  } catch (const std::runtime_error &) {
  }
  {
    Transaction transaction(*conn);
    insert(4);
    transaction.Commit();
  }
  // Outside a transaction each statement commits on its own: none was
  // left open, or 1 would be there and 4 could not have been.
  insert(5);
  EXPECT_EQ(
      conn->Exec("SELECT string_agg(x::text, ',' ORDER BY x) FROM guarded")
          .text(0, 0),
      "4,5");
  EXPECT_FALSE(conn->broken());
}

}  // namespace
}  // namespace storetest
