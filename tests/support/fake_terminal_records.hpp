#pragma once
// The fake terminal's record side: capacity counters, user writes and
// deletes, the punch log, the clock and the clearing commands, with builders
// for the records a terminal stores (its own codec, independent of the
// client's).
//
// install_records(term) registers the handlers. The counters reply is made
// from the state: users, fingers and records count the stored tables unless
// state.counters holds a value under the counter's name ("users", "fingers",
// "records", "dummy", "cards", "fingers_cap", "users_cap", "rec_cap",
// "fingers_av", "users_av", "rec_av", "faces", "faces_cap"); the key
// "reply_bytes" cuts the reply to that many bytes (92 by default).

#include <cstdint>
#include <string>

#include "fake_terminal.hpp"

namespace talvo::test {

namespace zkrec {

inline constexpr std::uint16_t kUserWrq = 8;
inline constexpr std::uint16_t kClearData = 14;
inline constexpr std::uint16_t kClearAttLog = 15;
inline constexpr std::uint16_t kDeleteUser = 18;
inline constexpr std::uint16_t kUnlock = 31;
inline constexpr std::uint16_t kGetFreeSizes = 50;
inline constexpr std::uint16_t kWriteLcd = 66;
inline constexpr std::uint16_t kClearLcd = 67;
inline constexpr std::uint16_t kDoorStateRrq = 75;
inline constexpr std::uint16_t kGetTime = 201;
inline constexpr std::uint16_t kSetTime = 202;
inline constexpr std::uint16_t kRestart = 1004;
inline constexpr std::uint16_t kPowerOff = 1005;
inline constexpr std::uint16_t kRefreshData = 1013;
inline constexpr std::uint16_t kTestVoice = 1017;

// The terminal's packed clock value: months of 31 days, years of 12 months,
// counted from 2000-01-01 00:00:00.
std::uint32_t packed_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// Text fields are written as given (bytes), cut or zero-padded to width.
std::string field(const std::string& text, std::size_t width);

std::string user28(std::uint16_t uid, std::uint8_t privilege, const std::string& password, const std::string& name,
                   std::uint32_t card, std::uint8_t group, std::uint32_t pin);
std::string user72(std::uint16_t uid, std::uint8_t privilege, const std::string& password, const std::string& name,
                   std::uint32_t card, const std::string& group, const std::string& pin);

std::string punch8(std::uint16_t slot, std::uint8_t status, std::uint32_t time, std::uint8_t punch);
std::string punch16(std::uint32_t number, std::uint32_t time, std::uint8_t status, std::uint8_t punch);
std::string punch40(std::uint16_t slot, const std::string& pin, std::uint8_t status, std::uint32_t time,
                    std::uint8_t punch);
// The 9 bytes that may lead a 40-byte punch record.
std::string punch_marker();

// The counters reply for the state (see above). Call with the lock held.
std::string sizes_payload(const FakeTerminal::State& s);

}  // namespace zkrec

void install_records(FakeTerminal& term);

}  // namespace talvo::test
