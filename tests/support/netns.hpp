#pragma once
// Tests in network namespaces of their own.
//
// TALVO_IN_NETNS() at the top of a test re-executes the test binary for that one test under
// `unshare -rnm` (a user, network and mount namespace where the test is root) and reports
// the child's result; in the child it returns and the test body runs there. The child mounts
// a tmpfs on /run so `ip netns add` works and brings up its loopback. Further namespaces,
// veth pairs and addresses are made with `ip`; other processes start with `ip netns exec`
// (ServerOptions::netns in server_process.hpp) and threads enter a namespace with setns.
// Everything vanishes with the namespaces.
// Where namespaces are not allowed the test is skipped with the reason.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::test::netns {

// True in the re-executed child.
bool inside();
// Runs the current test in a child under `unshare -rnm`. Returns true in the child (the
// body goes on); in the parent it records the child's outcome (or a skip) and returns false.
bool run_in_namespace();

// In the child: mounts the tmpfs on /run and brings up the loopback, once. Throws anywhere
// else, so nothing is ever changed in the machine's own namespaces. Fixtures whose SetUp
// builds namespaces call it first (SetUp runs before the test body's TALVO_IN_NETNS).
void prepare();

// Runs a program (no shell) and waits; returns its exit status and puts its output (both
// streams) in `output`. Throws std::runtime_error when it cannot start.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
// Runs `ip` with the arguments; fails the test (and throws) on a non-zero status.
void ip(const std::vector<std::string>& args);

// Makes namespace `name` and a veth pair: `here_dev` with `here_cidr` in the current
// namespace, `peer_dev` with `peer_cidr` in `name`; both up, loopback of `name` up.
void add_peer_namespace(const std::string& name, const std::string& here_dev, const std::string& here_cidr,
                        const std::string& peer_dev, const std::string& peer_cidr);

// Moves the calling thread into namespace `name` (its network only). Throws on failure.
void enter(const std::string& name);

}  // namespace talvo::test::netns

#define TALVO_IN_NETNS()                                             \
    do {                                                             \
        if (!::talvo::test::netns::run_in_namespace()) return;       \
    } while (0)
