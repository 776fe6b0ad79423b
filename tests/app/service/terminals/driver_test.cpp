// Locked terminal sessions, the lock table, the device-service folders and firmware files.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/service/terminals/pull.hpp"
#include "app/service/terminals/driver.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/schema.hpp"
#include "support/test_terminal.hpp"
#include "../../storage/storage_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = talvo::app::service::terminals;
namespace storage = talvo::app::storage;
namespace zkwire = talvo::test::zkwire;
using talvo::app::service::terminals::PullDriver;
using talvo::test::FakeTerminal;
using talvo::test::TestTerminal;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;
using json = nlohmann::ordered_json;

// A one-shot gate a session can wait on.
class Gate {
public:
    // The flag changes under the mutex, so a waiter that has just tested it cannot miss the
    // notification. Nothing sets it back, so a wait after open returns at once.
    void open() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Returns whether the gate opened within ms. A stuck session therefore gives a failed
    // expectation or a late continuation instead of a hung test run.
    bool wait(int ms = 5000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Each test gets its own temporary folder with a freshly seeded database, which device_op opens by
// path.
class DeviceOp : public ::testing::Test {
protected:
    DeviceOp() : db(dir.file("app.db")) {
        auto conn = storage::connect(db);
        storage::seed(conn);
    }
    // Stores the terminal under its serial. Calling it again for the same serial updates the row,
    // which is how a test changes the stored comm key between two sessions.
    void add(const std::string& serial, const std::string& ip, int port, const std::string& password = "") {
        auto conn = storage::connect(db);
        storage::upsert_device(conn, {{"serial", serial}, {"ip", ip}, {"port", port}, {"password", password}});
        conn.commit();
    }
    // Declared before db because the constructor builds db from this folder, and members are
    // initialised in declaration order.
    talvo::app::storage::testing::TempDir dir;
    std::string db;
};

TEST_F(DeviceOp, UnknownSerialTouchesNeitherLockNorNetwork) {
    // The throwing operation is a tripwire: had it run, the error text would be "ran" and the
    // comparison below would fail.
    const auto r = svc::device_op("NOPE-1", db, [](PullDriver&) -> json { throw std::logic_error("ran"); });
    EXPECT_EQ(r.dump(), R"({"ok":false,"error":"unknown device"})");
    // A serial missing from the database must not leave an entry behind in the lock table.
    EXPECT_FALSE(svc::dev_locks().contains("NOPE-1"));
}

TEST_F(DeviceOp, RunsTheOperationInASession) {
    TestTerminal t(2);
    add("A1", t.ip(), t.port());  // no comm key stored: key 0
    const auto r = svc::device_op("A1", db, [](PullDriver& d) -> json { return d.get_info()["serial"]; });
    EXPECT_EQ(r.dump(), R"({"ok":true,"result":"SN-TEST-1"})");
    // An operation without a value still yields a result member, holding null.
    EXPECT_EQ(svc::device_op("A1", db, [](PullDriver&) { return json(); }).dump(), R"({"ok":true,"result":null})");
    const auto cmds = t.term.commands();
    // Two calls so far, and each opened and ended a session of its own, hence two connects and two
    // exits.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), zkwire::kConnect), 2);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), zkwire::kExit), 2);

    // The terminal now demands key 4711. Storing the same key for A1 lets the next session
    // authenticate; the failing counterpart is the refused-key case in Failures.
    t.term.with_state([](FakeTerminal::State& s) { s.comm_key = 4711; });
    add("A1", t.ip(), t.port(), "4711");
    EXPECT_TRUE(svc::device_op("A1", db, [](PullDriver&) { return json(1); })["ok"]);
}

TEST_F(DeviceOp, Failures) {
    TestTerminal t(2);
    add("A1", t.ip(), t.port());
    // One row per way a call can go wrong. arrange prepares the terminal just before the call,
    // want is the whole answer as text, and exit_sent tells whether a session existed that had to
    // be ended.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        svc::DeviceOp fn;
        std::string want;
        // True even when the operation throws, since the session must be closed on that path too.
        // It is false only for the refused key, where no session came about.
        bool exit_sent;
    } cases[] = {
        {"operation throws", [] {}, [](PullDriver&) -> json { throw std::runtime_error("no paper"); },
         R"({"ok":false,"error":"no paper"})", true},
        {"operation throws something that is no exception", [] {}, [](PullDriver&) -> json { throw 42; },
         R"({"ok":false,"error":""})", true},
        {"driver error inside the operation", [] {},
         [](PullDriver& d) -> json { d.enroll_user("999"); return nullptr; },
         R"({"ok":false,"error":"user 999 is not on the device yet"})", true},
        {"end of session not acknowledged", [&] { t.term.add_fault(Fault{Kind::Close, zkwire::kExit}); },
         [](PullDriver&) { return json("done"); }, R"({"ok":true,"result":"done"})", true},
        {"comm key refused", [&] { t.term.with_state([](FakeTerminal::State& s) { s.comm_key = 5; }); },
         [](PullDriver&) -> json { throw std::logic_error("ran"); }, R"({"ok":false,"error":"Unauthenticated"})",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Faults and comm key are undone first so that one row cannot influence the next; arrange
        // then sets up what this row needs.
        t.term.clear_faults();
        t.term.with_state([](FakeTerminal::State& s) { s.comm_key.reset(); });
        c.arrange();
        // Forgets the commands of earlier rows, so the exit count below covers this call alone.
        t.term.clear_received();
        EXPECT_EQ(svc::device_op("A1", db, c.fn, 1.0).dump(), c.want);
        const auto cmds = t.term.commands();
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), zkwire::kExit), c.exit_sent ? 1 : 0);
        // The lock is free again.
        auto& m = svc::dev_locks().of("A1");
        // An assertion that leaves the test, because unlocking a mutex this thread failed to take
        // would be undefined behaviour.
        ASSERT_TRUE(m.try_lock());
        m.unlock();
    }
}

TEST_F(DeviceOp, ClosedPortFailsAndLeavesTheTerminalFree) {
    // Nothing listens on port 1 of this process's block.
    add("A2", talvo::test::loopback_block().host(3), 1);
    // The second round shows that the first failure released the lock: it has to get as far as
    // connecting again.
    for (int i = 0; i < 2; ++i) {
        const auto r = svc::device_op("A2", db, [](PullDriver&) -> json { throw std::logic_error("ran"); }, 1.0);
        EXPECT_FALSE(r["ok"]);
        EXPECT_FALSE(r["error"].get<std::string>().empty());
    }
}

TEST_F(DeviceOp, OneSessionPerTerminalAtATime) {
    TestTerminal t1(2), t2(3);
    add("A1", t1.ip(), t1.port());
    add("B1", t2.ip(), t2.port());

    // A stays inside its session between a_inside and release_a. That window is where the test
    // starts B on the same terminal and C on another one.
    Gate a_inside, release_a, c_inside;
    // Atomic because B's thread sets it while this thread reads it.
    std::atomic<bool> b_inside{false};
    auto a = std::async(std::launch::async, [&] {
        return svc::device_op("A1", db, [&](PullDriver&) {
            a_inside.open();
            release_a.wait();
            return json("a");
        });
    });
    // B may start only once A is known to be inside its session; otherwise B could win the lock
    // and the checks below would mean nothing.
    ASSERT_TRUE(a_inside.wait());
    auto b = std::async(std::launch::async, [&] {
        return svc::device_op("A1", db, [&](PullDriver&) {
            b_inside = true;
            return json("b");
        });
    });
    // Another terminal is not held up ...
    auto c = std::async(std::launch::async, [&] {
        return svc::device_op("B1", db, [&](PullDriver&) {
            c_inside.open();
            return json("c");
        });
    });
    EXPECT_TRUE(c_inside.wait());
    // C runs to its end while A still holds its terminal, so the lock belongs to a serial and not
    // to the driver as a whole.
    EXPECT_EQ(c.get()["result"], "c");
    // ... while the same terminal waits: B has not even connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(b_inside);
    // The single connect is A's. B waits before it opens a connection, not after.
    EXPECT_EQ(t1.term.with_state([](FakeTerminal::State& s) { return s.connects; }), 1);
    // Only now can A finish, and its finished session lets B in.
    release_a.open();
    EXPECT_EQ(a.get()["result"], "a");
    EXPECT_EQ(b.get()["result"], "b");
    EXPECT_TRUE(b_inside);
}

TEST(DeviceLocks, OneLockPerSerialEvenWhenAskedAtOnce) {
    std::vector<std::thread> threads;
    // Each thread writes its own preallocated slot, so the results need no lock and can be
    // compared after the joins.
    std::vector<std::mutex*> got(16);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&got, i] { got[i] = &svc::dev_locks().of("SAME-NEW"); });
    for (auto& th : threads) th.join();
    for (auto* m : got) EXPECT_EQ(m, got[0]);
    // Entries must keep their address while others are added, since callers hold references to the
    // mutexes.
    EXPECT_NE(&svc::dev_locks().of("OTHER"), got[0]);
    EXPECT_TRUE(svc::dev_locks().contains("SAME-NEW"));
}

#ifndef NDEBUG
TEST(DeviceLocksDeathTest, AskingAgainForAHeldLockAborts) {
    // In this style the child process runs the test binary anew, which avoids forking a process
    // that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second holder on the same thread would wait for itself forever. The pattern is matched
    // against what the child prints to stderr.
    EXPECT_DEATH(
        {
            svc::DeviceLockHolder first("X9");
            svc::DeviceLockHolder second("X9");
        },
        "asked for again");
}
#endif

TEST(Dirs, SettingsOrInstallationFolder) {
    // Both folders are process-wide settings, so they are saved here and put back at the end for
    // the other tests.
    const auto saved_b = svc::BACKUP_DIR, saved_f = svc::FIRMWARE_DIR;
    svc::BACKUP_DIR.clear();
    svc::FIRMWARE_DIR.clear();
    // The fallback folders hang off the running binary, which here is the test program.
    const auto exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    auto [b, f] = svc::_dirs();
    EXPECT_EQ(b, exe_dir / "data" / "backups");
    EXPECT_EQ(f, exe_dir / "data" / "firmware");
    // Asking for the folders only computes the paths; it does not create them.
    EXPECT_FALSE(fs::exists(b));
    svc::BACKUP_DIR = "/somewhere/b";
    svc::FIRMWARE_DIR = "/somewhere/f";
    // Assigns to the names bound above, now with the settings filled in, which take precedence
    // over the installation folder.
    std::tie(b, f) = svc::_dirs();
    EXPECT_EQ(b, fs::path("/somewhere/b"));
    EXPECT_EQ(f, fs::path("/somewhere/f"));
    svc::BACKUP_DIR = saved_b;
    svc::FIRMWARE_DIR = saved_f;
}

TEST(Firmware, StoresUnderTheLastComponent) {
    talvo::app::storage::testing::TempDir dir;
    const auto saved = svc::FIRMWARE_DIR;
    // Neither level exists yet, so the first add_firmware has to create both.
    svc::FIRMWARE_DIR = dir.path() / "fw" / "nested";
    // Binary mode and a whole-buffer copy keep NUL bytes intact, which the replacement check below
    // depends on.
    auto read = [&](const std::string& name) {
        std::ifstream in(svc::FIRMWARE_DIR / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    struct Case {
        std::string name, stored;
    } cases[] = {
        {"fw.bin", "fw.bin"},
        {"../../etc/Up Date.BIN", "Up Date.BIN"},
        {"C:\\Users\\x\\..\\ZK fw.zip", "ZK fw.zip"},
        {"C:fw2.bin", "fw2.bin"},
        {"a/b\\c/fw.bin", "fw.bin"},
    };
    // A slash, a backslash or a drive colon ends a folder part, on every platform. "C:fw2.bin"
    // thus becomes "fw2.bin", and no stored name can lead out of the folder.
    for (const auto& c : cases) {
        // The payload carries the full given name, so the last row is seen to replace the "fw.bin"
        // written by the first.
        const auto r = svc::add_firmware(c.name, "payload:" + c.name);
        EXPECT_EQ(r.dump(), json({{"ok", true}, {"file", c.stored}, {"name", c.stored}}).dump());
        EXPECT_EQ(read(c.stored), "payload:" + c.name);
    }
    // Same name again: replaced.
    svc::add_firmware("x/fw.bin", std::string("\0new", 4));
    // Four bytes replace a longer payload, so leftovers of the old content would show, as would a
    // cut at the leading NUL.
    EXPECT_EQ(read("fw.bin"), std::string("\0new", 4));

    const auto before = std::distance(fs::directory_iterator(svc::FIRMWARE_DIR), fs::directory_iterator());
    // After the folder part is removed these leave nothing, "." or "..", or a name with a control
    // character. The NUL case passes its length of 7, since a plain literal would end after "fw".
    for (std::string bad : {std::string(""), std::string("dir/"), std::string(".."), std::string("a/.."),
                            std::string("a\\."), std::string("C:"), std::string("fw\0.bin", 7),
                            std::string("fw\n.bin"), std::string("fw\x7f")}) {
        EXPECT_THROW(svc::add_firmware(bad, "x"), std::invalid_argument) << bad;
    }
    // A refused name must not leave a file behind either.
    EXPECT_EQ(std::distance(fs::directory_iterator(svc::FIRMWARE_DIR), fs::directory_iterator()), before);
    svc::FIRMWARE_DIR = saved;
}

}  // namespace
