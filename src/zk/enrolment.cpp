// Fingerprint enrolment and the small commands it shares with live capture.

#include <algorithm>
#include <iostream>

#include "zk/base.hpp"
#include "zk/client_detail.hpp"
#include "zk/events.hpp"

namespace talvo::zk {

using namespace detail;

bool ZK::cancel_capture() { return send_command(CMD_CANCELCAPTURE).status; }

bool ZK::verify_user() {
    if (!send_command(CMD_STARTVERIFY).status) throw ZKErrorResponse("Cant Verify");
    return true;
}

void ZK::reg_event(std::uint32_t flags) {
    Bytes payload;
    put_u32(payload, flags);
    if (!send_command(CMD_REG_EVENT, payload).status)
        throw ZKErrorResponse("cant' reg events " + std::to_string(flags));
}

bool ZK::set_sdk_build_1() { return send_command(CMD_OPTIONS_WRQ, "SDKBuild=1").status; }

bool ZK::enroll_user(int uid, int temp_id, const std::string& user_id_given) {
    std::string user_id = user_id_given;
    if (user_id.empty()) {
        const auto users = get_users();
        auto it = std::find_if(users.begin(), users.end(), [uid](const User& u) { return u.uid == uid; });
        if (it == users.end()) return false;
        user_id = it->user_id;
    }
    const Bytes request = start_enroll_request(user_id, temp_id, tcp);
    cancel_capture();
    // An event the terminal pushes before its answer to the start belongs to
    // the enrolment: keep it.
    keep_events(true);
    try {
        if (!send_command(CMD_STARTENROLL, request).status)
            throw ZKErrorResponse("Cant Enroll user #" + std::to_string(uid) + " [" + std::to_string(temp_id) + "]");
    } catch (...) {
        keep_events(false);
        throw;
    }

    // The terminal is enrolling from here on: whatever happens below, the
    // closing steps run before the call returns.
    const auto deadline = Clock::now() + enroll_deadline;
    const auto seconds_left = [&] { return std::chrono::duration<double>(deadline - Clock::now()).count(); };
    EnrollTracker tracker(tcp, enroll_max_cycles);
    std::exception_ptr failure;
    bool out_of_time = false;  // the deadline passed
    bool capped = false;       // the cycle cap was reached
    try {
        while (!tracker.done()) {
            const double left = seconds_left();
            if (left <= 0) {
                out_of_time = true;
                break;
            }
            const auto stage = tracker.stage();
            if (stage == EnrollTracker::Stage::First)
                say(*this, "A:" + std::to_string(tracker.attempts()) + " esperando primer regevent");
            else if (stage == EnrollTracker::Stage::Second)
                say(*this, "A:" + std::to_string(tracker.attempts()) + " esperando 2do regevent");
            Bytes packet;
            // An event that came while a reply was awaited was acknowledged then.
            if (auto queued = next_queued_event()) {
                packet = std::move(*queued);
            } else {
                set_recv_timeout(std::min(enroll_timeout, left));
                try {
                    packet = receive_frame();
                } catch (const std::system_error& e) {
                    if (is_timeout(e) && Clock::now() >= deadline) {
                        out_of_time = true;
                        break;
                    }
                    throw;
                }
                if (packet.empty()) throw ZKNetworkError("connection closed by the terminal");
                ack_ok();
            }
            tracker.feed(packet);
            const std::uint16_t code = tracker.last_code();
            const bool ended_early = packet.size() > 8 && (code == 4 || code == 6);
            if (stage == EnrollTracker::Stage::Second && tracker.done() && !ended_early) capped = true;
            if (verbose) {
                std::cout << to_hex(packet) << std::endl << "res " << code << std::endl;
                if (stage == EnrollTracker::Stage::First && tracker.done())
                    say(*this, tcp ? "posible timeout  o reg Fallido" : "posible timeout");
                else if (stage == EnrollTracker::Stage::Second && ended_early)
                    say(*this, "posible timeout  o reg Fallido");
                else if (stage == EnrollTracker::Stage::Second && code == 100)
                    say(*this, "ok, continue?");
                else if (stage == EnrollTracker::Stage::Final && tracker.enrolled())
                    say(*this, "enroll ok " + std::to_string(read_u16(packet + Bytes(24, '\0'), tcp ? 18 : 10)) +
                                   " " + std::to_string(read_u16(packet + Bytes(24, '\0'), tcp ? 20 : 12)));
                else if (stage == EnrollTracker::Stage::Final && code == 5)
                    say(*this, "finger duplicate");
                else if (stage == EnrollTracker::Stage::Final && (code == 4 || code == 6))
                    say(*this, "posible timeout");
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    keep_events(false);
    if (out_of_time) say(*this, "enrollment stopped: no result within the time allowed");
    if (capped) say(*this, "enrollment stopped after " + std::to_string(tracker.cycles()) + " cycles");
    const bool enrolled = !failure && !out_of_time && tracker.enrolled();

    if (capped && is_connect) {
        // The terminal may still be enrolling: let what it sends next pass
        // unacknowledged (so it asks for nothing more) while it is quiet for
        // half a second at most, and never past the enrolment's deadline.
        // The closing steps skip any event that still comes.
        try {
            for (double left = seconds_left(); left > 0; left = seconds_left()) {
                set_recv_timeout(std::min({enroll_timeout, 0.5, left}));
                receive_frame();
            }
        } catch (const std::system_error& e) {
            if (!is_timeout(e) && !failure) failure = std::current_exception();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }

    std::exception_ptr closing;
    closing_step(closing, [&] { set_recv_timeout(timeout()); });
    // Commands only while the session is still up (a broken link dropped it).
    if (is_connect) {
        closing_step(closing, [&] { reg_event(0); });
        closing_step(closing, [&] { cancel_capture(); });
        closing_step(closing, [&] { verify_user(); });
    }
    if (failure) {
        if (closing) warn("enrollment clean-up failed: " + what_of(closing));
        std::rethrow_exception(failure);
    }
    if (closing) {
        // After a stored finger a refused clean-up must not make the caller
        // enrol it again (the terminal would answer "duplicate"). After the
        // client itself gave up (deadline, cycle cap) the terminal may still
        // be sending events, so refusals are expected there as well.
        if (!enrolled && !out_of_time && !capped) std::rethrow_exception(closing);
        warn("enrollment clean-up failed: " + what_of(closing));
    }
    return enrolled;
}

}  // namespace talvo::zk
