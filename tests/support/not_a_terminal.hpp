#pragma once
// A listener that is not a terminal: it accepts TCP connections on an address and port and
// then either answers junk and closes, or keeps the connection open and never answers.
// Tests use it where discovery must tell a terminal from any other open port.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

class NotATerminal {
public:
    enum class Mode {
        Junk,    // writes a few bytes that are no protocol frame, then closes
        Silent,  // reads and discards, never writes; closes only when stopped
    };

    NotATerminal(const std::string& address, std::uint16_t port, Mode mode);
    ~NotATerminal();
    NotATerminal(const NotATerminal&) = delete;
    NotATerminal& operator=(const NotATerminal&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const;

private:
    void loop();

    Mode mode_;
    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mu_;
    int accepted_ = 0;
    std::vector<int> open_;
    std::thread thread_;
};

}  // namespace talvo::test
