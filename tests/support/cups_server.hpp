#pragma once
// A print service of the test's own: cupsd with a private configuration folder, served only
// on a Unix socket inside that folder (no network port), whose queues copy every job they
// get to a file. Nothing of the machine's own print set-up is read or changed.

#include "support/pdf_tools.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class CupsServer {
public:
    // Starts cupsd and waits until it answers. When it cannot, ok() is false and why() says
    // what is missing or what went wrong.
    CupsServer();
    // Stops cupsd and removes the folder.
    ~CupsServer();
    CupsServer(const CupsServer&) = delete;
    CupsServer& operator=(const CupsServer&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& why() const { return why_; }
    // The value for CUPS_SERVER: the path of the socket.
    const std::string& socket() const { return socket_; }

    // A CUPS client command (lpadmin, lpstat, ...) aimed at this server.
    ToolResult client(const std::string& command, const std::vector<std::string>& args) const;
    // Adds an enabled queue that takes jobs; with `as_default`, it becomes the default
    // destination. True when lpadmin accepted it (else the reason is in why()).
    bool add_queue(const std::string& name, bool as_default = false);
    // Where the jobs of a queue land (the last job's bytes).
    std::filesystem::path output(const std::string& queue) const;
    // Waits for a job of the queue to land and returns its bytes, removing the file so that
    // the next job can be told apart; none when nothing came within the limit.
    std::optional<std::string> take_output(const std::string& queue,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The scheduler's error log, for messages when something did not come.
    std::string error_log() const;

private:
    std::filesystem::path dir_;
    std::string socket_;
    std::string why_;
    pid_t pid_ = -1;
};

}  // namespace talvo::test
