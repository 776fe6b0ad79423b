/*
 * Picks the data root from an Environment, moves an older per-user root into the machine-wide one
 * and publishes the result in BASE_DIR, DATA_DIR, DB and LOG_FILE. The root functions depend on
 * their argument alone, so they can be called with made-up values. The four paths start out empty
 * and are filled by load(), which therefore has to run before they are read.
 */
#include "app/runtime/paths.hpp"

#include "app/runtime/logs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace talvo::app::runtime {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;  // empty counts as unset
  return std::string(v);
}

}  // namespace

Environment Environment::from_process() {
  Environment e;
  e.programdata = env_value("PROGRAMDATA");
  e.localappdata = env_value("LOCALAPPDATA");
  e.xdg_data_home = env_value("XDG_DATA_HOME");
  e.home = env_value("HOME");
  if (!e.home) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
      e.home = std::string(pw->pw_dir);
    }
  }
  return e;
}

std::optional<fs::path> per_user_root(const Environment& env) {
  if (!env.localappdata) return std::nullopt;
  return fs::path(*env.localappdata) / "Talvicor";
}

fs::path machine_root(const Environment& env) {
  if (env.programdata) return fs::path(*env.programdata) / "Talvicor";
  if (env.xdg_data_home) return fs::path(*env.xdg_data_home) / "Talvicor";
  return fs::path(env.home.value_or("/")) / ".local" / "share" / "Talvicor";
}

namespace {

bool has_database(const fs::path& root) {
  // The error_code form answers false on a failed lookup instead of throwing, which the handler in
  // _migrate relies on.
  std::error_code ec;
  return fs::exists(root / "data" / "app.db", ec);
}

// Moves one entry; a move to another file system copies and then deletes.
void move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  // The source is deleted only after the copy has returned, so a copy that throws leaves it in
  // place.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

}  // namespace

fs::path _migrate(const fs::path& old_root, const fs::path& new_root) {
  std::error_code ec;
  if (!fs::exists(old_root, ec) || has_database(new_root)) return new_root;
  try {
    fs::create_directories(new_root);
    for (const auto& entry : fs::directory_iterator(old_root)) {
      const fs::path target = new_root / entry.path().filename();
      // symlink_status does not follow links, so a dangling link also counts as taken; rename
      // would replace it.
      if (fs::exists(fs::symlink_status(target))) continue;  // a same-named entry stays behind
      move_entry(entry.path(), target);
    }
    // An entry left behind makes this throw, and the handler then picks the new root if the
    // database got there, else the old one.
    fs::remove(old_root);  // fails unless everything moved
    return new_root;
  } catch (const fs::filesystem_error&) {
    return has_database(new_root) ? new_root : old_root;
  }
}

void load(const Environment& env) {
  log("api");
  attach_console();

  const fs::path machine = machine_root(env);
  const auto per_user = per_user_root(env);
  BASE_DIR = per_user ? _migrate(*per_user, machine) : machine;

  DATA_DIR = BASE_DIR / "data";
  fs::create_directories(DATA_DIR);
  DB = DATA_DIR / "app.db";
  LOG_FILE = DATA_DIR / "app.log";

  // Comes last because the log lies inside DATA_DIR, which is settled only after the migration.
  attach_file(LOG_FILE);
}

}  // namespace talvo::app::runtime
