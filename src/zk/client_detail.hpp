#pragma once
// Pieces shared by the protocol client's source files; not part of its
// interface.

#include <netinet/in.h>
#include <sys/time.h>

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

namespace talvo::zk {

class ZK;

namespace detail {

using Clock = std::chrono::steady_clock;

// A failure of the socket itself, with the text that callers see.
class SocketError : public std::system_error {
public:
    SocketError(int err, std::string text)
        : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Throws the socket failure for an error number (EAGAIN counts as a time-out).
[[noreturn]] void throw_errno(int err);
sockaddr_in make_addr(const std::string& ip, int port);
// Milliseconds for poll(), rounded up; 0 for no time.
int to_ms(double seconds);
// Connects fd to addr within timeout seconds; returns 0 or the error number.
int connect_within(int fd, const sockaddr_in& addr, double timeout);
timeval to_timeval(double seconds);
// Receive and send time-out of a socket.
void set_timeouts(int fd, double seconds);

bool is_timeout(const std::system_error& e);
// A diagnostic line, when the client is verbose.
void say(const ZK& zk, const std::string& line);
// Always written: a closing step that failed is worth a line in the server log.
void warn(const std::string& line);
std::string what_of(const std::exception_ptr& e);

// Runs one closing step; keeps the first failure and goes on with the next.
template <class F>
void closing_step(std::exception_ptr& first, F&& step) {
    try {
        step();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
}

}  // namespace detail
}  // namespace talvo::zk
