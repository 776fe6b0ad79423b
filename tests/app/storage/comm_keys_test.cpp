// Terminal comm keys at rest: sealed under the installation's key file (the one the connector
// token uses) whenever one is written, a key stored in the clear by an older version read as it
// is and sealed at the next start, and the database file and its snapshot never holding one in
// the clear.
#include "storage_fixture.hpp"

#include "app/storage/db.hpp"
#include "app/storage/devices.hpp"
#include "app/storage/schema.hpp"
#include "app/storage/secrets.hpp"
#include "app/storage/snapshot.hpp"

#include <fstream>
#include <map>
#include <sstream>

using namespace talvo::app::storage;
using talvo::app::storage::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string raw_key(Connection& c, const std::string& serial) {
  auto r = c.query_one("SELECT password FROM device WHERE serial=?", {serial});
  return r && !r->is_null(0) ? r->get<std::string>(0) : std::string("<null>");
}

}  // namespace

TEST(CommKeys, SealedOnEveryWriteOpenedOnEveryReadAndClearOnesSealedAtStart) {
  TempDir dir;
  fs::create_directories(dir.path() / "data");
  const std::string db = (dir.path() / "data" / "app.db").string();
  {
    Connection c = connect(db);
    seed(c);
    upsert_device(c, {{"serial", "ADD"}, {"ip", "10.0.0.1"}, {"password", "918273"}});
    upsert_device(c, {{"serial", "NOKEY"}, {"ip", "10.0.0.2"}});
    upsert_device(c, {{"serial", "CHG"}, {"ip", "10.0.0.3"}});
    set_device_password(c, "CHG", "564738");
    // A key an older version stored in the clear.
    c.execute("INSERT INTO device (serial, name, ip, password) VALUES ('OLD', 'Old', '10.0.0.4', '374656')");
    c.commit();

    // Every reader gets the key itself; a clear one is read as it stands.
    EXPECT_EQ(device_text(*get_device(c, "ADD"), "password"), "918273");
    EXPECT_EQ(device_text(*get_device_at(c, "10.0.0.3"), "password"), "564738");
    EXPECT_EQ(device_text(*get_device(c, "OLD"), "password"), "374656");
    EXPECT_EQ(device_text(*get_device(c, "NOKEY"), "password"), "");
    std::map<std::string, std::string> listed;
    for (const auto& row : get_devices(c)) listed[row.get<std::string>("serial")] = device_text(row, "password");
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"ADD", "918273"}, {"CHG", "564738"}, {"NOKEY", ""}, {"OLD", "374656"}}));
    // The list that leaves the server shows only that a key is set.
    for (const auto& row : list_devices(c)) EXPECT_NE(row["password"], "918273");

    EXPECT_EQ(raw_key(c, "ADD").rfind("v1:", 0), 0u);
    EXPECT_EQ(raw_key(c, "CHG").rfind("v1:", 0), 0u);
    EXPECT_EQ(raw_key(c, "NOKEY"), "<null>");
    EXPECT_EQ(raw_key(c, "OLD"), "374656");
    // A re-registration without a key keeps the sealed one.
    upsert_device(c, {{"serial", "ADD"}, {"ip", "10.0.0.1"}});
    c.commit();
    EXPECT_EQ(device_text(*get_device(c, "ADD"), "password"), "918273");

    // The next start seals the clear one; nothing else changes.
    const std::string add_before = raw_key(c, "ADD");
    seal_stored_comm_keys(c);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(raw_key(c, "OLD").rfind("v1:", 0), 0u);
    EXPECT_EQ(raw_key(c, "ADD"), add_before);
    EXPECT_EQ(device_text(*get_device(c, "OLD"), "password"), "374656");
    c.query("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // The key file is the one the connector token is sealed under, beside the data folder.
  EXPECT_EQ(secrets_key_file(db), dir.path() / "connector.key");
  EXPECT_TRUE(fs::exists(dir.path() / "connector.key"));

  const auto snapshot = backup_db(db);
  ASSERT_TRUE(snapshot.has_value());
  for (const fs::path& file : {fs::path(db), fs::path(*snapshot), fs::path(db + "-wal")}) {
    const std::string bytes = bytes_of(file);
    for (const char* key : {"918273", "564738", "374656"}) EXPECT_EQ(bytes.find(key), std::string::npos) << file << " " << key;
  }
}
