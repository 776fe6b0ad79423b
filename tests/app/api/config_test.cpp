/*
 * Checks where the application keeps its data, what its log writes and when it rolls over, who
 * receives a live-feed broadcast, how a comm key is masked, and how sync threads are started and
 * stopped. The code under test keeps its paths and registries in process-wide variables such as
 * runtime::DB and live_feed::main_loop, so tests load them for a folder of their own or set them
 * directly. Broadcast tests use a fake loop that runs posted work at once and need no waiting.
 * Registry tests run real threads around a fake loop body, so they wait for its counters.
 */
#include "app/api/config.hpp"
#include "app/runtime/paths.hpp"
#include "app/runtime/logs.hpp"
#include "app/api/live_feed.hpp"
#include "app/service/collection/sync_threads.hpp"
#include "app/storage/devices.hpp"
#include "base/text.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/schema.hpp"
#include "shell_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <vector>

namespace talvo::test {
namespace {

namespace config = app::api::config;
namespace live_feed = talvo::app::api::live_feed;
namespace runtime = talvo::app::runtime;
namespace service = talvo::app::service;
namespace storage = talvo::app::storage;
using ::testing::HasSubstr;

// ---- data root ------------------------------------------------------------------------------

struct RootCase {
  // The flags say which variables the case sets. HOME is set in every case, so it can only decide
  // when the others are absent.
  std::string name;
  bool programdata, localappdata, xdg;
  std::string expected;  // relative to the case folder
};

// The order is programdata, then xdg, then home. The first case sets both programdata and xdg and
// expects pd/Talvicor, which shows that the first one wins.
TEST(DataRoot, ResolvedFromTheEnvironment) {
  const std::vector<RootCase> cases = {
      {"programdata wins", true, false, true, "pd/Talvicor"},
      {"xdg when no programdata", false, false, true, "xdg/Talvicor"},
      {"home as the last resort", false, false, false, "home/.local/share/Talvicor"},
      {"per-user root without data moves in", true, true, false, "pd/Talvicor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = fresh_dir("root");
    runtime::Environment env;
    if (c.programdata) env.programdata = (d / "pd").string();
    if (c.localappdata) {
      env.localappdata = (d / "lad").string();
      // The old per-user root holds nothing but a server log, no database. Loading must still move
      // it, so the log is later found under pd/Talvicor and the old folder is gone.
      write_text(d / "lad" / "Talvicor" / "morvanta-talvo.log", "old\n");
    }
    if (c.xdg) env.xdg_data_home = (d / "xdg").string();
    env.home = (d / "home").string();
    config::load(env);
    EXPECT_EQ(runtime::BASE_DIR, d / c.expected);
    EXPECT_EQ(runtime::DATA_DIR, d / c.expected / "data");
    EXPECT_EQ(runtime::DB, d / c.expected / "data" / "app.db");
    EXPECT_EQ(runtime::LOG_FILE, d / c.expected / "data" / "app.log");
    // Loading creates the data folder and the log file themselves, not just their paths.
    EXPECT_TRUE(fs::is_directory(runtime::DATA_DIR));
    EXPECT_TRUE(fs::exists(runtime::LOG_FILE));
    EXPECT_FALSE(fs::exists(d / c.expected / "data" / "reports"));  // made by their own subsystems
    if (c.localappdata) {
      EXPECT_EQ(read_text(runtime::BASE_DIR / "morvanta-talvo.log"), "old\n");
      EXPECT_FALSE(fs::exists(d / "lad" / "Talvicor"));
    }
    fs::remove_all(d);
  }
}

// setup lays out the two roots before the call and check looks at them afterwards. expect_new
// concerns only the path that _migrate returns.
struct MigrationCase {
  std::string name;
  std::function<void(const fs::path& old_root, const fs::path& new_root)> setup;
  bool expect_new;  // else the old root is used
  std::function<void(const fs::path& old_root, const fs::path& new_root)> check;
};

TEST(DataRoot, OneTimeMigration) {
  const std::vector<MigrationCase> cases = {
      {"no per-user root: nothing moves",
       [](const fs::path&, const fs::path&) {}, true,
       [](const fs::path& o, const fs::path& n) {
         EXPECT_FALSE(fs::exists(o));
         EXPECT_FALSE(fs::exists(n));  // the caller creates it through DATA_DIR
       }},
      {"data and server log move into the empty machine-wide root",
       [](const fs::path& o, const fs::path& n) {
         write_text(o / "data" / "app.db", "db");
         write_text(o / "morvanta-talvo.log", "log");
         // The new root exists but is empty, so the mere presence of the folder must not stop the
         // move.
         fs::create_directories(n);
       },
       true,
       [](const fs::path& o, const fs::path& n) {
         EXPECT_EQ(read_text(n / "data" / "app.db"), "db");
         EXPECT_EQ(read_text(n / "morvanta-talvo.log"), "log");
         EXPECT_FALSE(fs::exists(o));
       }},
      {"machine-wide database present: per-user root untouched",
       [](const fs::path& o, const fs::path& n) {
         write_text(o / "data" / "app.db", "old");
         // A database already in the new root blocks the whole move: neither file may replace the
         // other, and the new root is returned.
         write_text(n / "data" / "app.db", "new");
       },
       true,
       [](const fs::path& o, const fs::path& n) {
         EXPECT_EQ(read_text(o / "data" / "app.db"), "old");
         EXPECT_EQ(read_text(n / "data" / "app.db"), "new");
       }},
      {"a same-named file stays behind; the moved database decides",
       [](const fs::path& o, const fs::path& n) {
         write_text(o / "data" / "app.db", "db");
         write_text(o / "morvanta-talvo.log", "old log");
         // Only the log exists on both sides. The database moves, the new log is not overwritten,
         // and the old log stays where it was. The new root is still returned, although the old
         // one is not empty.
         write_text(n / "morvanta-talvo.log", "new log");
       },
       true,
       [](const fs::path& o, const fs::path& n) {
         EXPECT_EQ(read_text(n / "data" / "app.db"), "db");
         EXPECT_EQ(read_text(n / "morvanta-talvo.log"), "new log");
         EXPECT_EQ(read_text(o / "morvanta-talvo.log"), "old log");
       }},
      {"machine-wide root cannot be made: per-user root used",
       [](const fs::path& o, const fs::path& n) {
         write_text(o / "data" / "app.db", "db");
         // The parent of the new root is made a plain file, so no folder can be created below it.
         // The data must then stay in the old root, and that root is returned.
         write_text(n.parent_path(), "a file where a folder should be");
       },
       false,
       [](const fs::path& o, const fs::path&) { EXPECT_EQ(read_text(o / "data" / "app.db"), "db"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = fresh_dir("migrate");
    const fs::path old_root = d / "local" / "Talvicor", new_root = d / "programdata" / "Talvicor";
    c.setup(old_root, new_root);
    // Neither root exists until setup makes it, which is what lets the first case check that
    // _migrate creates nothing on its own.
    EXPECT_EQ(runtime::_migrate(old_root, new_root), c.expect_new ? new_root : old_root);
    c.check(old_root, new_root);
    fs::remove_all(d);
  }
}

// ---- application log ----------------------------------------------------------------------------

using AppLog = ShellTest;

// Four calls give three lines, because the debug record is below the level that is written. The
// level words are spelled out in the file, so warn appears as WARNING.
TEST_F(AppLog, LinesCarryTimeLevelWordAndLoggerName) {
  runtime::log("api")->info("AUTO-PRINT: background thread started");
  runtime::log("api.devices")->warn("device {} gone", "A1");
  runtime::log("sync")->error("sync {} failed: {}", "A1", "timeout");
  runtime::log("sync")->debug("not written");

  const std::string text = app_log();
  const std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(INFO|WARNING|ERROR)\] \[[a-z_.]+\] .*$)");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // The time stamp, as in 2026-03-01 08:00:00, is 19 characters long; cutting it off leaves text
  // that can be compared exactly.
  EXPECT_EQ(lines[0].substr(19), " [INFO] [api] AUTO-PRINT: background thread started");
  EXPECT_EQ(lines[1].substr(19), " [WARNING] [api.devices] device A1 gone");
  EXPECT_EQ(lines[2].substr(19), " [ERROR] [sync] sync A1 failed: timeout");
}

TEST_F(AppLog, LoadingAgainAddsNoSecondFileHandler) {
  runtime::Environment env;
  env.programdata = (dir_ / "programdata").string();
  config::load(env);
  runtime::log("api")->info("once");
  // A second handler on the same file would write the record twice, and the first and last
  // positions of the word would differ.
  EXPECT_EQ(app_log().find("once"), app_log().rfind("once"));
}

// A record of `len` bytes in all: 33 bytes of time, level and name, the text, the newline.
std::string message_of_length(std::size_t len) { return std::string(len - 34, 'x'); }

TEST_F(AppLog, RollsOverBeforeARecordWouldReachTheLimit) {
  constexpr std::size_t L = 100;
  struct Case {
    std::size_t existing;
    bool rolls;
  };
  // The limit itself is already too much. With a record of 100 bytes, a file of LOG_MAX_BYTES -
  // 100 would reach the limit exactly and rolls over; one byte less ends at LOG_MAX_BYTES - 1 and
  // stays.
  for (const Case c : {Case{runtime::LOG_MAX_BYTES - L, true}, Case{runtime::LOG_MAX_BYTES - L - 1, false}}) {
    SCOPED_TRACE(c.existing);
    const fs::path root = fresh_dir("rotate");
    // The file is filled before the log is opened, so the bytes already in it must count towards
    // the limit.
    write_text(root / "Talvicor" / "data" / "app.log", std::string(c.existing, '.'));
    runtime::Environment env;
    env.programdata = root.string();
    config::load(env);
    runtime::log("api")->info(message_of_length(L));
    EXPECT_EQ(fs::exists(runtime::LOG_FILE.string() + ".1"), c.rolls);
    // After a roll-over the new file holds the one record, 100 bytes; otherwise the record is
    // added to the old content.
    EXPECT_EQ(fs::file_size(runtime::LOG_FILE), c.rolls ? L : c.existing + L);
    fs::remove_all(root);
  }
}

// The loop writes 193 records. At no more than 48 a file they need at least five files, while only
// the current one and three older ones are kept. The file that began with "first line" must
// therefore have been dropped.
TEST_F(AppLog, KeepsThreeOlderFiles) {
  const std::string record = message_of_length(64 * 1024);
  runtime::log("api")->info("first line");
  // Four roll-overs: 48 records of 64 KiB fill one file.
  for (int i = 0; i < 4 * 48 + 1; ++i) runtime::log("api")->info(record);
  const std::string base = runtime::LOG_FILE.string();
  for (const char* suffix : {".1", ".2", ".3"}) {
    ASSERT_TRUE(fs::exists(base + suffix)) << suffix;
    // Strictly less, since a file rolls over before a record would bring it to the limit.
    EXPECT_LT(fs::file_size(base + suffix), runtime::LOG_MAX_BYTES);
  }
  EXPECT_FALSE(fs::exists(base + ".4"));
  for (const char* suffix : {"", ".1", ".2", ".3"}) {
    EXPECT_EQ(read_text(base + suffix).find("first line"), std::string::npos) << suffix;
  }
}

// ---- live-feed broadcast --------------------------------------------------------------------------

class FakeWs : public web::WsConnection {
 public:
  // A false return is how a client that has gone away shows itself to the broadcast; a message is
  // recorded only while open is true.
  bool send_text(std::string message) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!open) return false;
    sent.push_back(std::move(message));
    return true;
  }
  void close(std::uint16_t, std::string) override {}
  void after(std::chrono::milliseconds, std::function<void()>) override {}
  const web::Request& request() const override { return req; }
  std::uint64_t id() const override { return 0; }
  // Stays true even when open is false, so a closed client can be noticed only through the result
  // of send_text.
  bool is_open() const override { return true; }
  // Returns a copy made under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lk(mu);
    return sent;
  }

  std::mutex mu;
  std::vector<std::string> sent;
  web::Request req;
  bool open = true;
};

// Runs posted work at once; refuses the post numbers listed in `refuse` (1-based).
class FakeLoop : public web::EventLoop {
 public:
  // The work runs on the caller's thread before post returns, so a test can read the messages
  // right after broadcast. Refused posts are counted too: with refuse = {2} the second call
  // returns false, its work never runs, and the third goes through.
  bool post(std::function<void()> fn) override {
    const int n = ++posts;
    for (int r : refuse)
      if (r == n) return false;
    fn();
    return true;
  }
  std::atomic<int> posts{0};
  std::vector<int> refuse;
};

using Broadcast = ShellTest;

TEST_F(Broadcast, BeforeTheLoopIsKnownNothingIsSent) {
  auto ws = std::make_shared<FakeWs>();
  live_feed::feed_clients().add(ws);
  // This test sets no main_loop. The broadcast has to return quietly, without an exception and
  // without calling the client directly.
  EXPECT_NO_THROW(live_feed::broadcast(nlohmann::ordered_json::array({{{"pin", "1"}}})));
  EXPECT_TRUE(ws->messages().empty());
}

TEST_F(Broadcast, MessageFormIsCompactOrderedAndKeepsUtf8) {
  FakeLoop loop;
  live_feed::main_loop = &loop;
  auto ws = std::make_shared<FakeWs>();
  live_feed::feed_clients().add(ws);

  // An empty list is still sent, and the type is punch when none is given.
  live_feed::broadcast(nlohmann::ordered_json::array());
  // The keys must come out in the order written here; sorted keys would put n before name and pin.
  nlohmann::ordered_json ev = {{"pin", "7"}, {"name", "Zoë Ångström"}, {"ok", true}, {"n", nullptr}};
  live_feed::broadcast(nlohmann::ordered_json::array({ev}), "enroll");
  // These bytes are not valid UTF-8, so the message cannot be serialised. Nothing may be sent and
  // no exception may reach the caller, hence just two messages below.
  live_feed::broadcast(nlohmann::ordered_json::array({{{"bad", std::string("\xff\xfe")}}}), "device");

  EXPECT_THAT(ws->messages(),
              ::testing::ElementsAre(R"({"type":"punch","events":[]})",
                                     "{\"type\":\"enroll\",\"events\":[{\"pin\":\"7\",\"name\":\"Zoë Ångström\","
                                     "\"ok\":true,\"n\":null}]}"));
}

TEST_F(Broadcast, AClientWhoseSendCannotBeScheduledIsDroppedAndLogged) {
  FakeLoop loop;
  // Each client costs one post, so with three clients exactly one misses its message.
  loop.refuse = {2};
  live_feed::main_loop = &loop;
  std::vector<std::shared_ptr<FakeWs>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_shared<FakeWs>());
    live_feed::feed_clients().add(clients.back());
  }
  live_feed::broadcast(nlohmann::ordered_json::array({{{"pin", "1"}}}));

  int reached = 0;
  std::shared_ptr<FakeWs> missed;
  for (auto& c : clients) {
    // The test does not assume in which order the clients are served, so it finds the missed one
    // by its message count.
    if (c->messages().size() == 1) ++reached;
    else missed = c;
  }
  EXPECT_EQ(reached, 2);
  ASSERT_TRUE(missed);
  EXPECT_EQ(live_feed::feed_clients().size(), 2u);
  {
    // The client collection is read directly here, so the test takes its mutex itself.
    std::lock_guard<std::mutex> lk(live_feed::feed_clients().mutex);
    EXPECT_EQ(live_feed::feed_clients().clients.count(missed), 0u);
  }
  EXPECT_THAT(app_log(), HasSubstr("[WARNING] [api] ws broadcast error: "));
}

TEST_F(Broadcast, AClientWhoseSendFindsItClosedLeavesTheSet) {
  FakeLoop loop;
  live_feed::main_loop = &loop;
  auto gone = std::make_shared<FakeWs>();
  // is_open() still says true for this client. Its send is posted and run, send_text returns
  // false, and that result must remove it from the set.
  gone->open = false;
  auto live = std::make_shared<FakeWs>();
  live_feed::feed_clients().add(gone);
  live_feed::feed_clients().add(live);
  live_feed::broadcast(nlohmann::ordered_json::array({{{"pin", "1"}}}));
  EXPECT_EQ(live->messages().size(), 1u);
  EXPECT_EQ(live_feed::feed_clients().size(), 1u);
}

TEST_F(Broadcast, DepartmentsAreReadOnlyForScopedClientsAndAFailedReadPassesOnlyEventsWithoutAPin) {
  FakeLoop loop;
  live_feed::main_loop = &loop;
  runtime::DB = "/proc/talvo-no-such-dir/app.db";  // any read fails
  auto all = std::make_shared<FakeWs>();
  // Added without a department list, this client is unrestricted and gets each event as it is.
  live_feed::feed_clients().add(all);
  // One event carries a pin, which needs a department lookup for a scoped client; the other has
  // only a serial and needs none.
  const nlohmann::ordered_json events = nlohmann::ordered_json::array({{{"pin", "1"}}, {{"serial", "D1"}}});
  live_feed::broadcast(events);
  EXPECT_EQ(all->messages().size(), 1u);
  EXPECT_THAT(app_log(), ::testing::Not(HasSubstr("WARNING")));  // no unrestricted client needs a read

  auto scoped = std::make_shared<FakeWs>();
  // The list limits this client to department 1, so the next broadcast has to read the database
  // and fails.
  live_feed::feed_clients().add(scoped, std::vector<std::int64_t>{1});
  live_feed::broadcast(events);
  EXPECT_THAT(all->messages(), ::testing::ElementsAre(live_feed::live_message(events, "punch"),
                                                      live_feed::live_message(events, "punch")));
  // When the departments cannot be read, the event with the pin is withheld and not passed on
  // unfiltered. The event with only a serial still arrives.
  EXPECT_THAT(scoped->messages(), ::testing::ElementsAre(R"({"type":"punch","events":[{"serial":"D1"}]})"));
  EXPECT_THAT(app_log(), HasSubstr("[WARNING] [api] ws broadcast: cannot read the departments"));
}

// ---- terminal rows -----------------------------------------------------------------------------------

TEST(MaskDevice, CommKeyBecomesSetOrEmpty) {
  struct Case {
    // Any JSON type is possible here, since the table also covers null and a number.
    nlohmann::ordered_json password;  // discarded when missing
    bool missing;
    std::string expected;
  };
  // Only a non-empty string counts as a set key, so "0" is masked as "<set>" while the number
  // 1234, null and a missing entry all give an empty string.
  const std::vector<Case> cases = {{"0", false, "<set>"},   {"secret", false, "<set>"}, {"", false, ""},
                                   {nullptr, false, ""},   {nullptr, true, ""},        {1234, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.dump());
    nlohmann::ordered_json dev = {{"serial", "A1"}, {"ip", "10.0.0.2"}};
    if (!c.missing) dev["password"] = c.password;
    // The row passed in must keep its real key; masking works on a copy.
    const auto before = dev;
    const auto masked = storage::mask_device(dev);
    EXPECT_EQ(masked["password"], c.expected);
    EXPECT_EQ(masked["serial"], "A1");
    EXPECT_EQ(dev, before);
  }
}

// ---- settings read at start --------------------------------------------------------------------------

class SyncInterval : public ShellTest {
 protected:
  // Seeding comes first because set() writes to the setting table.
  void SetUp() override {
    ShellTest::SetUp();
    auto conn = app::storage::connect(runtime::DB.string());
    app::storage::seed(conn);
  }
  // No value deletes the row, which is a different case from storing an empty string.
  void set(const std::optional<std::string>& value) {
    auto conn = app::storage::connect(runtime::DB.string());
    if (value) {
      app::storage::set_setting(conn, "sync_interval_s", *value);
    } else {
      conn.execute("DELETE FROM setting WHERE key='sync_interval_s'");
      conn.commit();
    }
  }
};

TEST_F(SyncInterval, WholeNumbersAreReadAndAnythingElseFallsBackToFive) {
  struct Case {
    std::optional<std::string> value;
    int expected;
    bool warns;
  };
  // Blanks around the number and a leading sign are accepted, and -3 comes back as it is, with no
  // lower bound. 99999999999 is all digits but does not fit an int, so it gives 5 and a warning
  // like the other bad values.
  const std::vector<Case> cases = {{"5", 5, false},    {" 10 ", 10, false}, {"+7", 7, false}, {"-3", -3, false},
                                   {"10.5", 5, true},  {"abc", 5, true},    {"", 5, true},    {std::nullopt, 5, true},
                                   {"99999999999", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<missing>"));
    set(c.value);
    // The cases share one log, so only the text added after this point tells whether this case
    // warned.
    const auto before = app_log().size();
    EXPECT_EQ(service::collection::sync_interval(), c.expected);
    const std::string added = app_log().substr(before);
    EXPECT_EQ(added.find("[WARNING] [api] sync interval:") != std::string::npos, c.warns) << added;
  }
}

// ---- sync-thread registry ------------------------------------------------------------------------------

class Registry : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Replaces the terminal loop with one that notes its arguments and then blocks until it is
    // stopped. It runs on the sync threads and uses members of this fixture, so none may outlive
    // the test.
    service::collection::set_sync_loop([this](service::collection::DriverFactory factory, std::string db, std::string sn, int interval,
                                 service::collection::OnEvents on_events, std::shared_ptr<platform::StopEvent> stop) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        starts_.push_back(sn);
        last_db_ = db;
        last_interval_ = interval;
        has_factory_ = static_cast<bool>(factory) && static_cast<bool>(on_events);
      }
      // Throws after the start is recorded but before the wait, so a failed loop counts in starts_
      // and never in ended_.
      if (fail_) throw std::runtime_error("terminal loop failed");
      stop->wait();
      ++ended_;
    });
  }
  // Stops each listed thread, then waits until as many loops have ended or failed as were started.
  // Only after that is the fake removed, because the loops still touch the fixture's members until
  // then.
  void TearDown() override {
    for (const auto& t : service::collection::active_threads()) service::collection::stop_sync_thread(t.dev_sn);
    wait_for([this] { return ended_.load() + failed_ >= static_cast<int>(starts().size()); });
    service::collection::set_sync_loop(nullptr);
    ShellTest::TearDown();
  }
  std::vector<std::string> starts() {
    std::lock_guard<std::mutex> lk(mu_);
    return starts_;
  }

  std::mutex mu_;
  std::vector<std::string> starts_;
  std::string last_db_;
  int last_interval_ = 0;
  bool has_factory_ = false;
  std::atomic<int> ended_{0};
  std::atomic<bool> fail_{false};
  // Set by hand to the number of loops a test expects to throw, since those never raise ended_.
  // With two failed starts, 0 + 2 meets the two entries in starts_ and TearDown can go on.
  int failed_ = 0;
};

TEST_F(Registry, OneThreadPerSerialUntilStopped) {
  service::collection::start_sync_thread("A1", 7);
  // The serial already has a running thread, so the second call must start nothing.
  service::collection::start_sync_thread("A1", 7);
  ASSERT_TRUE(wait_for([&] { return starts().size() == 1; }));
  {
    std::lock_guard<std::mutex> lk(mu_);
    EXPECT_EQ(last_db_, runtime::DB.string());
    EXPECT_EQ(last_interval_, 7);
    EXPECT_TRUE(has_factory_);
  }
  ASSERT_EQ(service::collection::active_threads().size(), 1u);
  EXPECT_EQ(service::collection::active_threads()[0].dev_sn, "A1");

  service::collection::stop_sync_thread("B2");  // not registered: nothing changes
  EXPECT_EQ(service::collection::active_threads().size(), 1u);

  service::collection::stop_sync_thread("A1");
  // The entry leaves the list during the stop call, but the loop may end a moment later, which is
  // why ended_ is waited for.
  EXPECT_TRUE(service::collection::active_threads().empty());
  ASSERT_TRUE(wait_for([&] { return ended_ == 1; }));

  // Once stopped, the serial is free again and the same call starts a second loop.
  service::collection::start_sync_thread("A1", 7);
  EXPECT_TRUE(wait_for([&] { return starts().size() == 2; }));
  EXPECT_EQ(service::collection::active_threads().size(), 1u);
}

TEST_F(Registry, ConcurrentStartsMakeOneThread) {
  std::vector<std::thread> ts;
  // Eight callers race for one serial, so checking for an entry and adding it must be a single
  // step in the registry.
  for (int i = 0; i < 8; ++i) ts.emplace_back([] { service::collection::start_sync_thread("C3", 5); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(service::collection::active_threads().size(), 1u);
  ASSERT_TRUE(wait_for([&] { return starts().size() == 1; }));
}

TEST_F(Registry, ATerminalWhoseLoopDiedCanStartAgain) {
  fail_ = true;
  // Both loops of this test throw, and TearDown needs that number.
  failed_ = 2;
  service::collection::start_sync_thread("D4", 5);
  // An exception in the loop must end in the finished flag being set, not in the end of the
  // process.
  ASSERT_TRUE(wait_for([&] { return !service::collection::active_threads().empty() && service::collection::active_threads()[0].finished->load(); }));
  EXPECT_EQ(service::collection::active_threads().size(), 1u);  // stays listed until replaced or stopped
  // A finished entry is replaced by a new thread, unlike a running one, so starts grows to 2 while
  // the list still holds one entry.
  service::collection::start_sync_thread("D4", 5);
  EXPECT_TRUE(wait_for([&] { return starts().size() == 2; }));
  EXPECT_EQ(service::collection::active_threads().size(), 1u);
  // The second loop fails too; let it finish before the fixture it reads goes away.
  EXPECT_TRUE(wait_for([&] {
    auto threads = service::collection::active_threads();
    return threads.size() == 1 && threads[0].finished->load();
  }));
}

TEST(WholeNumber, ParsesLikeADecimalInteger) {
  // Blanks and line ends around the number are dropped; a blank inside it, as in "4 2", is
  // refused.
  EXPECT_EQ(base::parse_whole_number(" 42\n"), 42);
  EXPECT_EQ(base::parse_whole_number("-0"), 0);
  // At most one sign, directly before the digits, and nothing but decimal digits after it: 1.0 and
  // 1e3 are refused although their values are whole.
  for (const char* bad : {"", " ", "4 2", "+-1", "- 1", "0x10", "1e3", "1.0", "++1"}) {
    EXPECT_FALSE(base::parse_whole_number(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace talvo::test
