#pragma once
// The fake terminal's device side: fingerprint templates (single reads,
// deletes and the buffered upload of users with templates), options and
// information, scripted enrolments and pushed live events. Its own codec,
// independent of the client's.
//
// FakeDevice registers the handlers on a FakeTerminal and keeps the extra
// state behind the terminal's lock. Options are answered from
// State::options as "name=value\0", or byte for byte from
// DeviceState::option_payloads; an option in neither is refused.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_terminal.hpp"

namespace talvo::test {

namespace zkdev {

inline constexpr std::uint16_t kOptionsRrq = 11;
inline constexpr std::uint16_t kOptionsWrq = 12;
inline constexpr std::uint16_t kDeleteUserTemp = 19;
inline constexpr std::uint16_t kStartVerify = 60;
inline constexpr std::uint16_t kStartEnroll = 61;
inline constexpr std::uint16_t kCancelCapture = 62;
inline constexpr std::uint16_t kGetPinWidth = 69;
inline constexpr std::uint16_t kGetUserTemp = 88;
inline constexpr std::uint16_t kSaveUserTemps = 110;
inline constexpr std::uint16_t kDelUserTemp = 134;
using zkwire::kRegEvent;
inline constexpr std::uint16_t kGetVersion = 1100;
inline constexpr std::uint16_t kAckUnknown = 65535;

// A template table entry: length (template + 6), slot, finger, validity, template.
std::string template_entry(std::uint16_t uid, int fid, int valid, const std::string& tmpl);
// The payload of an enrolment event: result code and the two values after it.
std::string enroll_event(std::uint16_t code, std::uint16_t a = 0, std::uint16_t b = 0);
// The six-byte time of live events.
std::string time6(int year, int month, int day, int hour, int minute, int second);

}  // namespace zkdev

struct DeviceState {
    // Option name -> the exact reply payload (ahead of State::options).
    std::map<std::string, std::string> option_payloads;
    std::optional<std::string> firmware = std::string("Ver 1.0.0 Jan 1 2024") + '\0';  // no value: refused
    std::optional<std::string> pin_width = std::string(1, '\x09');                     // no value: refused

    // Enrolment: the events sent after the accepted start, one more after
    // each acknowledgement; once they ran out, `endless` (when set) answers
    // every acknowledgement.
    std::vector<std::string> enroll_events;
    std::size_t enroll_sent = 0;
    std::optional<std::string> endless;
    std::string last_enroll_request;

    // Live events: sent right after a registration for events (flags not 0).
    std::vector<FakeTerminal::Reply> live_events;
    std::uint32_t registered = 0;  // flags of the last registration

    // The buffered upload of users with templates.
    int saves = 0;
    std::string last_upload;
};

class FakeDevice {
public:
    explicit FakeDevice(FakeTerminal& term);

    // Runs f(terminal state, device state) under the terminal's lock.
    template <class F>
    auto with(F&& f) {
        return term_.with_state([&](FakeTerminal::State& s) { return f(s, *dev_); });
    }

private:
    FakeTerminal& term_;
    std::shared_ptr<DeviceState> dev_;
};

}  // namespace talvo::test
