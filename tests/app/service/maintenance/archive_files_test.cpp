// Backup archive rows and firmware files: listing, storing and removing through their rows.

#include "app/service/maintenance/archive_files.hpp"

#include "app/service/terminals/backup_archive.hpp"
#include "app/service/terminals/backup_fixture.hpp"

#include <gtest/gtest.h>

namespace talvo::test {
namespace {

namespace mt = app::service::maintenance;
using ojson = nlohmann::ordered_json;

// Googletest builds a new fixture object for each test, so each one has its own DataRoot and the
// ids written out in the tests start at 1.
class ArchiveFiles : public ::testing::Test {
 protected:
  fs::path firmware_dir() const { return app::runtime::DATA_DIR / "firmware"; }
  // The query result is dereferenced without a check, so the statement must yield a row; SELECT
  // COUNT(*) does so even on an empty table.
  long long count(const std::string& sql) { return root_.conn().query_one(sql)->get<long long>(0); }
  DataRoot root_;
};

TEST_F(ArchiveFiles, BackupListFollowsTheTerminalAndHidesPaths) {
  {
    auto c = root_.conn();
    c.execute("INSERT INTO device (serial, name, ip, port) VALUES ('T1', 'Gate', '10.0.0.9', 4370)");
    c.execute("INSERT INTO device (serial, name) VALUES ('T2', NULL)");
    // make_backup is handed the database path, not this connection, so the terminals have to be
    // committed before it runs.
    c.commit();
  }
  ASSERT_TRUE(app::service::terminals::make_backup("T1", root_.db(), "users")["ok"].get<bool>());
  ASSERT_TRUE(app::service::terminals::make_backup("T2", root_.db(), "all")["ok"].get<bool>());
  ASSERT_TRUE(app::service::terminals::make_backup("T1", root_.db(), "attendance")["ok"].get<bool>());

  auto c = root_.conn();
  auto all = mt::list_backups(c, 50);
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> keys;
  for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
  // The exact key list is what shows that the stored file path is left out of the listing.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_serial", "kind", "created_at", "user_count",
                                            "attendance_count", "device_name"}));
  EXPECT_EQ(all[0]["kind"], "attendance");  // newest first
  EXPECT_EQ(all[0]["device_name"], "Gate");
  EXPECT_TRUE(all[1]["device_name"].is_null());  // a terminal without a name
  EXPECT_EQ(mt::list_backups(c, 0).size(), 0u);
  EXPECT_EQ(mt::list_backups(c, 1).size(), 1u);
  // A negative limit means no limit, whereas 0 gives an empty list.
  EXPECT_EQ(mt::list_backups(c, -1).size(), 3u);

  // The listing takes the name from the terminal as it is now, not as it was when the backup was
  // made. A rename therefore shows on old backups, and a deleted terminal leaves its backup listed
  // with the serial but a null name.
  c.execute("UPDATE device SET name='Back door' WHERE serial='T1'");
  c.execute("DELETE FROM device WHERE serial='T2'");
  c.commit();
  all = mt::list_backups(c, 50);
  EXPECT_EQ(all[0]["device_name"], "Back door");
  EXPECT_TRUE(all[1]["device_name"].is_null());
  EXPECT_EQ(all[1]["device_serial"], "T2");
}

TEST_F(ArchiveFiles, BackupRemovalTakesTheRowFirstAndForgivesAMissingFile) {
  {
    auto c = root_.conn();
    c.execute("INSERT INTO device (serial, name) VALUES ('T1', 'Gate')");
    c.commit();
  }
  app::service::terminals::make_backup("T1", root_.db(), "all");
  app::service::terminals::make_backup("T1", root_.db(), "users");
  auto c = root_.conn();
  // Both paths are fetched while the rows exist, because the lookup goes through the row and an
  // unknown id such as 99 gives nothing.
  const auto first = *mt::backup_file(c, 1);
  const auto second = *mt::backup_file(c, 2);
  ASSERT_TRUE(fs::exists(first));
  EXPECT_FALSE(mt::backup_file(c, 99));

  EXPECT_TRUE(mt::drop_backup(c, 1));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(mt::drop_backup(c, 1));  // twice

  // The result of drop_backup tells whether there was a row to remove. With the file already gone
  // the call still returns true and the row goes.
  fs::remove(second);  // removed by hand
  EXPECT_TRUE(mt::drop_backup(c, 2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup"), 0);
}

TEST_F(ArchiveFiles, FirmwareNamesTable) {
  struct Case {
    std::string upload, stored, model;
  };
  const std::vector<Case> cases = {
      {"X100-6.60.bin", "X100-6.60.bin", "X100"},
      {"plain.bin", "plain.bin", "plain.bin"},
      {"C:\\Users\\me\\F18-2-3.bin", "F18-2-3.bin", "F18"},
      {"../../etc/K40-1.bin", "K40-1.bin", "K40"},
      {"", "firmware.bin", "firmware.bin"},
      {"-lead.bin", "-lead.bin", ""},
  };
  auto c = root_.conn();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.upload);
    // The content includes the stored name, so a file written under another case's name would be
    // noticed below.
    const auto reply = mt::store_firmware(c, app::runtime::DATA_DIR, k.upload, "bytes of " + k.stored);
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    EXPECT_EQ(reply["name"], k.stored);
    EXPECT_EQ(read_file(firmware_dir() / k.stored), "bytes of " + k.stored);
    const auto row = c.query_one("SELECT * FROM firmware_pkg WHERE id=?", {reply["id"].get<std::int64_t>()});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get<std::string>("device_model"), k.model);
    EXPECT_EQ(row->get<std::string>("file_path"), (firmware_dir() / k.stored).string());
  }
  const auto listed = mt::list_firmware(c);
  ASSERT_EQ(listed.size(), cases.size());
  // The newest row comes first, so entry 0 is the sixth case with id 6 and entry 5 is the first
  // case. The dump also fixes the key order.
  EXPECT_EQ(listed[0].dump(), ojson({{"id", 6}, {"device_model", ""}, {"version", ""}, {"status", "downloaded"},
                                     {"downloaded_at", nullptr}, {"file_name", "-lead.bin"}})
                                  .dump());
  EXPECT_EQ(listed[5]["file_name"], "X100-6.60.bin");

  // Names that name no file: a clear refusal, and nothing written.
  for (const std::string bad : {std::string("."), std::string(".."), std::string("dir/"), std::string("a/.."),
                                std::string("bad\nname.bin"), std::string("nul\0.bin", 8), std::string("C:")}) {
    SCOPED_TRACE(bad);
    // The name with a NUL is built with an explicit length of 8, since otherwise it would stop at
    // "nul" and be an ordinary name. "dir/" has no last part, and "a/.." ends in one that means a
    // folder.
    const auto reply = mt::store_firmware(c, app::runtime::DATA_DIR, bad, "x");
    EXPECT_FALSE(reply["ok"].get<bool>());
    EXPECT_NE(reply["error"].get<std::string>().find("firmware file name"), std::string::npos);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM firmware_pkg"), static_cast<long long>(cases.size()));
  // Rows and files are counted separately, so a refused name that left only a file behind would
  // still fail the test.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(firmware_dir())) ++files;
  EXPECT_EQ(files, cases.size());
}

TEST_F(ArchiveFiles, FirmwareReuploadKeepsOneRowPerFile) {
  auto c = root_.conn();
  const auto first = mt::store_firmware(c, app::runtime::DATA_DIR, "X100-6.60.bin", "old");
  const auto other = mt::store_firmware(c, app::runtime::DATA_DIR, "K40-1.bin", "k");
  // The folder part is dropped, so this is the same stored name as the first upload. The content
  // is replaced and the existing row keeps its id, which leaves two rows after three uploads.
  const auto again = mt::store_firmware(c, app::runtime::DATA_DIR, "dl/X100-6.60.bin", "new");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_NE(other["id"], first["id"]);
  EXPECT_EQ(read_file(firmware_dir() / "X100-6.60.bin"), "new");
  EXPECT_EQ(count("SELECT COUNT(*) FROM firmware_pkg"), 2);

  // Deleting it removes the one row and the file; a second delete finds nothing.
  EXPECT_TRUE(mt::drop_firmware(c, first["id"].get<std::int64_t>()));
  EXPECT_FALSE(fs::exists(firmware_dir() / "X100-6.60.bin"));
  EXPECT_FALSE(mt::drop_firmware(c, first["id"].get<std::int64_t>()));
  // A file removed by hand: the delete still succeeds.
  fs::remove(firmware_dir() / "K40-1.bin");
  // As with backups, true means that the row was found and removed, whether or not the file was
  // still there.
  EXPECT_TRUE(mt::drop_firmware(c, other["id"].get<std::int64_t>()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM firmware_pkg"), 0);
  EXPECT_EQ(mt::list_firmware(c).dump(), "[]");
}

}  // namespace
}  // namespace talvo::test
