/*
 * Re-runs the current gtest test in a child process under unshare and turns the child's exit
 * status and output into the parent's result. An environment variable marks the child: the parent
 * sets it for the spawn, and prepare and ip throw without it. External commands, the ip calls
 * among them, go through one spawn-and-wait helper. In the child, prepare must come before named
 * namespaces are added, since their entries lie under the tmpfs it mounts on /run, where enter
 * later opens them by path.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace talvo::test::netns {

namespace {

constexpr const char* kChildEnv = "TALVO_NETNS_CHILD";

// The result points into the strings of argv, so that vector must stay alive and unchanged until
// the spawn is done; the null pointer ends the list.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawns argv with stdout and stderr into a pipe (when `output`), the given environment
// additions; waits and returns the exit status (128 + signal when killed).
int spawn_wait(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, std::string* output) {
    int pipefd[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the child, while the dup2 copies on 1
    // and 2 lack the flag and survive the exec.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    for (const auto& e : extra_env) env_strings.push_back(e);
    auto envp = c_args(env_strings);
    auto args = c_args(argv);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    std::string out;
    char buf[4096];
    // The read ends only when no write end is left, hence the parent's own was closed above.
    // Draining before waitpid keeps a child with much output from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = out;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// GTEST_SKIP returns from the function it stands in, which must be void, so it cannot be used
// directly in run_in_namespace; callers still have to return themselves.
void skip(const std::string& why) { GTEST_SKIP() << why; }

bool prepared = false;

}  // namespace

void prepare() {
    // Never touch the machine's own namespaces: only the re-executed child does this.
    if (!inside()) throw std::logic_error("namespace set-up outside the namespace child");
    // A second call must not mount another tmpfs over /run, which would hide the namespaces added
    // since the first.
    if (prepared) return;
    prepared = true;
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        throw std::runtime_error(std::string("mounting a tmpfs on /run failed: ") + std::strerror(errno));
    ip({"link", "set", "lo", "up"});
}

namespace {

void child_setup() { prepare(); }

}  // namespace

bool inside() { return std::getenv(kChildEnv) != nullptr; }

int run(const std::vector<std::string>& argv, std::string* output) { return spawn_wait(argv, {}, output); }

void ip(const std::vector<std::string>& args) {
    if (!inside()) throw std::logic_error("ip changes outside the namespace child");
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int rc = run(argv, &out);
    if (rc != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        ADD_FAILURE() << cmd << "failed (" << rc << "): " << out;
        throw std::runtime_error("ip failed");
    }
}

bool run_in_namespace() {
    if (inside()) {
        child_setup();
        return true;
    }
    std::string why;
    int rc = -1;
    try {
        // A harmless trial run tells a machine that forbids namespaces (skip) from a test that
        // fails. If unshare itself cannot start, rc stays -1 and the test is skipped too.
        rc = run({"unshare", "-rnm", "true"}, &why);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (rc != 0) {
        skip("network namespaces not allowed here (unshare -rnm true: " + why + ")");
        return false;
    }
    try {
        // Only the exception for a program that cannot start matters here; the exit status is
        // ignored.
        run({"ip", "-V"}, nullptr);
    } catch (const std::exception& e) {
        skip(std::string("the ip program is missing (") + e.what() + ")");
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char exe[4096];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find the test binary";
        return false;
    }
    exe[n] = '\0';
    std::string out;
    rc = spawn_wait({"unshare", "-rnm", "--", exe, filter}, {std::string(kChildEnv) + "=1"}, &out);
    // Status 0 is not enough, because gtest also exits with 0 when the test was skipped or the
    // filter matched nothing; the summary must show one passed test.
    if (rc != 0 || out.find("[  PASSED  ] 1 test") == std::string::npos) {
        ADD_FAILURE() << "the test failed in its namespace (status " << rc << "):\n" << out;
    }
    return false;
}

void add_peer_namespace(const std::string& name, const std::string& here_dev, const std::string& here_cidr,
                        const std::string& peer_dev, const std::string& peer_cidr) {
    prepare();
    ip({"netns", "add", name});
    // The peer end is created directly inside the other namespace; the later calls with -n
    // configure it there.
    ip({"link", "add", here_dev, "type", "veth", "peer", "name", peer_dev, "netns", name});
    ip({"addr", "add", here_cidr, "dev", here_dev});
    ip({"link", "set", here_dev, "up"});
    ip({"-n", name, "addr", "add", peer_cidr, "dev", peer_dev});
    ip({"-n", name, "link", "set", peer_dev, "up"});
    ip({"-n", name, "link", "set", "lo", "up"});
}

void enter(const std::string& name) {
    const std::string path = "/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) throw std::runtime_error("setns " + name + ": " + std::strerror(errno));
}

}  // namespace talvo::test::netns
