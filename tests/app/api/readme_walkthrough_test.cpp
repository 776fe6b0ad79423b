// The README's walkthrough as a newcomer runs it: the shell blocks marked for it, in order, in
// bash, against the server program on a fresh data root and the fake terminals the README
// starts, on the ports the README names. A network namespace of its own keeps those ports free.
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace netns = talvo::test::netns;
using namespace std::chrono_literals;
using talvo::test::ServerProcess;

namespace {

constexpr const char* kMarker = "<!-- walkthrough -->";

std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// The shell blocks that follow the marker line, in order. A marker must be followed (blank
// lines aside) by a ```sh fence, and every fence must close: anything else throws, so a block
// meant to run is never silently left out.
std::vector<std::string> walkthrough_blocks(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trimmed(lines[i]) != kMarker) continue;
    std::size_t j = i + 1;
    while (j < lines.size() && trimmed(lines[j]).empty()) ++j;
    if (j == lines.size() || trimmed(lines[j]) != "```sh") {
      throw std::runtime_error("line " + std::to_string(i + 1) + ": the marker is not followed by a ```sh block");
    }
    std::string block;
    std::size_t k = j + 1;
    for (; k < lines.size() && trimmed(lines[k]) != "```"; ++k) block += lines[k] + "\n";
    if (k == lines.size()) throw std::runtime_error("line " + std::to_string(j + 1) + ": the block never closes");
    blocks.push_back(block);
    i = k;
  }
  return blocks;
}

TEST(ReadmeWalkthrough, FindsTheMarkedBlocksOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;  // empty with `fails`: the text is refused
    bool fails = false;
  };
  const Case cases[] = {
      {"marked and unmarked",
       "intro\n<!-- walkthrough -->\n```sh\ncurl a\ncurl b\n```\n\n```sh\nnot this\n```\n"
       "   <!-- walkthrough -->\n\n   ```sh\n   curl c\n   ```\n",
       {"curl a\ncurl b\n", "   curl c\n"}},
      {"none", "```sh\ncurl x\n```\n", {}},
      {"marker before another kind of block", "<!-- walkthrough -->\n```\nplain\n```\n", {}, true},
      {"marker before prose", "<!-- walkthrough -->\nsome words\n```sh\ncurl\n```\n", {}, true},
      {"block that never closes", "<!-- walkthrough -->\n```sh\ncurl d\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_THROW(walkthrough_blocks(c.text), std::runtime_error);
    } else {
      EXPECT_EQ(walkthrough_blocks(c.text), c.blocks);
    }
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program started in the background with this process's environment under the given
// variables and its output in a file; stopped and reaped when the object goes.
std::unique_ptr<ServerProcess> background(std::vector<std::string> argv, std::vector<std::string> env,
                                          const fs::path& output) {
  return std::make_unique<ServerProcess>(talvo::test::ServerOptions{
      .argv = std::move(argv),
      .env = std::move(env),
      .inherit_all = true,
      .output = talvo::test::ChildOutput::ToFile,
      .output_file = output,
  });
}

// What the blocks run in: every curl fails on a status outside 2xx and on a JSON answer with
// "ok": false, the way a reader would notice that something went wrong; the first failure
// ends the run and names its block.
constexpr const char* kPrelude = R"(set -eEuo pipefail
BLOCK=0
trap 'echo "walkthrough: block $BLOCK failed at: $BASH_COMMAND" >&2' ERR
curl() {
  local out status=0
  out=$(mktemp)
  command curl -sS --fail-with-body "$@" >"$out" || status=$?
  cat "$out"
  if [ "$status" -ne 0 ]; then
    echo "walkthrough: curl $* failed with status $status" >&2; rm -f "$out"; return 1
  fi
  if [ -s "$out" ] && jq -e 'type == "object" and has("ok") and .ok == false' "$out" >/dev/null 2>&1; then
    echo "walkthrough: curl $* was refused" >&2; rm -f "$out"; return 1
  fi
  rm -f "$out"
}
)";

TEST(ReadmeWalkthrough, GetsTheFakeTerminalsPunchesIntoADownloadedReport) {
  TALVO_IN_NETNS();
  const char* source = std::getenv("TALVO_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TALVO_TEST_SOURCE_DIR is not set";
  std::vector<std::string> blocks;
  ASSERT_NO_THROW(blocks = walkthrough_blocks(read_file(fs::path(source) / "README.md")));
  ASSERT_GE(blocks.size(), 8u) << "the README has lost its walkthrough";

  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("talvo-readme-" + std::to_string(rd()) + std::to_string(rd()));
  const fs::path work = root / "work";
  fs::create_directories(work);

  // As `make run` starts it, and the fake terminals as the README starts them.
  const auto server = background({talvo::test::server_binary()},
                                 {"PROGRAMDATA=" + (root / "programdata").string(),
                                  "LOCALAPPDATA=" + (root / "localappdata").string(), "NO_BROWSER=1", "PORT=8060",
                                  "TALVO_UPDATE_MANIFEST_URL=", "HOME=" + root.string()},
                                 root / "server.out");
  const std::string terminal = talvo::test::fake_terminal_binary();
  const auto plain = background({terminal, "--demo", "--port", "4370"}, {}, root / "terminal.out");
  const auto keyed = background(
      {terminal, "--address", "127.0.0.2", "--port", "4370", "--serial", "DEMO0002", "--key", "1234"}, {},
      root / "keyed.out");
  const fs::path data = root / "programdata" / "Talvicor";
  auto log_of = [&] {
    return read_file(root / "server.out") + read_file(data / "morvanta-talvo.log") + read_file(data / "data" / "app.log");
  };
  const auto says = [](const fs::path& file, const char* text) {
    return [file, text] { return read_file(file).find(text) != std::string::npos; };
  };
  ASSERT_TRUE(talvo::test::wait_until(says(root / "server.out", "listening on 0.0.0.0:8060"), 60s)) << log_of();
  for (const char* out : {"terminal.out", "keyed.out"}) {
    ASSERT_TRUE(talvo::test::wait_until(says(root / out, "listening on"), 30s))
        << out << ": " << read_file(root / out);
  }

  std::string script = kPrelude;
  script += "cd '" + work.string() + "'\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) script += "BLOCK=" + std::to_string(i + 1) + "\n" + blocks[i];
  std::ofstream(root / "walkthrough.sh") << script;
  std::string output;
  const int status = netns::run({"bash", (root / "walkthrough.sh").string()}, &output);
  ASSERT_EQ(status, 0) << output << "\n--- server ---\n" << log_of();

  // The timesheet came down as the file the README names, with the demo employees in it.
  const fs::path xlsx = work / "all-user_report.xlsx";
  ASSERT_TRUE(fs::is_regular_file(xlsx)) << output;
  std::string members;
  ASSERT_EQ(netns::run({"unzip", "-p", xlsx.string()}, &members), 0) << members;
  EXPECT_NE(members.find(">Ann<"), std::string::npos);
  EXPECT_NE(members.find(">Bob<"), std::string::npos);
  EXPECT_EQ(read_file(work / "all-user_report.pdf").substr(0, 5), "%PDF-");
  EXPECT_TRUE(fs::is_regular_file(work / "reports.zip"));
  EXPECT_TRUE(server->running()) << log_of();

  fs::remove_all(root);
}

}  // namespace
