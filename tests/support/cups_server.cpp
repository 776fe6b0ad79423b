/*
 * Runs a private cupsd for the tests and collects what its queues print. The constructor builds a
 * folder with configuration, spool and backend, starts the daemon on a socket inside it and waits
 * for an answer. Queues added through lpadmin get a device URI that names a file under out, the
 * backend script copies each job there, and take_output picks it up. The process id is the shared
 * state: it is positive only while a started daemon is ours to stop, and every failure leaves it
 * at -1 with a reason in why_.
 */
#include "support/cups_server.hpp"
#include "support/wait_until.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace talvo::test {

namespace fs = std::filesystem;

namespace {

// The backend of the test queues: the device URI names the file the job is copied to.
// Written to a temporary name first and renamed, so that a reader never sees half a job.
constexpr const char* kBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct talvocopy "Unknown" "Copy to a file"'
  exit 0
fi
target="${DEVICE_URI#talvocopy:}"
if [ -n "$6" ]; then cat "$6" > "$target.part" || exit 1; else cat > "$target.part" || exit 1; fi
mv "$target.part" "$target"
)";

// Looks in fixed system folders instead of PATH, since an ordinary user's PATH often lacks the
// sbin folders. The first match wins.
std::optional<fs::path> find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::error_code ec;
        const fs::path p = fs::path(dir) / name;
        if (fs::exists(p, ec)) return p;
    }
    return std::nullopt;
}

// The stream is a temporary, so the text is flushed and the file closed before the permissions
// change. They replace the whole mode, whatever the umask gave.
void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

// A file that cannot be opened gives an empty text, so the logs can be asked for before cupsd has
// written any.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}


}  // namespace

// The parameter has been moved from by the time the body runs, so the body uses name_ throughout.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    // A variable that was not set before is removed, because an empty value is not the same as
    // none.
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
}

CupsServer::CupsServer() {
    // The tools are looked for before anything is created, so these early returns leave dir_ empty
    // and the destructor has nothing to remove.
    const auto cupsd = find_program("cupsd");
    if (!cupsd) {
        why_ = "cupsd is not installed (Debian package cups-daemon)";
        return;
    }
    for (const char* tool : {"lpadmin", "lpstat"}) {
        if (!find_program(tool)) {
            why_ = std::string(tool) + " is not installed (Debian package cups-client)";
            return;
        }
    }
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("talvo-cups-" + std::to_string(rd() % 1000000000u));
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const char* sub : {"conf", "cache", "state", "spool", "log", "run", "out", "bin/backend"})
        fs::create_directories(dir_ / sub);
    // The scheduler runs its helpers as another user: they must reach the folders.
    for (auto& e : fs::recursive_directory_iterator(dir_))
        if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
    // The loop above visits only what lies inside dir_, so the folder itself needs its own call.
    fs::permissions(dir_, fs::perms(0755));
    // Open to all users, so that a job can be written here whichever user the backend runs as.
    fs::permissions(dir_ / "out", fs::perms(0777));
    // ServerBin points into this folder, so the installed helper programs are linked in while the
    // backend folder holds only the test's own script.
    fs::create_directory_symlink("/usr/lib/cups/daemon", dir_ / "bin" / "daemon", ec);
    // Owner-only: the scheduler runs such a backend as the owner.
    write_file(dir_ / "bin" / "backend" / "talvocopy", kBackend, fs::perms(0700));
    socket_ = (dir_ / "run" / "cups.sock").string();

    const std::string d = dir_.string();
    write_file(dir_ / "conf" / "cups-files.conf",
               "ServerRoot " + d + "/conf\nCacheDir " + d + "/cache\nStateDir " + d + "/state\n" +
                   "RequestRoot " + d + "/spool\nTempDir " + d + "/spool\nServerBin " + d + "/bin\n" +
                   "DataDir /usr/share/cups\nAccessLog " + d + "/log/access_log\nErrorLog " + d +
                   "/log/error_log\nPageLog " + d + "/log/page_log\nFileDevice No\nSandboxing Relaxed\n",
               fs::perms(0644));
    write_file(dir_ / "conf" / "cupsd.conf",
               "LogLevel info\nListen " + socket_ +
                   "\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                   "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                   "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n",
               fs::perms(0644));

    const std::string conf = d + "/conf/cupsd.conf", files = d + "/conf/cups-files.conf";
    // With -f cupsd stays in the foreground, so the process started here is the daemon itself and
    // its id can be waited for and signalled. The pointers in argv refer to these strings, which
    // must not change before the spawn.
    std::vector<std::string> argv_s = {cupsd->string(), "-f", "-c", conf, "-s", files};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = d + "/log/stdout";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open of descriptor 1, so that error output joins standard output in the same
    // file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        why_ = "cupsd could not be started: " + std::string(strerror(rc));
        return;
    }
    pid_ = pid;
    bool exited = false;
    // The wait ends early when the daemon exits, so a bad configuration does not cost the full 15
    // seconds. A socket file alone is not enough; lpstat must also succeed through it.
    const bool up = wait_until(
        [&] {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                return true;
            }
            return fs::exists(socket_) && client("lpstat", {"-r"}).exit_code == 0;
        },
        std::chrono::seconds(15));
    // The wait also reports success when the process has exited, so that flag has to be tested as
    // well.
    if (exited || !up) {
        why_ = std::string("cupsd did not start") + (exited ? " (it exited)" : " in time") + ": " +
               read_file(dir_ / "log" / "stdout") + error_log();
        // An exited child was already reaped by waitpid above, so only one that is still running
        // is killed and waited for.
        if (!exited) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
}

CupsServer::~CupsServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // The daemon gets five seconds to end by itself before SIGKILL. It is reaped either way
        // before its folder is removed.
        const bool gone = wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                     std::chrono::seconds(5));
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

ToolResult CupsServer::client(const std::string& command, const std::vector<std::string>& args) const {
    const auto program = find_program(command);
    // The -h option comes first and points the tool at this socket instead of the machine's own
    // service.
    std::vector<std::string> argv = {program ? program->string() : command, "-h", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, 30);
}

bool CupsServer::add_queue(const std::string& name, bool as_default) {
    // For Front_Desk the URI is talvocopy: followed by the path of out/Front_Desk.pdf, and the
    // backend strips the scheme to get its target. The -E has to follow -p: there it enables the
    // queue and lets it accept jobs, while before it would ask for encryption.
    const ToolResult r = client("lpadmin", {"-p", name, "-v", "talvocopy:" + output(name).string(), "-E"});
    if (r.exit_code != 0) {
        why_ = "lpadmin -p " + name + ": " + r.err + r.out;
        return false;
    }
    if (as_default) {
        const ToolResult d = client("lpadmin", {"-d", name});
        if (d.exit_code != 0) {
            why_ = "lpadmin -d " + name + ": " + d.err + d.out;
            return false;
        }
    }
    return true;
}

fs::path CupsServer::output(const std::string& queue) const { return dir_ / "out" / (queue + ".pdf"); }

std::optional<std::string> CupsServer::take_output(const std::string& queue, std::chrono::milliseconds limit) {
    const fs::path p = output(queue);
    // The backend renames a finished copy into place, so a file that exists is complete. Two jobs
    // sent without a call in between share one name, and the later replaces the earlier.
    if (!wait_until([&] { return fs::exists(p); }, limit)) return std::nullopt;
    std::string bytes = read_file(p);
    std::error_code ec;
    fs::remove(p, ec);
    return bytes;
}

std::string CupsServer::error_log() const { return read_file(dir_ / "log" / "error_log"); }

}  // namespace talvo::test
