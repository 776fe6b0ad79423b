// The data folder on a small file system that fills up: every write route says the disk is
// full (never a bare 500), and once space is freed everything works again with nothing
// acknowledged lost and the database intact.
#include "app/api/storage_faults.hpp"
#include "support/netns.hpp"
#include "wire_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

namespace talvo::test {
namespace {

namespace st = app::storage;

class FullDisk : public WireTest {
 protected:
  // Writes a filler file until the file system has no room left.
  static void fill(const fs::path& filler) {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    // Flushing after each block hands it to the file system at once, so a full disk ends the loop
    // at that block. Otherwise the stdio buffer could hold data back and show the shortage only
    // later.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
};

TEST_F(FullDisk, WritesAreRefusedUntilSpaceIsFreedAndNothingAcknowledgedIsLost) {
  TALVO_IN_NETNS();
  const fs::path data = app::runtime::DB.parent_path();
  fs::create_directories(data);
  // Mounted before start(), so the server works inside the 4 MB from the beginning. A later mount
  // would hide files it already has open.
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);

  start();
  sign_in_root();

  // Departments and employees the server acknowledged must all survive.
  std::set<std::string> acknowledged_departments;
  std::set<std::string> acknowledged_pins;
  // One counter feeds the generated names, PINs and dates, so no name or PIN is used twice: the
  // first department is "Dept 1", the first employee has PIN 1002.
  int n = 0;
  auto department = [&] {
    const std::string name = "Dept " + std::to_string(++n);
    const HttpReply r = call("POST", "/api/departments", nlohmann::json{{"name", name}}.dump());
    // Status 200 alone is not enough: a refusal may come as 200 without ok, and such a name must
    // not be expected in the database later.
    if (r.status == 200 && r.json().value("ok", false)) acknowledged_departments.insert(name);
    return r;
  };
  auto employee = [&] {
    const std::string pin = std::to_string(1000 + ++n);
    const HttpReply r = call("POST", "/api/users", nlohmann::json{{"pin", pin}, {"name", "E " + pin}}.dump());
    if (r.status == 200 && r.json().value("ok", false)) acknowledged_pins.insert(pin);
    return r;
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(department().status, 200);
    ASSERT_EQ(employee().status, 200);
  }
  std::string some_user, some_pin, spare_dept;
  {
    auto c = st::connect(db());
    const auto row = c.query_one("SELECT id, pin FROM user ORDER BY id LIMIT 1");
    some_user = row->get<std::string>(0);
    some_pin = row->get<std::string>(1);
    // The rename route gets a department of its own. Renaming an acknowledged one would make the
    // final search by name miss it.
    c.execute("INSERT INTO department (name) VALUES ('Spare')");
    spare_dept = std::to_string(c.last_insert_rowid());
    c.commit();
  }
  // A different day for each leave entry.
  auto leave_day = [&] {
    ++n;
    char day[16];
    // Days stay within 1 to 28, valid in each month: n = 27 gives 2024-01-28 and n = 28 gives
    // 2024-02-01. Dates repeat after 336 steps.
    std::snprintf(day, sizeof day, "2024-%02d-%02d", 1 + (n / 28) % 12, 1 + n % 28);
    return std::string(day);
  };

  struct Route {
    const char* name;
    std::function<HttpReply()> write;
  };
  const std::vector<Route> routes = {
      {"department create", department},
      {"department rename", [&] { return call("PUT", "/api/departments/" + spare_dept, nlohmann::json{{"name", "Renamed " + std::to_string(++n)}}.dump()); }},
      {"employee create", employee},
      {"employee edit",
       [&] { return call("PUT", "/api/users/" + some_user, nlohmann::json{{"name", "Edit " + std::to_string(++n)}, {"device_serials", {"A", "B"}}}.dump()); }},
      {"PIN set", [&] { return call("POST", "/api/security/pin/set", R"({"pin":"482913","current_pin":"482913"})"); }},
      {"settings", [&] { return call("PUT", "/api/settings", nlohmann::json{{"org_name", "Org " + std::to_string(++n)}}.dump()); }},
      {"shift create", [&] { return call("POST", "/api/shifts", nlohmann::json{{"name", "Shift " + std::to_string(++n)}}.dump()); }},
      {"attendance rule", [&] { return call("POST", "/api/attendance-rules", nlohmann::json{{"name", "Rule " + std::to_string(++n)}, {"effective_from", "2024-01-01"}}.dump()); }},
      {"leave", [&] { return call("POST", "/api/leave", nlohmann::json{{"pin", some_pin}, {"date", leave_day()}}.dump()); }},
  };

  // The log of the database goes back to nothing, then the disk fills up.
  {
    auto c = st::connect(db());
    // TRUNCATE copies the write-ahead log into the database and cuts the log file to zero bytes. A
    // long log would offer space already allocated, and writes could go on fitting after the
    // filler took the rest.
    c.query("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fill(data / "filler");

  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // A write may still fit in room SQLite already has; before long it meets the full disk.
    bool refused = false;
    // The loop ends at the first refusal; 50 accepted writes in a row fail the route.
    for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
      const HttpReply r = route.write();
      ASSERT_NE(r.status, 500) << r.body;
      refused = r.body.find(app::api::DISK_FULL_ERROR) != std::string::npos;
      // A refusal is known by its text, not its status: it may come as 503 or as 200 with the
      // error in the body.
      if (refused && r.status != 503) EXPECT_EQ(r.status, 200) << r.body;  // the route's own refusal shape
      if (!refused) ASSERT_EQ(r.status, 200) << r.body;
    }
    EXPECT_TRUE(refused) << "never refused on a full disk";
  }

  // The server is not restarted, so the same process must recover once there is room.
  fs::remove(data / "filler");
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const HttpReply r = route.write();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.json().value("ok", false)) << r.body;
  }
  ASSERT_EQ(department().status, 200);

  auto c = st::connect(db());
  EXPECT_EQ(c.query_one("PRAGMA integrity_check")->get<std::string>(0), "ok");
  // The sets also hold writes accepted after the filler was written. Refused ones are not looked
  // up.
  for (const auto& name : acknowledged_departments)
    EXPECT_TRUE(c.query_one("SELECT 1 FROM department WHERE name=?", {name}).has_value()) << name;
  for (const auto& pin : acknowledged_pins)
    EXPECT_TRUE(c.query_one("SELECT 1 FROM user WHERE pin=?", {pin}).has_value()) << pin;
  c.close();
  server_.reset();
  ::umount2(data.c_str(), MNT_DETACH);
}

// Uploading again a firmware file the server keeps, onto a full or a read-only folder: the
// kept file stays byte for byte with its row, and the reply says why.
TEST_F(FullDisk, FirmwareReuploadKeepsTheKeptFileWhenItCannotBeWritten) {
  TALVO_IN_NETNS();
  const fs::path firmware = app::runtime::DB.parent_path() / "firmware";
  fs::create_directories(firmware);
  // Only the firmware folder is small. The database stays outside it, so sessions and the file's
  // row remain usable when this folder is full. 1 MB holds the kept 300000 bytes and a second copy
  // beside them.
  if (::mount("tmpfs", firmware.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  start();
  sign_in_root();
  auto upload = [&](char fill) {
    // Each upload is one repeated letter, so kept() tells which upload the file holds.
    return HttpClient(port()).post_form(
        "/api/firmware", {FormField{"file", std::string(300000, fill), "X100-6.60.bin", "application/octet-stream"}},
        admin_);
  };
  auto files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(firmware)) out.insert(e.path().filename().string());
    return out;
  };
  auto kept = [&] {
    std::ifstream in(firmware / "X100-6.60.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const HttpReply first = upload('a');
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string listed = call("GET", "/api/firmware").body;

  fill(firmware / "filler");
  const HttpReply full = upload('b');
  EXPECT_EQ(full.status, 503);
  // ordered_json keeps ok before error. Plain nlohmann::json would sort the keys, and the exact
  // text comparison would fail.
  EXPECT_EQ(full.body, nlohmann::ordered_json({{"ok", false}, {"error", std::string(app::api::DISK_FULL_ERROR)}}).dump());
  EXPECT_EQ(kept(), std::string(300000, 'a'));
  EXPECT_EQ(call("GET", "/api/firmware").body, listed);
  EXPECT_EQ(files(), (std::set<std::string>{"X100-6.60.bin", "filler"})) << "a partial file was left behind";

  // The filler goes first: it could not be deleted from a read-only folder, and a full disk would
  // blur the reason for the next refusal.
  fs::remove(firmware / "filler");
  // Linux refuses this remount while a file there is open for writing, so it also needs the server
  // to have closed the refused upload.
  ASSERT_EQ(::mount(nullptr, firmware.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const HttpReply read_only = upload('c');
  EXPECT_EQ(read_only.status, 503);
  EXPECT_EQ(read_only.body, nlohmann::ordered_json({{"ok", false}, {"error", std::string(app::api::READ_ONLY_ERROR)}}).dump());
  EXPECT_EQ(kept(), std::string(300000, 'a'));
  EXPECT_EQ(call("GET", "/api/firmware").body, listed);

  // Remounting without MS_RDONLY makes the folder writable again, and the running server must take
  // the next upload without a restart.
  ASSERT_EQ(::mount(nullptr, firmware.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  const HttpReply again = upload('d');
  EXPECT_EQ(again.body, first.body);  // the same row
  EXPECT_EQ(kept(), std::string(300000, 'd'));
  EXPECT_EQ(call("GET", "/api/firmware").body, listed);
  EXPECT_EQ(files(), std::set<std::string>{"X100-6.60.bin"});
  server_.reset();
  ::umount2(firmware.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace talvo::test
