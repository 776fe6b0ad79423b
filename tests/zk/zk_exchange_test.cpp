// Packets the terminal sends unasked (events, replies of other ids) while the
// client awaits a reply, during bulk reads, enrolment and live capture; the
// bounds on every wait; stopping a live capture.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_terminal.hpp"
#include "zk_local.hpp"
#include "support/fake_terminal_device.hpp"
#include "support/fake_terminal_records.hpp"
#include "zk/base.hpp"
#include "zk/const.hpp"
#include "zk/exception.hpp"

namespace {

namespace zk = talvo::zk;
namespace zkwire = talvo::test::zkwire;
namespace zkrec = talvo::test::zkrec;
namespace zkdev = talvo::test::zkdev;
using talvo::test::DeviceState;
using talvo::test::FakeDevice;
using talvo::test::FakeTerminal;
using zk::ZK;
using Fault = FakeTerminal::Fault;
using Kind = FakeTerminal::FaultKind;
using State = FakeTerminal::State;
using Clock = std::chrono::steady_clock;

const std::string kFirmware = "Ver 1.0.0 Jan 1 2024";

// A 10-byte live event record for PIN `pin`.
std::string live10(std::uint16_t pin) {
    // Two bytes of PIN, two fixed bytes and the six of the time make the ten. The explicit length
    // 2 matters: built from the bare literal, the string would stop at its zero byte and the
    // record would be one byte short.
    return zkwire::le16(pin) + std::string("\x01\x00", 2) + zkdev::time6(2024, 1, 2, 3, 4, 5);
}

std::size_t count(const std::vector<FakeTerminal::Packet>& got, std::uint16_t command) {
    std::size_t n = 0;
    for (const auto& p : got) n += p.command == command;
    return n;
}

// Keeps the order of arrival, so back() is the latest packet of that command. Callers that use
// back() rely on at least one having been sent.
std::vector<FakeTerminal::Packet> sent(FakeTerminal& term, std::uint16_t command) {
    std::vector<FakeTerminal::Packet> out;
    for (auto& p : term.received())
        if (p.command == command) out.push_back(p);
    return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A fake terminal holding two users, together with the device behind it and a way to make clients
// for it. Tests declare it before the client, so the client is destroyed first, while the terminal
// still exists.
class Terminal {
public:
    explicit Terminal(bool udp) : udp_(udp), term(talvo::test::local_terminal(FakeTerminal::Config{0, udp, 30})), dev(term) {
        talvo::test::install_records(term);
        term.with_state([](State& s) {
            s.users = {zkrec::user72(5, 0, "", "Ann", 0, "", "12"), zkrec::user72(9, 0, "", "Bob", 0, "", "34")};
        });
    }
    // Client and terminal get the same transport flag. The packets of the connect are forgotten
    // before returning, so later counts of acknowledgements and commands start at zero.
    std::unique_ptr<ZK> client(double timeout = 0.5) {
        auto c = std::make_unique<ZK>(term.address(), term.port(), timeout, std::int64_t{0}, udp_, true);
        c->connect();
        term.clear_received();
        return c;
    }
    // Waits until the client's acknowledgements reached the terminal.
    std::size_t acks(std::size_t at_least) {
        // Waiting first gives acknowledgements still in transit time to arrive. The count is then
        // taken afresh, so surplus ones that have arrived show up too, and a shortfall becomes a
        // failed comparison in the caller.
        term.wait_for([&](const auto& got) { return count(got, zkwire::kAckOk) >= at_least; });
        return count(term.received(), zkwire::kAckOk);
    }
    // The session is in step: a command gets its own reply.
    void expect_in_step(ZK& c) {
        EXPECT_EQ(c.get_firmware_version(), kFirmware);
        // Events still arriving are acknowledged meanwhile, so the command is
        // the last packet that is not an acknowledgement.
        const auto got = term.received();
        const auto command = std::find_if(got.rbegin(), got.rend(), [](const auto& p) { return p.command != zkwire::kAckOk; });
        // Guards the dereference below: with no command found, the search ends at rend().
        ASSERT_NE(command, got.rend());
        // Must come before the door query, which sends a command of its own and so would no longer
        // match the packet found above.
        EXPECT_EQ(c.reply_id(), command->reply_id);
        EXPECT_TRUE(c.get_lock_state()) << "the door-state query gets its own answer";
        EXPECT_TRUE(c.is_connect);
    }

private:
    bool udp_;

public:
    // The constructor's own initialiser takes the place of this default, so the requested
    // transport applies.
    FakeTerminal term{talvo::test::local_terminal()};
    // Built from term, so it has to stay declared after it: members are initialised in order of
    // declaration and destroyed in reverse.
    FakeDevice dev;
};

// ---------------------------------------------------------------------------
// One table over the exchange: each case spoils one answer with unasked
// packets; the command gets its own reply, every event is acknowledged once
// (and, in a capture, handed over), and the next exchange is in step.

struct Case {
    const char* name;
    bool udp;
    // Added in this order once the client is connected, so the connect itself runs undisturbed.
    std::vector<Fault> faults;
    // Runs the operation and checks its own result; returns the PINs a live
    // capture handed over.
    std::function<std::vector<std::string>(ZK&, Terminal&)> run;
    // Compared for equality, so an event acknowledged twice fails just like one not acknowledged.
    std::size_t acks;                  // acknowledgements the client sends
    std::vector<std::string> punches;  // handed over by the capture
};

// `skip` lets that many matching commands pass first: with 1, a capture's registration goes
// through and its tear-down, the same command, is hit. `at` picks the place inside an answer of
// several packets, 0 being ahead of the whole reply.
Fault event_before(std::uint16_t command, const std::string& payload, int skip = 0, int at = 0) {
    return {.kind = Kind::EventBefore, .command = command, .skip = skip, .value = at, .payload = payload};
}

std::vector<std::string> firmware(ZK& c, Terminal&) {
    EXPECT_EQ(c.get_firmware_version(), kFirmware);
    return {};
}

// The first loop takes items until a wait runs out, which next() reports as true with an empty
// item. Raising the flag then makes next() finish the capture, and the second loop collects what
// arrives during the tear-down: the event for PIN 8 in the last table row is handed over there.
std::vector<std::string> capture(ZK& c, Terminal&, double new_timeout = 0.2) {
    auto cap = c.live_capture(new_timeout);
    std::vector<std::string> got;
    std::optional<zk::Attendance> item;
    while (cap.next(item) && item) got.push_back(item->user_id);
    c.end_live_capture = true;
    while (cap.next(item))
        if (item) got.push_back(item->user_id);
    // The capture waits with its own time-out; the client's normal one must be back in force once
    // it has ended.
    EXPECT_EQ(c.recv_timeout(), c.timeout());
    return got;
}

TEST(ZkExchange, UnaskedPacketsAroundReplies) {
    const std::vector<Case> cases = {
        {"event before the reply", false, {event_before(zkdev::kGetVersion, live10(1))}, firmware, 1, {}},
        {"event before the reply over UDP", true, {event_before(zkdev::kGetVersion, live10(1))}, firmware, 1, {}},
        {"two events before the reply",
         false,
         {event_before(zkdev::kGetVersion, live10(1)), event_before(zkdev::kGetVersion, live10(2))},
         firmware,
         2,
         {}},
        {"event between two replies",
         false,
         {{.kind = Kind::EventAfter, .command = zk::CMD_ENABLEDEVICE, .payload = live10(1)}},
         [](ZK& c, Terminal&) {
             // The event follows this command's reply, so it is the next command that finds it
             // ahead of its own answer.
             EXPECT_TRUE(c.enable_device());
             EXPECT_TRUE(c.disable_device());
             return std::vector<std::string>{};
         },
         1,
         {}},
        {"stale reply id before the reply", false, {{.kind = Kind::StaleBefore, .command = zkdev::kGetVersion}}, firmware,
         0, {}},
        {"stale reply id over UDP", true, {{.kind = Kind::StaleBefore, .command = zkdev::kGetVersion}}, firmware, 0, {}},
        {"refused door query after an event",
         false,
         {event_before(zkrec::kDoorStateRrq, live10(1)), {.kind = Kind::Refuse, .command = zkrec::kDoorStateRrq}},
         [](ZK& c, Terminal&) {
             // The refusal must still be taken as the answer to the query, giving false, although
             // an event came in ahead of it.
             EXPECT_FALSE(c.get_lock_state());
             return std::vector<std::string>{};
         },
         1,
         {}},
        {"event among the data packets of a bulk read",
         false,
         {event_before(zk::CMD_READ_BUFFER, live10(1), 0, 2)},
         [](ZK& c, Terminal& t) {
             // A small packet limit spreads the user table over several data packets, so that
             // place 2 falls among them.
             t.term.with_state([](State& s) { s.data_packet_max = 50; });
             const auto users = c.get_users();
             // Both users must come out: an event mistaken for table data would spoil the records.
             EXPECT_EQ(users.size(), 2u);
             return std::vector<std::string>{};
         },
         1,
         {}},
        {"event before the chunk reply over UDP",
         true,
         {event_before(zk::CMD_READ_BUFFER, live10(1), 0, 1)},
         [](ZK& c, Terminal&) {
             EXPECT_EQ(c.get_users().size(), 2u);
             return std::vector<std::string>{};
         },
         1,
         {}},
        {"event before a closing step of an enrolment",
         false,
         {event_before(zkdev::kStartVerify, zkdev::enroll_event(0))},
         [](ZK& c, Terminal& t) {
             t.dev.with([](State&, DeviceState& d) {
                 // Seven scripted events plus the one pushed ahead of the verify reply give the
                 // eight acknowledgements expected.
                 d.enroll_events = {zkdev::enroll_event(1), zkdev::enroll_event(100), zkdev::enroll_event(1),
                                    zkdev::enroll_event(100), zkdev::enroll_event(1), zkdev::enroll_event(100),
                                    zkdev::enroll_event(0)};
             });
             c.enroll_timeout = 0.3;
             EXPECT_TRUE(c.enroll_user(7, 0, "12"));
             return std::vector<std::string>{};
         },
         8,
         {}},
        {"first enrolment event before the start's reply",
         false,
         {event_before(zkdev::kStartEnroll, zkdev::enroll_event(1))},
         [](ZK& c, Terminal& t) {
             // The scripted events follow the start's reply: the pushed one is the first.
             t.dev.with([](State&, DeviceState& d) {
                 // With the pushed event in front, these six complete the same sequence of seven
                 // as in the row above, hence seven acknowledgements. Losing the pushed one would
                 // leave the sequence without its start.
                 d.enroll_events = {zkdev::enroll_event(100), zkdev::enroll_event(1), zkdev::enroll_event(100),
                                    zkdev::enroll_event(1), zkdev::enroll_event(100), zkdev::enroll_event(0)};
             });
             c.enroll_timeout = 0.3;
             EXPECT_TRUE(c.enroll_user(7, 0, "12"));
             return std::vector<std::string>{};
         },
         7,
         {}},
        {"event before the capture's registration reply",
         false,
         {event_before(zkdev::kRegEvent, live10(4))},
         [](ZK& c, Terminal& t) { return capture(c, t); },
         1,
         {"4"}},
        {"event before the capture's registration reply over UDP",
         true,
         {event_before(zkdev::kRegEvent, live10(4))},
         [](ZK& c, Terminal& t) { return capture(c, t); },
         1,
         {"4"}},
        {"event before the reply of a command between items",
         false,
         {event_before(zkdev::kGetVersion, live10(6))},
         [](ZK& c, Terminal&) {
             auto cap = c.live_capture(0.2);
             std::optional<zk::Attendance> item;
             // Nothing has been sent yet, so this wait runs out: true with an empty item means the
             // capture goes on.
             EXPECT_TRUE(cap.next(item));
             EXPECT_FALSE(item);
             // The event arrives while this command awaits its reply. It must be acknowledged here
             // and kept for the capture, whose next item it becomes.
             EXPECT_EQ(c.get_firmware_version(), kFirmware);
             EXPECT_TRUE(cap.next(item));
             std::vector<std::string> got;
             if (item) got.push_back(item->user_id);
             c.end_live_capture = true;
             EXPECT_FALSE(cap.next(item));
             return got;
         },
         1,
         {"6"}},
        {"event before the reply of the capture's tear-down",
         false,
         {event_before(zkdev::kRegEvent, live10(8), 1)},
         [](ZK& c, Terminal& t) { return capture(c, t); },
         1,
         {"8"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row gets a fresh terminal and client, so faults, settings and counts of one row
        // cannot reach the next.
        Terminal t(k.udp);
        auto c = t.client();
        for (const auto& f : k.faults) t.term.add_fault(f);
        const auto got = k.run(*c, t);
        EXPECT_EQ(got, k.punches);
        EXPECT_EQ(t.acks(k.acks), k.acks);
        // The check that follows asks for the firmware version, the very command many rows spoil,
        // so a leftover fault would hit it.
        t.term.clear_faults();
        t.expect_in_step(*c);
    }
}

// ---------------------------------------------------------------------------
// Every wait is bounded.

TEST(ZkExchange, EnrolmentWithEventsThatNeverStop) {
    Terminal t(false);
    auto c = t.client();
    // Longer than the 100 ms between events, so no single wait runs out and the overall deadline
    // is what gets tested.
    c->enroll_timeout = 0.5;
    c->enroll_deadline = std::chrono::milliseconds(800);
    // Two events make a cycle: at one event per 100 ms the cycle cap would end
    // the enrolment only after 200 s, so the deadline is what ends it.
    c->enroll_max_cycles = 1000;
    t.term.add_fault(
        {.kind = Kind::EventsKeepComing, .command = zkdev::kStartEnroll, .value = 100, .payload = zkdev::enroll_event(1)});
    const auto start = Clock::now();
    EXPECT_FALSE(c->enroll_user(7, 0, "12"));
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.8) << "it ran until the deadline";
    // The wide margin tolerates a slow machine and is still far from the 200 s of the cycle cap.
    EXPECT_LT(took, 0.8 + 10.0) << "it ended at the deadline, long before the cycle cap";
    // Enrolment waits with a time-out of its own, which must not stay in force after a failed run
    // either.
    EXPECT_EQ(c->recv_timeout(), c->timeout());
    // The events keep coming: every command still gets its own reply.
    t.expect_in_step(*c);
    t.expect_in_step(*c);
}

// Events arrive every 20 ms, far more often than the 0.4 s time-out. If each one started the wait
// anew, it would never end; the time-out has to cover the wait as a whole.
TEST(ZkExchange, ReplyAwaitedWhileEventsKeepComingRunsOutInTime) {
    Terminal t(false);
    auto c = t.client(0.4);
    t.term.add_fault({.kind = Kind::EventsKeepComing, .command = zk::CMD_ENABLEDEVICE, .value = 20, .payload = live10(1)});
    t.term.add_fault({.kind = Kind::Silent, .command = zk::CMD_DISABLEDEVICE});
    // Sets off the stream of events; the silent command after it then has nothing but events to
    // read.
    EXPECT_TRUE(c->enable_device());
    const auto start = Clock::now();
    EXPECT_THROW(c->disable_device(), zk::ZKNetworkError);
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_FALSE(c->is_connect) << "a wait that ran out drops the session";
}

TEST(ZkExchange, UdpChunkOfEndlessDataHasOneDeadline) {
    Terminal t(true);
    auto c = t.client(0.4);
    // The chunk is announced, then data datagrams keep coming without the closing acknowledgement.
    t.term.on(zk::CMD_READ_BUFFER, [](FakeTerminal&, const FakeTerminal::Packet&) {
        return std::vector<FakeTerminal::Reply>{{zk::CMD_PREPARE_DATA, zkwire::le32(100000) + zkwire::le32(0)}};
    });
    // The event code turns the pushed packets into data. At 64 bytes every 20 ms, the announced
    // 100000 bytes would need about 1563 packets, or 31 s, so finishing within 2 s means the
    // deadline cut the chunk short.
    t.term.add_fault({.kind = Kind::EventsKeepComing,
                      .command = zk::CMD_READ_BUFFER,
                      .value = 20,
                      .payload = std::string(64, 'd'),
                      .event_code = zk::CMD_DATA});
    t.term.with_state([](State& s) { s.tables[{zk::CMD_USERTEMP_RRQ, zk::FCT_USER}] = std::string(100000, 'x'); });
    const auto start = Clock::now();
    // The kind of error is left open; what counts is that the read fails, and in time.
    EXPECT_ANY_THROW(c->read_with_buffer(zk::CMD_USERTEMP_RRQ, zk::FCT_USER));
    EXPECT_LT(seconds_since(start), 2.0);
}

// ---------------------------------------------------------------------------
// Stopping a live capture.

TEST(ZkLiveStop, StopAskedDuringSetUpIsKept) {
    Terminal t(false);
    auto c = t.client();
    ZK* client = c.get();
    t.term.on(zkdev::kRegEvent, [client](FakeTerminal&, const FakeTerminal::Packet& p) {
        // A non-zero mask is the registration, zero the tear-down. The flag goes up before the
        // reply is sent, so a set-up that cleared it after the reply would lose the stop.
        if (zkwire::rd32(p.payload, 0) != 0) client->end_live_capture = true;
        return std::vector<FakeTerminal::Reply>{{zkwire::kAckOk, ""}};
    });
    auto cap = c->live_capture(5.0);
    const auto start = Clock::now();
    std::optional<zk::Attendance> item;
    EXPECT_FALSE(cap.next(item));
    EXPECT_FALSE(item);
    // Well below the 5 s time-out of the capture, so a wait for an event would be noticed.
    EXPECT_LT(seconds_since(start), 1.0) << "no wait for an event";
    // The last registration command carries a zero mask: the capture was torn down even though it
    // handed over nothing.
    EXPECT_EQ(sent(t.term, zkdev::kRegEvent).back().payload, std::string(4, '\0'));
}

// Needed because the default action of SIGUSR1 ends the process, while an ignored signal would not
// interrupt the wait. The interruption is the whole effect.
void no_op(int) {}

TEST(ZkLiveStop, SignalDuringTheWaitEndsItAtOnce) {
    struct sigaction action {};
    action.sa_handler = no_op;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the wait sees the interruption
    // Left installed: a signal still on its way must find a handler.
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    Terminal t(false);
    auto c = t.client();
    auto cap = c->live_capture(10.0);
    // Taken on the test's own thread, the one that blocks in next(), so the signal is aimed at
    // that wait.
    const pthread_t consumer = pthread_self();
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    {
        std::jthread other([&] {
            t.term.wait_for([](const auto& got) { return count(got, zkdev::kRegEvent) >= 1; }, 5000);
            // What an interrupt handler does: raise the flag; the signal may come
            // before the wait begins, so repeat it until the capture has ended.
            for (int i = 0; i < 250 && !done; ++i) {
                c->end_live_capture = true;
                pthread_kill(consumer, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::optional<zk::Attendance> item;
        // A wait that runs out returns true with an empty item, so the loop goes on until the
        // capture reports its end.
        while (cap.next(item)) {
        }
        // Has to precede the closing brace, where the jthread is joined: otherwise the helper
        // would run through its remaining rounds and the time check below would fail.
        done = true;
    }
    EXPECT_LT(seconds_since(start), 5.0) << "well before the 10 s time-out";
    EXPECT_EQ(sent(t.term, zkdev::kRegEvent).back().payload, std::string(4, '\0'));
    // The interrupted wait must count as a stop and not as a network failure, which would drop the
    // session.
    EXPECT_TRUE(c->is_connect);
    t.expect_in_step(*c);
}

}  // namespace
