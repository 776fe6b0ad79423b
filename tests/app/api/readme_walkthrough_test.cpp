// The README's walkthrough as a newcomer runs it: the shell blocks marked for it, in order, in
// bash, against the server program on a fresh data root and the fake terminals the README
// starts, on the ports the README names. A network namespace of its own keeps those ports free.
// Every other shell block must be one the test does itself (the build, the fake terminal), the
// refusals come as the README shows them, and the README lists every file left in the data root.
#include "support/http_client.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <cctype>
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

// The shell blocks, in order: those that follow the marker line and the others. A marker must
// be followed (blank lines aside) by a ```sh fence, and every fence must close: anything else
// throws, so a block meant to run is never silently left out.
struct ShellBlocks {
  std::vector<std::string> marked;    // in order
  std::vector<std::string> unmarked;  // every other ```sh block, in order
};

ShellBlocks shell_blocks(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ShellBlocks blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool marked = trimmed(lines[i]) == kMarker;
    if (!marked && trimmed(lines[i]) != "```sh") continue;
    std::size_t j = i;
    if (marked) {
      j = i + 1;
      while (j < lines.size() && trimmed(lines[j]).empty()) ++j;
      if (j == lines.size() || trimmed(lines[j]) != "```sh") {
        throw std::runtime_error("line " + std::to_string(i + 1) + ": the marker is not followed by a ```sh block");
      }
    }
    std::string block;
    std::size_t k = j + 1;
    for (; k < lines.size() && trimmed(lines[k]) != "```"; ++k) block += lines[k] + "\n";
    if (k == lines.size()) throw std::runtime_error("line " + std::to_string(j + 1) + ": the block never closes");
    (marked ? blocks.marked : blocks.unmarked).push_back(block);
    i = k;
  }
  return blocks;
}

TEST(ReadmeWalkthrough, FindsTheMarkedBlocksOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;  // empty with `fails`: the text is refused
    std::vector<std::string> unmarked;
    bool fails = false;
  };
  const Case cases[] = {
      {"marked and unmarked",
       "intro\n<!-- walkthrough -->\n```sh\ncurl a\ncurl b\n```\n\n```sh\nnot this\n```\n"
       "   <!-- walkthrough -->\n\n   ```sh\n   curl c\n   ```\n```\noutput\n```\n",
       {"curl a\ncurl b\n", "   curl c\n"},
       {"not this\n"}},
      {"none", "```sh\ncurl x\n```\n", {}, {"curl x\n"}},
      {"marker before another kind of block", "<!-- walkthrough -->\n```\nplain\n```\n", {}, {}, true},
      {"marker before prose", "<!-- walkthrough -->\nsome words\n```sh\ncurl\n```\n", {}, {}, true},
      {"block that never closes", "<!-- walkthrough -->\n```sh\ncurl d\n", {}, {}, true},
      {"unmarked block that never closes", "```sh\ncurl e\n", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_THROW(shell_blocks(c.text), std::runtime_error);
    } else {
      const ShellBlocks found = shell_blocks(c.text);
      EXPECT_EQ(found.marked, c.blocks);
      EXPECT_EQ(found.unmarked, c.unmarked);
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
// ends the run and names its block. A curl with -i shows refusals on purpose: the reader reads
// its status line, so it runs as typed. A program a block leaves running is stopped at the end.
constexpr const char* kPrelude = R"(set -eEuo pipefail
BLOCK=0
trap 'echo "walkthrough: block $BLOCK failed at: $BASH_COMMAND" >&2' ERR
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
curl() {
  local arg
  for arg in "$@"; do
    if [ "$arg" = -i ] || [ "$arg" = --include ]; then command curl -sS "$@"; echo; return; fi
  done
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

// The README's blocks that start long-running programs, which the walkthrough starts itself.
constexpr const char* kTwoCommands =
    "make run    # install what is missing, build (Release) and start the server\n"
    "make test   # install what is missing, build with AddressSanitizer + UBSan and run every test\n";
constexpr const char* kFakeTerminal = "make fake-terminal\nbuild/tools/tests/fake_terminal --demo --port 4370\n";

// The refusals the blocks show with `curl -i`, as their comments give them ("# 401 {...}"):
// the status and the body, in order.
std::vector<std::pair<std::string, std::string>> claimed_refusals(const std::vector<std::string>& blocks) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& block : blocks) {
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
      const auto hash = line.find("# ");
      if (hash == std::string::npos) continue;
      const std::string comment = trimmed(line.substr(hash + 2));
      const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(comment[i])) != 0; };
      const bool status = comment.size() > 5 && digit(0) && digit(1) && digit(2) && comment[3] == ' ';
      if (!status) continue;
      const std::string body = trimmed(comment.substr(4));
      if (body.front() == '{' && body.back() == '}') out.emplace_back(comment.substr(0, 3), body);
    }
  }
  return out;
}

// Every file and folder in the data root is named in the README's "Where data lives" list,
// itself or by the folder that holds it; the names that are not.
std::vector<std::string> unlisted_data_files(const std::string& readme, const fs::path& root) {
  const auto from = readme.find("## Where data lives");
  const auto to = readme.find("\n## ", from + 1);
  const std::string list = readme.substr(from, to == std::string::npos ? std::string::npos : to - from);
  const auto named = [&](const std::string& name) { return list.find("`" + name + "`") != std::string::npos; };
  std::vector<std::string> missing;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path rel = fs::relative(entry.path(), root);
    bool listed = named(rel.generic_string() + (entry.is_directory() ? "/" : ""));
    for (fs::path up = rel.parent_path(); !listed && !up.empty(); up = up.parent_path())
      listed = named(up.generic_string() + "/");
    if (!listed) missing.push_back(rel.generic_string());
  }
  return missing;
}

TEST(ReadmeWalkthrough, GetsTheFakeTerminalsPunchesIntoADownloadedReport) {
  TALVO_IN_NETNS();
  const char* source = std::getenv("TALVO_TEST_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "TALVO_TEST_SOURCE_DIR is not set";
  const std::string readme = read_file(fs::path(source) / "README.md");
  ShellBlocks all;
  ASSERT_NO_THROW(all = shell_blocks(readme));
  const std::vector<std::string>& blocks = all.marked;
  ASSERT_GE(blocks.size(), 8u) << "the README has lost its walkthrough";
  // Every other block is one this test does itself, as the README says: the build and start,
  // and the fake terminal (a second one, with a key, is started beside it).
  EXPECT_EQ(all.unmarked, (std::vector<std::string>{kTwoCommands, kFakeTerminal}))
      << "a README block that the walkthrough does not run";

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

  // The refusals came as the README shows them.
  const auto refusals = claimed_refusals(blocks);
  EXPECT_GE(refusals.size(), 3u);
  std::size_t at = 0;
  for (const auto& [status, body] : refusals) {
    at = output.find("HTTP/1.1 " + status + " ", at);
    ASSERT_NE(at, std::string::npos) << status << " " << body << "\n" << output;
    at = output.find(body, at);
    ASSERT_NE(at, std::string::npos) << status << " " << body << "\n" << output;
  }

  // What the server made in its data root is all in the README's list.
  EXPECT_EQ(unlisted_data_files(readme, data), std::vector<std::string>{});

  fs::remove_all(root);
}

}  // namespace
