// The data root and the data paths, fixed once at start by `load()`; tests call it again
// with their own environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talvo::app::runtime {

namespace fs = std::filesystem;

// Never destroyed: background threads read them until the process is gone.
inline fs::path& BASE_DIR = *new fs::path();  // the data root (also holds the server log)
inline fs::path& DATA_DIR = *new fs::path();  // BASE_DIR/data, created by load()
inline fs::path& DB = *new fs::path();        // DATA_DIR/app.db
inline fs::path& LOG_FILE = *new fs::path();  // DATA_DIR/app.log

// The environment variables that decide the data root. Unset members count as unset.
struct Environment {
  std::optional<std::string> programdata;    // machine-wide root lives in $PROGRAMDATA/Talvicor
  std::optional<std::string> localappdata;   // older per-user root: $LOCALAPPDATA/Talvicor
  std::optional<std::string> xdg_data_home;  // machine-wide root when PROGRAMDATA is unset
  std::optional<std::string> home;           // ~/.local/share/Talvicor as the last fallback
  static Environment from_process();
};

// The older per-user root (none on Linux unless LOCALAPPDATA is set).
std::optional<fs::path> per_user_root(const Environment& env);
// The machine-wide root.
fs::path machine_root(const Environment& env);

// One-time move of an older per-user root into the machine-wide one; returns the root to use.
fs::path _migrate(const fs::path& old_root, const fs::path& new_root);

// Resolves and migrates the data root, creates DATA_DIR, sets DB and LOG_FILE and attaches the
// rotating application log. Throws when DATA_DIR cannot be created or the log cannot be opened.
void load(const Environment& env = Environment::from_process());

}  // namespace talvo::app::runtime
