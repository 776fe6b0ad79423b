/*
 * Accepts TCP connections on one background thread and, depending on the mode, sends a fixed reply
 * and closes, or holds the connection open and discards what arrives. The constructor binds and
 * listens before it starts the thread, so clients can connect as soon as it returns. The
 * destructor wakes the thread through a pipe, joins it and only then closes the descriptors it was
 * using.
 */
#include "not_a_terminal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace talvo::test {

NotATerminal::NotATerminal(const std::string& address, std::uint16_t port, Mode mode) : mode_(mode) {
    if (::pipe(wake_) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::system_error(errno, std::generic_category(), "listen on " + address);
    socklen_t len = sizeof addr;
    // With port 0 the system picks one, so the bound port is read back for port().
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
}

NotATerminal::~NotATerminal() {
    char c = 1;
    [[maybe_unused]] auto w = ::write(wake_[1], &c, 1);
    thread_.join();
    for (int fd : open_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

int NotATerminal::accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

void NotATerminal::loop() {
    for (;;) {
        // Rebuilt each round: slot 0 is the listener, slot 1 the wake pipe, and the open
        // connections start at slot 2.
        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : open_) fds.push_back({fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            // Zero means the peer closed and a negative value an error; both drop the connection.
            // Unread data would make poll return at once every time.
            if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) {
                std::lock_guard<std::mutex> lock(mu_);
                std::erase(open_, fds[i].fd);
                ::close(fds[i].fd);
            }
        }
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
        if (mode_ == Mode::Junk) {
            static const char junk[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
            // The size leaves out the terminating zero, and MSG_NOSIGNAL keeps a peer that has
            // already gone from raising SIGPIPE in the test process.
            [[maybe_unused]] auto n = ::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
            ::close(fd);
        } else {
            open_.push_back(fd);
        }
    }
}

}  // namespace talvo::test
