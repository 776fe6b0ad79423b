#pragma once
// Failures of the terminal protocol client. One family: a caller that catches
// ZKError catches them all. Each carries its message and nothing else.

#include <stdexcept>
#include <string>

namespace talvo::zk {

class ZKError : public std::runtime_error {
public:
    explicit ZKError(const std::string& message) : std::runtime_error(message) {}
};

// A command was sent while the client had no session.
class ZKErrorConnection : public ZKError {
public:
    explicit ZKErrorConnection(const std::string& message) : ZKError(message) {}
};

// The terminal refused a command, or its answer was unusable.
class ZKErrorResponse : public ZKError {
public:
    explicit ZKErrorResponse(const std::string& message) : ZKError(message) {}
};

// The terminal was unreachable, or the socket or the framing of a reply failed.
class ZKNetworkError : public ZKError {
public:
    explicit ZKNetworkError(const std::string& message) : ZKError(message) {}
};

}  // namespace talvo::zk
