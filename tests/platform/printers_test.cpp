// The print service through libcups: names it refuses outright, a service that is not
// there, and a scheduler of the test's own whose queues copy each job to a file.
#include "platform/printers.hpp"
#include "support/cups_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrinterNames, WhatMayNameADestination) {
  // The length limit is pinned from both sides: 127 bytes pass and 128 fail. The name with a NUL
  // is built with an explicit length of 5, because a plain literal would end at the NUL and test
  // only "nul".
  const std::pair<std::string, bool> cases[] = {
      {"Office_Laser", true}, {"HP-LaserJet-4250", true}, {"Drucker.2.OG", true}, {"Ünïcode", true},
      {std::string(127, 'p'), true}, {std::string(128, 'p'), false}, {"", false}, {"Front Desk", false},
      {"a/b", false}, {"../classes/all", false}, {"a\\b", false}, {"a#b", false}, {"a'b", false},
      {"a\"b", false}, {"tab\tbed", false}, {"line\nbreak", false}, {std::string("nul\0x", 5), false},
      {"del\x7f", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_printer_name(name), ok) << name;
}

// A print service that is not running: the list is empty, and a print fails with a reason.
TEST(CupsPrintService, NoServiceRunning) {
  // The test does not create this folder, so CUPS_SERVER names a socket that nobody listens on.
  // The variable is set before the service object is made and stays set until the test ends.
  const fs::path dir = fs::temp_directory_path() / "talvo-no-cups-here";
  talvo::test::ScopedEnv env("CUPS_SERVER", (dir / "cups.sock").string());
  CupsPrintService cups;
  EXPECT_TRUE(cups.list().empty());
  // The empty name asks for the default destination and "Office" for a named one. Both ways must
  // end in a refusal with a reason.
  for (const std::string printer : {"", "Office"}) {
    const PrintResult r = cups.print("/etc/hostname", printer, "hostname");
    EXPECT_FALSE(r.accepted) << printer;
    EXPECT_FALSE(r.error.empty()) << printer;
  }
  // No service runs here either, so the exact text is what tells a refused name from a failed
  // connection.
  const PrintResult bad = cups.print("/etc/hostname", "../x", "t");
  EXPECT_FALSE(bad.accepted);
  EXPECT_EQ(bad.error, "\"../x\" is not a valid printer name");
}

// Gives each test a scheduler of its own with two queues, Front_Desk as the default and
// Back-Office, and a small file to print.
class CupsQueues : public ::testing::Test {
 protected:
  void SetUp() override {
    cups_ = std::make_unique<talvo::test::CupsServer>();
    // Skipping here leaves SetUp and keeps the test body from running, but TearDown still runs. It
    // therefore has to cope with an unset env_ and an empty file_.
    if (!cups_->ok()) GTEST_SKIP() << "no print service for this test: " << cups_->why();
    env_ = std::make_unique<talvo::test::ScopedEnv>("CUPS_SERVER", cups_->socket());
    ASSERT_TRUE(cups_->add_queue("Front_Desk", true)) << cups_->why();
    ASSERT_TRUE(cups_->add_queue("Back-Office")) << cups_->why();
    // The process id keeps test processes that run at the same time from sharing the file.
    file_ = fs::temp_directory_path() / ("talvo-print-" + std::to_string(::getpid()) + ".pdf");
    std::ofstream(file_, std::ios::binary) << "%PDF-1.4\n% a page of the test\n%%EOF\n";
  }
  void TearDown() override {
    std::error_code ec;
    if (!file_.empty()) fs::remove(file_, ec);
    // Undone in the reverse order of SetUp: the variable is put back first, then the server stops
    // and removes its folder.
    env_.reset();
    cups_.reset();
  }
  std::unique_ptr<talvo::test::CupsServer> cups_;
  std::unique_ptr<talvo::test::ScopedEnv> env_;
  fs::path file_;
};

TEST_F(CupsQueues, ListsWhatTheServiceKnows) {
  CupsPrintService cups;
  auto names = cups.list();
  // Sorted because the test checks which queues are known and not the order they come in.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Back-Office", "Front_Desk"}));
  // The same question put through the CUPS command line client, as a second opinion on list().
  const auto lpstat = cups_->client("lpstat", {"-e"});
  ASSERT_EQ(lpstat.exit_code, 0) << lpstat.err;
  std::vector<std::string> listed;
  std::istringstream lines(lpstat.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) listed.push_back(line);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, names);
}

TEST_F(CupsQueues, PrintsOnTheNamedAndTheDefaultQueue) {
  CupsPrintService cups;
  // Must stay identical to what SetUp writes into file_, since the queue's copy is compared byte
  // for byte.
  const std::string bytes = "%PDF-1.4\n% a page of the test\n%%EOF\n";

  PrintResult r = cups.print(file_, "Back-Office", "summary.pdf");
  ASSERT_TRUE(r.accepted) << r.error;
  EXPECT_GT(r.job_id, 0);
  EXPECT_EQ(cups_->take_output("Back-Office"), bytes) << cups_->error_log();

  // An empty name goes to the default queue, which SetUp made Front_Desk, so the copy must turn up
  // there.
  r = cups.print(file_, "", "summary.pdf");
  ASSERT_TRUE(r.accepted) << r.error;
  EXPECT_EQ(cups_->take_output("Front_Desk"), bytes) << cups_->error_log();

  // "Nowhere" is a well-formed name, so this refusal comes from looking the queue up and not from
  // the check of the name.
  r = cups.print(file_, "Nowhere", "summary.pdf");
  EXPECT_FALSE(r.accepted);
  EXPECT_EQ(r.error, "printer \"Nowhere\": the print service knows no printer of that name");
}

}  // namespace
}  // namespace talvo::platform
