/*
 * Writes chosen employees and their fingerprint templates to one terminal, then records in the
 * database which of them arrived. Templates and the terminal's mirrored names are loaded first, so
 * the callback given to device_op works from memory while it drives the terminal. Inside it each
 * employee ends as a conflict, a failure or a pushed PIN. The list of pushed PINs travels back in
 * the reply and is the sole input of the final update, which runs after the session and only when
 * the reply is ok.
 */
#include "app/service/terminals/push.hpp"

#include "app/runtime/logs.hpp"
#include "app/runtime/paths.hpp"
#include "app/service/terminals/pull.hpp"
#include "app/storage/db.hpp"
#include "base/text.hpp"

#include <cctype>
#include <limits>
#include <stdexcept>

namespace talvo::app::service::terminals {

namespace {

// A chosen employee's value as text: a text unchanged, anything else in its JSON form.
std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The value under `key` as text; none when it is missing, null or an empty text.
std::optional<std::string> given(const nlohmann::json& user, const char* key) {
  auto it = user.find(key);
  if (it == user.end() || it->is_null()) return std::nullopt;
  std::string t = text_of(*it);
  if (t.empty()) return std::nullopt;
  return t;
}

// A missing, null or empty privilege means 0, and both 14 and "14" give 14. A value that is
// neither an integer nor text, such as 1.5 or true, leaves `n` empty and is refused. The exception
// is caught per employee in push_selected.
int privilege_of(const nlohmann::json& user, const std::string& pin) {
  auto it = user.find("privilege");
  if (it == user.end() || it->is_null()) return 0;
  std::optional<long long> n;
  if (it->is_number_integer()) {
    n = it->get<long long>();
  } else if (it->is_string()) {
    const std::string t = it->get<std::string>();
    if (t.empty()) return 0;
    n = base::parse_whole_number(t);
  }
  // The range is checked before the narrowing cast: 3000000000 fits a long long but not a 32-bit
  // int, and is refused rather than wrapped.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
    throw std::invalid_argument("privilege " + it->dump() + " of PIN " + pin + " is not a whole number");
  return static_cast<int>(*n);
}

// The password a restored employee is written with: the archive's own, an empty one
// clearing the terminal's; a row without the field leaves the terminal's password alone.
std::optional<std::string> kept_password(const nlohmann::json& user) {
  auto it = user.find("password");
  if (it == user.end() || it->is_null()) return std::nullopt;
  return text_of(*it);
}

// Used for comparing names only, so " Anna " equals "anna"; the name written to the terminal keeps
// its own form.
std::string folded(std::string_view s) { return base::lower(base::trim(s)); }

}  // namespace

TemplateMap templates_for(const std::string& db_path, const std::optional<std::string>& pin) {
  auto conn = storage::connect(db_path);
  std::string sql =
      "SELECT u.pin AS pin, t.finger_id AS finger_id, t.template AS template FROM template t "
      "JOIN user u ON u.id = t.user_id";
  storage::Params params;
  // The PIN is bound as a parameter, and `params` stays empty when the query has no placeholder.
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
    // A null template still yields a pair, with empty bytes, so the PIN gets its key either way.
    if (!r[2].is_null()) {
      const auto blob = r[2].as_blob();
      bytes.assign(blob.begin(), blob.end());
    }
    out[r[0].as_text()].emplace_back(static_cast<int>(r[1].is_null() ? 0 : r[1].as_int()), std::move(bytes));
  }
  return out;
}

DeviceOpResult push_selected(const std::string& db_path, const std::string& serial, const nlohmann::json& users) {
  // Everything the session needs from the database is read before the terminal's lock.
  const TemplateMap templates = templates_for(db_path);
  // PIN to the name the terminal is known to hold, with null columns read as empty text.
  std::map<std::string, std::string> mirror;
  {
    auto conn = storage::connect(db_path);
    for (const auto& r : conn.query("SELECT pin, name FROM device_user WHERE device_serial=?", {serial}))
      mirror[r[0].is_null() ? std::string() : r[0].as_text()] = r[1].is_null() ? std::string() : r[1].as_text();
  }

  auto reply = device_op(serial, db_path, [&](service::terminals::PullDriver& driver) {
    nlohmann::ordered_json conflicts = nlohmann::ordered_json::array();
    nlohmann::ordered_json pushed_pins = nlohmann::ordered_json::array();
    int pushed = 0, failed = 0;
    // A null `users` passes this check and iterates as an empty list, giving zero pushed and zero
    // failed.
    if (!users.is_array() && !users.is_null()) throw std::invalid_argument("the chosen employees are not a list");
    for (const auto& user : users) {
      // This throw lies outside the per-employee try, so a malformed entry ends the whole session
      // instead of counting as one failure.
      if (!user.is_object() || !user.contains("pin")) throw std::invalid_argument("a chosen employee has no \"pin\"");
      const std::string pin = text_of(user["pin"]);
      // Without a name the PIN stands in, also in the conflict check: PIN 7 sent without a name is
      // compared as "7".
      const std::string name = given(user, "name").value_or(pin);

      if (auto m = mirror.find(pin); m != mirror.end() && folded(m->second) != folded(name)) {
        // The terminal holds this PIN for someone else: never overwrite another person.
        nlohmann::ordered_json c;
        c["pin"] = pin;
        c["device_name"] = m->second;
        c["talvo_name"] = name;
        conflicts.push_back(std::move(c));
        continue;
      }
      try {
        // The arguments are converted before the call, so a bad privilege throws before this
        // employee's record is sent.
        driver.set_user_record(pin, name, given(user, "card_no").value_or(""), privilege_of(user, pin),
                               kept_password(user), given(user, "group").value_or(""));
        // Templates follow the record. If their upload throws, the employee counts as failed
        // although the record was already written, because the counter and the PIN list are
        // updated last.
        if (auto t = templates.find(pin); t != templates.end() && !t->second.empty())
          driver.set_user_templates(pin, t->second);
        ++pushed;
        pushed_pins.push_back(pin);
      } catch (const std::exception& e) {
        ++failed;
        app::runtime::log("api")->warn("push to {}: employee {} not written: {}", serial, pin, e.what());
      } catch (...) {
        ++failed;
        app::runtime::log("api")->warn("push to {}: employee {} not written", serial, pin);
      }
    }
    nlohmann::ordered_json out;
    out["pushed"] = pushed;
    out["failed"] = failed;
    out["conflicts"] = std::move(conflicts);
    out["pushed_pins"] = std::move(pushed_pins);
    return out;
  });

  // Conflicts and failures are absent from `pushed_pins`, so their synced flag is left as it was.
  if (reply.value("ok", false)) {
    auto conn = storage::connect(db_path);
    auto st = conn.prepare("UPDATE user SET synced_to_device=1 WHERE pin=?");
    for (const auto& p : reply["result"]["pushed_pins"]) {
      // The one prepared statement is reused, and has to be reset before the next PIN is bound.
      st.reset();
      st.bind(1, p.get<std::string>());
      st.run();
    }
    conn.commit();
  }
  return reply;
}

}  // namespace talvo::app::service::terminals
