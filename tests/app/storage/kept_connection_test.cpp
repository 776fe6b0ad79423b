// Kept connections: a thread that keeps its connections hands the handle of one unit of
// work to the next, and the transaction rule, the pragmas and the file at the path hold
// as if every unit had opened its own. And the settings kept in memory follow every write.
#include "app/storage/db.hpp"
#include "app/storage/faults.hpp"
#include "app/storage/kept.hpp"
#include "storage_fixture.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>
#include <atomic>

namespace talvo::app::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A thread that keeps its connections and runs the tasks it is given one after the
// other, each to its end before run() returns, so its idle handles outlive each task.
class KeepingThread {
 public:
  KeepingThread() : thread_([this] { loop(); }) {}
  ~KeepingThread() {
    run(nullptr);
    thread_.join();
  }
  void run(std::function<void()> task) {
    std::unique_lock lock(m_);
    task_ = std::move(task);
    pending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !pending_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void loop() {
    keep_connections_on_this_thread();
    for (;;) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return pending_; });
      auto task = std::move(task_);
      if (!task) {
        pending_ = false;
        cv_.notify_all();
        return;
      }
      lock.unlock();
      try {
        task();
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        lock.unlock();
      }
      lock.lock();
      pending_ = false;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool pending_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: starts once the rest is ready
};

void make_table(const std::string& path, const std::string& first_row) {
  Connection c = connect(path);
  c.exec_script("CREATE TABLE t (v TEXT);");
  c.execute("INSERT INTO t VALUES (?)", {first_row});
  c.commit();
}

// A handle's own page-cache size tells one handle from another (an address may be reused).
void mark(Connection& c, int tag) { c.execute("PRAGMA cache_size=" + std::to_string(-1000 - tag)); }
int tag_of(Connection& c) { return static_cast<int>(-c.query_one("PRAGMA cache_size")->get<std::int64_t>(0) - 1000); }
constexpr int UNMARKED = 1000;  // SQLite's default of -2000

std::multiset<std::string> rows(Connection& c) {
  std::multiset<std::string> out;
  for (const auto& r : c.query("SELECT v FROM t")) out.insert(r.get<std::string>(0));
  return out;
}

TEST(KeptConnection, NextUnitTakesUpTheHandleWithTheSettingsOfConnect) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  KeepingThread keeper;
  keeper.run([&] {
    {
      Connection c = connect(path);
      mark(c, 1);
    }
    Connection c = connect(path);
    EXPECT_EQ(tag_of(c), 1);
    EXPECT_EQ(c.query_one("PRAGMA journal_mode")->get<std::string>(0), "wal");
    EXPECT_EQ(c.query_one("PRAGMA foreign_keys")->get<int>(0), 1);
    EXPECT_EQ(c.query_one("PRAGMA busy_timeout")->get<int>(0), 15000);
    EXPECT_EQ(c.query_one("PRAGMA synchronous")->get<int>(0), 1);
    EXPECT_FALSE(c.in_transaction());
  });
}

TEST(KeptConnection, FailedUnitLeavesNoTransactionAndNoneOfItsWrites) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  make_table(path, "a");
  KeepingThread keeper;
  keeper.run([&] {
    try {
      Connection c = connect(path);
      mark(c, 1);
      c.execute("INSERT INTO t VALUES ('b')");
      c.execute("CREATE TABLE x (a)");
      ASSERT_TRUE(c.in_transaction());
      throw std::runtime_error("the unit fails half-way");
    } catch (const std::runtime_error&) {
    }
  });
  // The kept handle holds no lock: another connection writes at once (not after the busy wait).
  {
    Connection other = connect(path);
    other.execute("INSERT INTO t VALUES ('c')");
    other.commit();
  }
  keeper.run([&] {
    Connection c = connect(path);
    EXPECT_EQ(tag_of(c), 1);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(rows(c), (std::multiset<std::string>{"a", "c"}));
    EXPECT_TRUE(c.query("SELECT name FROM sqlite_master WHERE name='x'").empty());
  });
}

// What a unit leaves on its handle decides whether the next unit may take it up.
TEST(KeptConnection, HandleIsKeptOnlyWhenLeftAsConnectMadeIt) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> work;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"read", [](Connection& c) { c.query("SELECT * FROM t"); }, true},
      {"committed write",
       [](Connection& c) {
         c.execute("INSERT INTO t VALUES ('b')");
         c.commit();
       },
       true},
      {"open transaction", [](Connection& c) { c.execute("INSERT INTO t VALUES ('b')"); }, true},
      {"closed by the unit", [](Connection& c) { c.close(); }, true},
      {"foreign keys switched off", [](Connection& c) { c.execute("PRAGMA foreign_keys=OFF"); }, false},
      {"a statement failed on a missing table",
       [](Connection& c) { EXPECT_THROW(c.execute("INSERT INTO nowhere VALUES (1)"), DbError); }, true},
      {"a write refused as read-only",
       [](Connection& c) {
         c.execute("PRAGMA query_only=1");
         EXPECT_THROW(c.execute("INSERT INTO t VALUES ('b')"), DbError);
       },
       false},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const std::string path = dir.file("app.db");
    make_table(path, "a");
    KeepingThread keeper;
    keeper.run([&] {
      {
        Connection c = connect(path);
        mark(c, 1);
        k.work(c);
      }
      Connection next = connect(path);
      EXPECT_EQ(tag_of(next), k.kept ? 1 : UNMARKED) << k.name;
      EXPECT_EQ(next.query_one("PRAGMA foreign_keys")->get<int>(0), 1) << k.name;
      EXPECT_FALSE(next.in_transaction()) << k.name;
    });
  }
}

TEST(KeptConnection, UnitsAtOnceHaveHandlesOfTheirOwn) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  make_table(path, "a");
  KeepingThread keeper;
  keeper.run([&] {
    {
      Connection outer = connect(path);
      mark(outer, 1);
      outer.execute("INSERT INTO t VALUES ('outer')");
      Connection inner = connect(path);
      ASSERT_NE(inner.handle(), outer.handle());
      mark(inner, 2);
      EXPECT_EQ(rows(inner), (std::multiset<std::string>{"a"}));  // the outer unit has not committed
    }
    Connection outer = connect(path);
    Connection inner = connect(path);
    EXPECT_EQ((std::set<int>{tag_of(outer), tag_of(inner)}), (std::set<int>{1, 2}));
    EXPECT_EQ(rows(inner), (std::multiset<std::string>{"a"}));
  });
}

// A restore or a wiped data folder puts another file at the path: the next unit works on
// it, and the handle on the old file is dropped without touching the new file's log.
TEST(KeptConnection, FileReplacedAtThePathIsOpenedAfresh) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& replacement)> replace;
  };
  // As a restore does it: the old file's log goes with it.
  const auto drop_log = [](const std::string& path) {
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
  };
  const std::vector<Case> cases = {
      {"renamed over it",
       [&](const std::string& path, const std::string& repl) {
         drop_log(path);
         fs::rename(repl, path);
       }},
      {"removed, then another one made",
       [&](const std::string& path, const std::string& repl) {
         fs::remove(path);
         drop_log(path);
         fs::copy_file(repl, path);
       }},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const std::string path = dir.file("app.db");
    const std::string replacement = dir.file("restore.db");
    make_table(path, "old");
    KeepingThread keeper;
    keeper.run([&] {
      Connection c = connect(path);
      mark(c, 1);
      c.execute("INSERT INTO t VALUES ('old too')");
      c.commit();
    });
    make_table(replacement, "new");  // closed, so the whole file is in the main file
    k.replace(path, replacement);

    // Another unit writes to the new file and stays open, so that write lives in the log.
    Connection writer = connect(path);
    writer.execute("INSERT INTO t VALUES ('newer')");
    writer.commit();

    keeper.run([&] {
      Connection c = connect(path);
      EXPECT_EQ(tag_of(c), UNMARKED) << k.name;
      EXPECT_EQ(rows(c), (std::multiset<std::string>{"new", "newer"})) << k.name;
    });
    writer.close();
    Connection check(path);
    EXPECT_EQ(rows(check), (std::multiset<std::string>{"new", "newer"})) << k.name;
  }
}

// Closing the last connection folded the write-ahead log into the file; a kept handle
// does that when the last unit on the file ends, so the file alone holds every commit.
TEST(KeptConnection, LastUnitOnTheFileFoldsTheLogIn) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  const std::string copy = dir.file("copy.db");
  KeepingThread keeper;
  keeper.run([&] {
    Connection c = connect(path);
    c.exec_script("CREATE TABLE t (v TEXT);");
    c.execute("INSERT INTO t VALUES ('kept')");
    c.commit();
  });
  EXPECT_TRUE(fs::exists(path + "-wal"));  // the handle is still open
  fs::copy_file(path, copy);
  Connection c(copy);
  EXPECT_EQ(rows(c), (std::multiset<std::string>{"kept"}));
}

// A unit that defers folding leaves its commit in the log, readable by everyone, until its
// caller folds it in; the handle's next unit folds again as usual. On a thread that keeps
// its handles and on one that closes them.
TEST(KeptConnection, DeferredUnitLeavesTheLogToItsCaller) {
  for (const bool keeping : {true, false}) {
    SCOPED_TRACE(keeping ? "keeping thread" : "closing thread");
    TempDir dir;
    const std::string path = dir.file("app.db");
    make_table(path, "first");
    const auto file_size = [&] { return fs::file_size(path); };
    // Far more pages than the log takes before a commit folds it.
    const auto big_unit = [&](bool defer) {
      Connection c = connect(path);
      if (defer) defer_log_folding(c);
      c.execute(
          "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
          "SELECT printf('%.4000d', i) FROM n");
      c.commit();
    };
    KeepingThread keeper;
    const auto run = [&](const std::function<void()>& task) {
      if (keeping) {
        keeper.run(task);
      } else {
        std::thread(task).join();
      }
    };
    Connection reader = connect(path);  // another unit on the file: closing is never the last close
    const auto before = file_size();
    run([&] { big_unit(true); });
    EXPECT_EQ(file_size(), before) << "folded by the deferred unit";
    EXPECT_EQ(reader.query_one("SELECT COUNT(*) FROM t")->get<long long>(0), 3001);
    fold_log(path);
    const auto folded = file_size();
    EXPECT_GT(folded, before + 3000 * 4000);
    run([&] { big_unit(false); });
    EXPECT_GT(file_size(), folded + 3000 * 4000) << "the next unit did not fold";
    reader.close();
  }
}

TEST(KeptConnection, ThreadEndClosesItsHandles) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  {
    KeepingThread keeper;
    keeper.run([&] { make_table(path, "a"); });
    EXPECT_TRUE(fs::exists(path + "-wal"));
  }
  // The last connection closed: SQLite removed the log.
  EXPECT_FALSE(fs::exists(path + "-wal"));

  KeepingThread keeper;
  keeper.run([&] {
    Connection c = connect(path);
    c.query("SELECT * FROM t");
  });
  EXPECT_TRUE(fs::exists(path + "-wal"));
  keeper.run([] { keep_connections_on_this_thread(false); });
  EXPECT_FALSE(fs::exists(path + "-wal"));
}

// A backup tool makes the file read-only for a while. Handles opened meanwhile are
// read-only for good; once the file is writable again every thread writes at once.
// Root ignores file modes, so the spell runs in a child process as an ordinary user.
TEST(KeptConnection, ReadOnlySpellEndsForEveryThread) {
  constexpr int THREADS = 20;
  TempDir dir;
  const std::string path = dir.file("app.db");
  fs::permissions(dir.path(), fs::perms::all);
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to run the spell as";

  // Exit codes of the child: 0 all writes after the spell succeeded; 1..THREADS that many
  // failed; 100 the spell did not refuse writes; 101 the set-up failed; 77 no user switch.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(77);
    int code = 101;
    try {
      make_table(path, "a");
      std::vector<std::unique_ptr<KeepingThread>> keepers;
      for (int i = 0; i < THREADS; ++i) keepers.push_back(std::make_unique<KeepingThread>());
      fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      int refused = 0;
      for (auto& k : keepers) {
        k->run([&] {
          Connection c = connect(path);
          try {
            c.execute("INSERT INTO t VALUES ('during')");
            c.commit();
          } catch (const DbError&) {
            ++refused;
          }
        });
      }
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
      std::atomic<int> failed{0};
      std::vector<std::thread> writers;
      for (auto& k : keepers) {
        writers.emplace_back([&, keeper = k.get()] {
          keeper->run([&] {
            try {
              Connection c = connect(path);
              c.execute("INSERT INTO t VALUES ('after')");
              c.commit();
            } catch (const DbError&) {
              ++failed;
            }
          });
        });
      }
      for (auto& w : writers) w.join();
      code = refused != THREADS ? 100 : failed.load();
    } catch (...) {
      code = 101;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch to the user 'nobody' here";
  EXPECT_NE(WEXITSTATUS(status), 100) << "the read-only file did not refuse writes";
  EXPECT_NE(WEXITSTATUS(status), 101) << "the spell could not be set up";
  EXPECT_EQ(WEXITSTATUS(status), 0) << WEXITSTATUS(status) << " of " << THREADS << " writes failed after the spell";
  Connection check(path);
  EXPECT_EQ(check.query_one("SELECT count(*) FROM t WHERE v='after'")->get<int>(0), THREADS);
}

// ---------------------------------------------------------------- settings written

TEST(SettingsGeneration, GrowsOnceASettingsWriteIsCommitted) {
  struct Case {
    const char* name;
    const char* sql;
    bool grows;
  };
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO setting (key, value) VALUES ('fresh', '1')", true},
      {"update", "UPDATE setting SET value='2' WHERE key='a'", true},
      {"upsert", "INSERT INTO setting (key, value) VALUES ('a', '3') ON CONFLICT(key) DO UPDATE SET value=excluded.value",
       true},
      {"replace", "REPLACE INTO setting (key, value) VALUES ('a', '4')", true},
      {"insert or replace", "INSERT OR REPLACE INTO setting (key, value) VALUES ('b', '5')", true},
      {"delete one", "DELETE FROM setting WHERE key='a'", true},
      {"delete all", "DELETE FROM setting", true},
      {"another table", "INSERT INTO other VALUES (1)", false},
      {"no row changed", "UPDATE setting SET value='2' WHERE key='none'", false},
  };
  for (const auto& k : cases) {
    TempDir dir;
    Connection c = connect(dir.file("app.db"));
    c.exec_script(
        "CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT); CREATE TABLE other (v);"
        "INSERT INTO setting VALUES ('a', '1'), ('b', '1');");
    const auto before = settings_generation();
    c.execute(k.sql);
    c.rollback();
    EXPECT_EQ(settings_generation(), before) << k.name << ": rolled back";

    c.execute(k.sql);
    EXPECT_EQ(settings_generation(), before) << k.name << ": not before the commit";
    c.commit();
    EXPECT_EQ(settings_generation() > before, k.grows) << k.name;
  }
  // Through the storage function too.
  TempDir dir;
  Connection c = connect(dir.file("app.db"));
  c.exec_script("CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT);");
  const auto before = settings_generation();
  set_setting(c, "k", "v");
  EXPECT_GT(settings_generation(), before);
}

TEST(PunchGeneration, GrowsOnceAPunchChangeIsCommitted) {
  struct Case {
    const char* name;
    const char* sql;
    bool grows;
  };
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO attendance (pin, timestamp) VALUES ('9', '2024-05-03 08:00:00')", true},
      {"update", "UPDATE attendance SET timestamp='2024-05-04 08:00:00' WHERE pin='1'", true},
      {"delete one", "DELETE FROM attendance WHERE pin='1'", true},
      {"delete all", "DELETE FROM attendance", true},
      {"table dropped", "DROP TABLE attendance", true},
      {"table renamed", "ALTER TABLE other RENAME TO attendance_old", true},
      {"another table", "INSERT INTO other VALUES (1)", false},
      {"no row changed", "UPDATE attendance SET pin='2' WHERE pin='none'", false},
  };
  for (const auto& k : cases) {
    TempDir dir;
    Connection c = connect(dir.file("app.db"));
    c.exec_script(
        "CREATE TABLE attendance (id INTEGER PRIMARY KEY AUTOINCREMENT, pin TEXT, timestamp TEXT); CREATE TABLE other (v);"
        "INSERT INTO attendance (pin, timestamp) VALUES ('1', '2024-05-01 08:00:00'), ('2', '2024-05-02 08:00:00');");
    const auto before = punch_generation();
    c.execute("BEGIN");
    c.execute(k.sql);
    c.rollback();
    EXPECT_EQ(punch_generation(), before) << k.name << ": rolled back";

    c.execute(k.sql);  // in a transaction of its own, or by itself when the statement starts none
    c.commit();
    EXPECT_EQ(punch_generation() > before, k.grows) << k.name;
  }
  // A delete of every punch, prepared in one transaction and run in a later one.
  TempDir dir;
  Connection c = connect(dir.file("app.db"));
  c.exec_script("CREATE TABLE attendance (id INTEGER PRIMARY KEY, pin TEXT); INSERT INTO attendance (pin) VALUES ('1');");
  Statement wipe = c.prepare("DELETE FROM attendance");
  c.execute("INSERT INTO attendance (pin) VALUES ('2')");
  c.commit();
  const auto before = punch_generation();
  wipe.run();
  c.commit();
  EXPECT_GT(punch_generation(), before);
}

TEST(CachedSettings, ReadOnceAndAgainAfterAWriteOrANewFile) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  const auto make = [](const std::string& file, const std::string& value) {
    Connection c = connect(file);
    c.exec_script("CREATE TABLE setting (key TEXT PRIMARY KEY, value TEXT);");
    set_setting(c, "net_access", value);
  };
  make(path, "off");
  const auto first = cached_settings(path);
  EXPECT_EQ(first->at("net_access"), "off");
  EXPECT_EQ(cached_settings(path), first);  // nothing written: no read

  // A write on another thread's connection, with plain SQL, is seen by the very next call.
  std::thread([&] {
    Connection c = connect(path);
    c.execute("UPDATE setting SET value='lan' WHERE key='net_access'");
    c.commit();
  }).join();
  const auto second = cached_settings(path);
  EXPECT_EQ(second->at("net_access"), "lan");
  EXPECT_EQ(cached_settings(path), second);

  // A restore puts another file at the path.
  make(dir.file("restore.db"), "restored");
  fs::rename(dir.file("restore.db"), path);
  EXPECT_EQ(cached_settings(path)->at("net_access"), "restored");

  // Another path is another database.
  make(dir.file("other.db"), "other");
  EXPECT_EQ(cached_settings(dir.file("other.db"))->at("net_access"), "other");
  EXPECT_EQ(cached_settings(path)->at("net_access"), "restored");
}

// Once start-up has made the file, a missing one is reported and never made anew (an
// empty database would open the first-run set-up again).
TEST(KeptConnection, FileStartUpMadeIsNeverMadeAnew) {
  TempDir dir;
  const std::string path = dir.file("app.db");
  make_table(path, "a");
  open_existing_only(path);
  KeepingThread keeper;
  keeper.run([&] { EXPECT_EQ(rows(*std::make_unique<Connection>(connect(path))), (std::multiset<std::string>{"a"})); });
  fs::remove(path);

  keeper.run([&] { EXPECT_THROW(connect(path), DatabaseMissing); });  // the kept handle is not taken up
  EXPECT_THROW(connect(path), DatabaseMissing);
  EXPECT_FALSE(fs::exists(path));

  // Another path is still made when missing.
  const std::string other = dir.file("other.db");
  connect(other);
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace talvo::app::storage
