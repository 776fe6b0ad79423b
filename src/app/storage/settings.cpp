#include "app/storage/settings.hpp"

namespace talvo::app::storage {

Settings get_settings(Connection& conn) {
  Settings out;
  auto st = conn.prepare("SELECT key, value FROM setting");
  while (st.step()) {
    Row r = st.row();
    out[r[0].as_text()] = r[1].is_null() ? std::string() : r[1].as_text();
  }
  return out;
}

void set_setting(Connection& conn, const std::string& key, const std::string& value) {
  conn.execute(
      "INSERT INTO setting (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value",
      {key, value});
  conn.commit();
}

}  // namespace talvo::app::storage
