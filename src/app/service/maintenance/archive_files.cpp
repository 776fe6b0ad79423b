#include "app/service/maintenance/archive_files.hpp"

#include "app/service/terminals/driver.hpp"

#include <mutex>
#include <string>
#include <system_error>

namespace talvo::app::service::maintenance {

namespace fs = std::filesystem;

namespace {

// The file's last component, as the stored path names it.
std::string last_component(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::optional<std::string> stored_path(storage::Connection& conn, const char* sql, std::int64_t id) {
  const auto row = conn.query_one(sql, {id});
  if (!row) return std::nullopt;
  return row->value_or<std::string>("file_path", "");
}

// The row goes first and is committed; then the file, which may already be gone.
bool drop_row_then_file(storage::Connection& conn, const char* select_sql, const char* delete_sql, std::int64_t id) {
  const auto path = stored_path(conn, select_sql, id);
  if (!path) return false;
  conn.execute(delete_sql, {id});
  conn.commit();
  if (!path->empty()) fs::remove(*path);  // false for a file already gone; a real failure throws
  return true;
}

}  // namespace

// ---- backup archives --------------------------------------------------------------------

nlohmann::ordered_json list_backups(storage::Connection& conn, std::int64_t limit) {
  auto out = nlohmann::ordered_json::array();
  const auto rows = conn.query(
      "SELECT b.*, d.name AS device_name FROM backup b LEFT JOIN device d ON d.serial = b.device_serial "
      "ORDER BY b.id DESC LIMIT ?",
      {limit});
  for (const auto& row : rows) {
    auto entry = row.to_json();
    entry.erase("file_path");
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<fs::path> backup_file(storage::Connection& conn, std::int64_t id) {
  auto path = stored_path(conn, "SELECT file_path FROM backup WHERE id=?", id);
  if (!path) return std::nullopt;
  return fs::path(*path);
}

bool drop_backup(storage::Connection& conn, std::int64_t id) {
  return drop_row_then_file(conn, "SELECT file_path FROM backup WHERE id=?", "DELETE FROM backup WHERE id=?", id);
}

// ---- firmware files ---------------------------------------------------------------------

nlohmann::ordered_json store_firmware(storage::Connection& conn, const fs::path& data_dir, std::string_view name,
                                      std::string_view content) {
  const std::string_view given = name.empty() ? std::string_view("firmware.bin") : name;
  if (!terminals::firmware_file_name(given)) {
    return nlohmann::ordered_json{
        {"ok", false},
        {"error", "firmware file name is not usable: the part after the last slash must not be empty, "
                  "\".\" or \"..\", nor hold control characters"}};
  }
  // One upload at a time: two uploads of one name must find each other's row.
  static std::mutex uploads;
  std::lock_guard<std::mutex> lk(uploads);
  // The bytes reach the disk under a temporary name first; the file of that name and its
  // row stay as they are until the new file is complete.
  terminals::StagedFirmware staged = terminals::stage_firmware(given, content);
  const std::string& stored = staged.name();
  const std::string path = (data_dir / "firmware" / stored).string();
  const std::string model = stored.substr(0, stored.find('-'));
  std::error_code ec;
  const bool had_file = fs::exists(staged.target(), ec);

  std::int64_t id = 0;
  bool placed = false;
  try {
    conn.execute("BEGIN IMMEDIATE");
    if (const auto row =
            conn.query_one("SELECT id FROM firmware_pkg WHERE file_path=? ORDER BY id LIMIT 1", {path})) {
      id = row->get<std::int64_t>("id");
      conn.execute("UPDATE firmware_pkg SET device_model=?, version='', status='downloaded' WHERE id=?", {model, id});
    } else {
      conn.execute(
          "INSERT INTO firmware_pkg (device_model, version, file_path, status) VALUES (?, '', ?, 'downloaded')",
          {model, path});
      id = conn.last_insert_rowid();
    }
    staged.place();
    placed = true;
    conn.commit();
  } catch (...) {
    if (conn.in_transaction()) {
      try {
        conn.rollback();
      } catch (...) {
      }
    }
    // A new name whose row was not kept must not leave its file behind.
    if (placed && !had_file) fs::remove(staged.target(), ec);
    throw;
  }
  return nlohmann::ordered_json{{"ok", true}, {"id", id}, {"name", stored}};
}

nlohmann::ordered_json list_firmware(storage::Connection& conn) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : conn.query("SELECT * FROM firmware_pkg ORDER BY id DESC")) {
    auto entry = row.to_json();
    const std::string path = row.value_or<std::string>("file_path", "");
    entry.erase("file_path");
    entry["file_name"] = last_component(path);
    out.push_back(std::move(entry));
  }
  return out;
}

bool drop_firmware(storage::Connection& conn, std::int64_t id) {
  return drop_row_then_file(conn, "SELECT file_path FROM firmware_pkg WHERE id=?", "DELETE FROM firmware_pkg WHERE id=?",
                            id);
}

}  // namespace talvo::app::service::maintenance
