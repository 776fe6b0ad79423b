/*
 * Reads fingerprint templates with one joined query, narrowed by a bound parameter when a PIN is
 * given, and groups them by PIN. The query sets no order, so callers must not rely on the order of
 * pairs within a PIN.
 */
#include "app/service/talvo_push.hpp"

#include "app/storage/db.hpp"

namespace talvo::app::service::talvo {

TemplateMap templates_for(const std::string& db_path, const std::optional<std::string>& pin) {
  auto conn = storage::connect(db_path);
  std::string sql =
      "SELECT u.pin AS pin, t.finger_id AS finger_id, t.template AS template FROM template t "
      "JOIN user u ON u.id = t.user_id";
  storage::Params params;
  if (pin) {
    sql += " WHERE u.pin=?";
    params.emplace_back(*pin);
  }
  TemplateMap out;
  auto st = conn.prepare(sql);
  st.bind_all(params);
  while (st.step()) {
    const auto r = st.row();
    std::string bytes;
    // A NULL template keeps its pair with empty bytes, and a NULL finger index becomes 0.
    if (!r[2].is_null()) {
      const auto blob = r[2].as_blob();
      bytes.assign(blob.begin(), blob.end());
    }
    out[r[0].as_text()].emplace_back(static_cast<int>(r[1].is_null() ? 0 : r[1].as_int()), std::move(bytes));
  }
  return out;
}

}  // namespace talvo::app::service::talvo
