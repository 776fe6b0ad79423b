// Statements of a connection stop once they are no longer wanted, and only while asked to.
#include "app/storage/interrupt.hpp"
#include "storage_fixture.hpp"

#include <atomic>

namespace st = talvo::app::storage;

namespace {

std::atomic<int> asked{0};
std::atomic<int> stop_after{0};

bool stop_now() noexcept { return ++asked > stop_after; }

const char* const ENDLESS =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000) SELECT COUNT(*) FROM n";

}  // namespace

TEST(StopWhen, EndsLongStatementsOnlyWhileInPlace) {
  auto conn = st::Connection(":memory:");
  for (int after : {0, 3}) {
    asked = 0;
    stop_after = after;
    st::StopWhen stop(conn, stop_now);
    try {
      conn.query(ENDLESS);
      ADD_FAILURE() << "not stopped after " << after;
    } catch (const st::DbError& e) {
      EXPECT_TRUE(st::stopped(e)) << e.what();
    }
    EXPECT_EQ(asked.load(), after + 1);
  }
  // Without it, statements run to their end, and other errors are no stop.
  asked = 0;
  EXPECT_EQ(conn.query_one("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                           "SELECT COUNT(*) FROM n")
                ->get<long long>(0),
            100000);
  EXPECT_EQ(asked.load(), 0);
  try {
    conn.query("SELECT * FROM no_such_table");
    ADD_FAILURE();
  } catch (const st::DbError& e) {
    EXPECT_FALSE(st::stopped(e));
  }
}
