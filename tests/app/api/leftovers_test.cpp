// Start-up clears what a killed run left unfinished in the server's own folders (a report's
// temporary file, an archive without its row, a firmware upload's temporary file) and
// nothing else.
#include "wire_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace talvo::test {
namespace {

// The test steps with the running system's clean-up step.
class Leftovers : public WireTest {
 protected:
  void SetUp() override {
    WireTest::SetUp();
    auto steps = test_steps();
    steps.remove_leftovers = app::api::default_startup_steps().remove_leftovers;
    app::api::set_startup_steps(steps);
  }
};

TEST_F(Leftovers, StartUpRemovesOnlyUnfinishedFilesOfItsOwnShapes) {
  const fs::path data = app::runtime::DATA_DIR;
  struct Entry {
    std::string path;
    bool gone;
  };
  const std::vector<Entry> entries = {
      {"reports/.timesheet-xlsx-Ab12Cd", true},                         // a report creation killed
      {"reports/timesheet-xlsx-2024-05-01-2024-05-31-v1.xlsx", false},  // a report file
      {"reports/.timesheet-xlsx-Ab12Cd.keep", false},                   // not a shape of ours
      {"reports/.payslip-xlsx-Ab12Cd", false},                          // no such kind
      {"backups/A1-all-20260101-101010.zip", true},                     // an archive whose row never came
      {"backups/A1-users-20260101-101011-1.zip", true},
      {"backups/A1-all-20260101-101012.zip", false},                    // recorded
      {"backups/mine.zip", false},                                      // someone else's
      {"backups/A1-all-20260101-101013.zip.part", false},
      {"firmware/.firmware-Zz99yy", true},                              // an upload killed
      {"firmware/X100-6.60.bin", false},
      {"firmware/.firmware-Qq11ww/inner", false},                       // a folder of that shape: left alone
      {"elsewhere/.timesheet-xlsx-Ab12Cd", false},                      // not one of its folders
  };
  for (const auto& e : entries) {
    fs::create_directories((data / e.path).parent_path());
    std::ofstream(data / e.path) << "x";
  }
  {
    auto c = app::storage::connect(db());
    app::storage::seed(c);
    c.execute("INSERT INTO backup (device_serial, kind, file_path, user_count, attendance_count) VALUES "
              "('A1', 'all', ?, 0, 0)",
              {(data / "backups" / "A1-all-20260101-101012.zip").string()});
    c.commit();
  }

  start();
  for (const auto& e : entries) EXPECT_EQ(fs::exists(data / e.path), !e.gone) << e.path;
  EXPECT_TRUE(fs::is_directory(data / "firmware" / ".firmware-Qq11ww"));
  EXPECT_NE(app_log().find("start-up: removed 4 leftover file(s)"), std::string::npos) << app_log();
}

}  // namespace
}  // namespace talvo::test
