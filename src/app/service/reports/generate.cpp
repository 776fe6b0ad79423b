/*
 * Produces one report from a request: it checks the request, resolves the period, selects
 * employees, fetches the rows, renders the document and stores it together with a database record.
 * select turns user and department ids into pins, and fetch passes them to the data function of
 * the kind. One connection serves all the reads and the final insert. The order matters: refusals
 * are thrown before anything is rendered, and rendering finishes before store_report is called.
 * The filters recorded with the report and the returned record are built from the same resolved
 * values as the document.
 */
#include "app/service/reports/generate.hpp"

#include "app/service/pdf/fonts.hpp"
#include "app/service/reports/folder.hpp"
#include "app/service/reports/columns.hpp"
#include "app/service/reports/data.hpp"
#include "app/service/reports/period.hpp"
#include "app/service/reports/selection.hpp"
#include "app/service/reports/store.hpp"
#include "app/storage/db.hpp"
#include "app/storage/settings.hpp"
#include "app/storage/punches.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

namespace talvo::app::service::reports {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReversed =
    "the period starts after it ends \u2014 pick a start date on or before the end date";

// Unlike plain_text in cells.cpp, numbers and booleans take their JSON form here, so true stays
// "true". The replace handler keeps dump from throwing on invalid UTF-8 inside nested values.
std::string text_of(const Json& v) {
  if (v.is_string()) return pdf::repair_utf8(v.get_ref<const std::string&>());
  if (v.is_null()) return "None";
  return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// For n = 3 this gives "?, ?, ?", so the ids are bound as parameters and do not become part of the
// SQL text. With 0 the result is empty; select calls it only for a list that has ids.
std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// In pins, no value and an empty list mean opposite things: no value covers every employee, an
// empty list covers nobody.
struct Selection {
  std::optional<Pins> pins;  // none: every employee
  std::optional<std::string> department;
  std::vector<Json> selected_users;
  Json dept_stamp;  // null or the department id
};

// Resolves the requested ids to pins. With both users and a department given, the result is the
// intersection: users with pins 1, 2, 3 and a department with 2, 3, 4 leave 2 and 3. The caller
// passes users_given and dept_given as true only when the matching request field holds a value,
// because it is dereferenced here without a check.
Selection select(storage::Connection& db, const ReportRequest& req, bool users_given, bool dept_given) {
  Selection sel;
  std::set<std::string> user_pins;
  if (users_given) {
    storage::Params ids(req.user_ids->begin(), req.user_ids->end());
    const auto rows = db.query("SELECT id, pin, name, dept_id FROM user WHERE id IN (" +
                                   placeholders(ids.size()) + ")",
                               ids);
    // The query returns rows in no promised order, so they are indexed by id and then read back in
    // the order of the request. Unknown ids drop out silently, and an id requested twice appears
    // twice in selected_users.
    std::map<std::int64_t, Json> by_id;
    for (const auto& r : rows) {
      by_id[r.get<std::int64_t>("id")] = r.to_json();
      // A user without a pin adds nothing to the pins but remains in selected_users, and so still
      // counts for the label and the department stamp.
      if (!r.is_null("pin")) user_pins.insert(r.get<std::string>("pin"));
    }
    for (std::int64_t id : *req.user_ids)
      if (const auto it = by_id.find(id); it != by_id.end()) sel.selected_users.push_back(it->second);
  }
  if (dept_given) {
    const auto name = db.query_one("SELECT name FROM department WHERE id = ?", {*req.dept_id});
    if (!name) throw ReportRefusal("selected department not found");
    // A department whose name is null gets an empty name, which still counts as a department being
    // present in the subtitle and the filters.
    sel.department = name->is_null("name") ? std::string() : pdf::repair_utf8(name->get<std::string>("name"));
    // The set makes the pins unique and sorted, so the list does not depend on the order of the
    // query result.
    std::set<std::string> dept_pins;
    for (const auto& r : db.query("SELECT pin FROM user WHERE dept_id = ?", {*req.dept_id}))
      if (!r.is_null("pin")) dept_pins.insert(r.get<std::string>("pin"));
    Pins pins;
    for (const auto& p : dept_pins)
      if (!users_given || user_pins.count(p)) pins.push_back(p);
    sel.pins = std::move(pins);
  } else if (users_given) {
    sel.pins = Pins(user_pins.begin(), user_pins.end());
  }
  // Also refuses when the users exist but none of them is in the chosen department. A department
  // on its own may end with no pins; fetch handles that case. The dereference holds because both
  // branches above set pins when users are given.
  if (users_given && sel.pins->empty()) throw ReportRefusal("selected user(s) not found");

  // The report's department is the one every covered employee belongs to; one without a
  // department, or two departments, leave it without one.
  if (dept_given) {
    sel.dept_stamp = *req.dept_id;
  } else if (!sel.selected_users.empty()) {
    // One user in department 3 and one in 5 give no stamp, nor do two in 3 plus one without a
    // department; only users who share a single department set it.
    std::set<std::int64_t> depts;
    bool all_placed = true;
    for (const auto& u : sel.selected_users) {
      if (const auto it = u.find("dept_id"); it != u.end() && it->is_number_integer())
        depts.insert(it->get<std::int64_t>());
      else
        all_placed = false;
    }
    if (all_placed && depts.size() == 1) sel.dept_stamp = *depts.begin();
  }
  return sel;
}

struct Fetched {
  ReportRows rows;
  std::optional<std::int64_t> days_per_month;  // the salary divisor, for the salary kinds
};

// Calls the data function that matches the kind and keeps the salary divisor where there is one. A
// kind without a branch would return no rows, so a new kind needs one here.
Fetched fetch(storage::Connection& db, const std::string& kind, const std::string& from, const std::string& to,
              const std::optional<Pins>& pins, const std::string& device) {
  Fetched f;
  // Must be worked out before the optional is flattened on the next line: there, "nobody" and
  // "every employee" both become an empty list, which the data functions read as everyone.
  const bool nobody = pins && pins->empty();
  const Pins all_or_some = pins.value_or(Pins{});
  // Comes ahead of the check for nobody, because the device listing does not depend on employees.
  if (kind == "devices") {
    f.rows = fetch_devices(db, device);
  } else if (nobody) {
    // a department without employees selects nobody, never everybody
  } else if (kind == "users") {
    f.rows = fetch_users(db, all_or_some);
  } else if (kind == "attendance") {
    f.rows = fetch_attendance(db, from, to, all_or_some, device);
  } else if (kind == "timesheet") {
    f.rows = fetch_timesheet(db, from, to, all_or_some, device);
  } else if (kind == "attendance_summary") {
    f.rows = fetch_attendance_summary(db, from, to, all_or_some, device);
  } else if (kind == "salary") {
    auto s = fetch_salary(db, from, to, all_or_some, device);
    f.rows = std::move(s.rows);
    f.days_per_month = s.days_per_month;
  } else if (kind == "salary_ledger") {
    // the ledger from the same salary rows, so the policy line states their divisor
    const auto s = fetch_salary(db, from, to, all_or_some, device);
    f.rows = ledger_from_salary(db, s);
    f.days_per_month = s.days_per_month;
  } else if (kind == "attendance_card") {
    f.rows = fetch_attendance_card(db, from, to, all_or_some, device);
  }
  return f;
}

}  // namespace

// Returns the organisation line for the title and the address line for the subtitle. A fallback
// applies only when the key is missing; a setting stored as an empty text is used as it is.
std::pair<std::string, std::string> brand(storage::Connection& db) {
  const auto settings = storage::get_settings(db);
  auto get = [&](const char* key, const char* fallback) {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string(fallback) : pdf::repair_utf8(it->second);
  };
  return {get("org_name", "Morvanta") + " \u2014 " + get("site_name", "Main Office"),
          get("site_address", "") + " \u00b7 " + get("site_contact", "")};
}

// The configured folder wins. Otherwise data/reports is placed beside the running executable,
// found through Linux's /proc/self/exe, or under the current directory when that link cannot be
// read.
fs::path _reports_dir() {
  if (!REPORTS_DIR.empty()) return REPORTS_DIR;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path base = ec ? fs::current_path() : exe.parent_path();
  return base / "data" / "reports";
}

// Builds the two policy lines shown with salary reports. Missing fractions fall back to the
// defaults passed to rule_decimal. Deductions appear as whole percentages, so 0.25 reads "25%",
// while the overtime and holiday factors keep their decimals, as in 1.5.
std::vector<std::string> policy_lines(const Json& rule, std::int64_t days_per_month, std::size_t holidays) {
  const auto name_it = rule.find("name");
  const std::string name = name_it == rule.end() ? "Standard" : text_of(*name_it);
  const auto hash_it = rule.find("rule_hash");
  std::string hash = hash_it != rule.end() && hash_it->is_string() ? hash_it->get<std::string>() : "";
  hash = pdf::repair_utf8(hash);
  std::string hash8;
  {
    // Cuts the hash after eight code points rather than eight bytes, so that a multi-byte
    // character is not split.
    const auto cps = pdf::decode_utf8(hash);
    for (std::size_t i = 0; i < cps.size() && i < 8; ++i) pdf::append_utf8(hash8, cps[i]);
  }
  const double late = detail::rule_decimal(rule, "late_fraction", 0.25);
  const double missed = detail::rule_decimal(rule, "missed_out_fraction", 0.5);
  const double overtime = detail::rule_decimal(rule, "overtime_fraction", 1.5);
  const double holiday_rate = detail::rule_decimal(rule, "holiday_rate", 2.0);
  std::vector<std::string> lines;
  lines.push_back("Policy: " + name + " (hash: " + hash8 + ") \u00b7 Pay per day: monthly salary / " +
                  std::to_string(days_per_month) + " days \u00b7 late in: \u2212" + fixed_text(late * 100, 0) +
                  "% of day \u00b7 missing punch-out: \u2212" + fixed_text(missed * 100, 0) +
                  "% of day \u00b7 overtime: minutes past shift end \u00d7 hourly \u00d7 " + repr_double(overtime));
  lines.push_back("Holiday work rate: " + repr_double(holiday_rate) + "\u00d7 daily rate \u00b7 Holidays (" +
                  std::to_string(holidays) + " saved): no late/early penalties on those dates.");
  return lines;
}

// The memory guard is the first local on purpose: locals are destroyed in reverse order, so it
// runs after the payload, the rows and the connection have been released.
ReportRecord generate(const std::string& db_path, const ReportRequest& req) {
  // A document of many pages takes hundreds of MB for a moment: handed back once it is stored.
  const platform::GiveBackFreeMemoryAtEnd give_back;
  // Kind and format are checked first because both go into the stored record, and the format also
  // becomes the file extension.
  if (!is_report_kind(req.kind) || !is_report_format(req.fmt))
    throw ReportRefusal("unsupported report: " + req.kind + "/" + req.fmt);
  std::string from, to;
  try {
    std::tie(from, to) = resolve_period(req.period, req.from_d, req.to_d);
  } catch (const PeriodRefusal& e) {
    throw ReportRefusal(e.what());
  }
  // This compares text, so it relies on both ends having one fixed-width form with the year first,
  // as in 2024-09-30 before 2024-10-01.
  if (from > to) throw ReportRefusal(kReversed);

  // An empty user list, department id 0 and an empty serial count as not given, so they widen the
  // report instead of matching nothing.
  const bool users_given = req.user_ids && !req.user_ids->empty();
  const bool dept_given = req.dept_id && *req.dept_id != 0;
  const bool device_given = req.device_serial && !req.device_serial->empty();
  const std::string device = device_given ? *req.device_serial : std::string();

  storage::Connection db = storage::connect(db_path);  // closed on every path by its destructor
  const Selection sel = select(db, req, users_given, dept_given);
  Fetched fetched = fetch(db, req.kind, from, to, sel.pins, device);
  const ReportRows& rows = fetched.rows;
  // Listings of users and devices may be empty documents. The other kinds are refused here, before
  // rendering and storing.
  if (rows.empty() && req.kind != "users" && req.kind != "devices")
    throw ReportRefusal(std::string(empty_range_msg(req.kind).value_or(NO_DATA_MSG)));

  const auto [org_line, address_line] = brand(db);
  std::string subtitle = address_line + " \u00b7 " + from + " \u2192 " + to + " \u00b7 " +
                         std::to_string(rows.size()) + " rows";
  if (sel.department) subtitle += " \u00b7 Dept: " + *sel.department;
  if (device_given) subtitle += " \u00b7 device: " + pdf::repair_utf8(device);
  const std::string title = org_line + " \u2014 " + title_case(req.kind);

  // The rule is the one in force on the last day of the period, even when the period spans a
  // change of rule.
  const Json rule = get_effective_rule(db, to);
  const auto hash_it = rule.find("rule_hash");
  const std::string rule_hash =
      hash_it != rule.end() && hash_it->is_string() ? pdf::repair_utf8(hash_it->get<std::string>()) : "";
  // The fallback of 0 days is not reached: a salary kind has no divisor only when nobody is
  // selected, and then the rows are empty and the report has already been refused.
  Details details;
  if (req.kind == "salary" || req.kind == "salary_ledger")
    details = policy_lines(rule, fetched.days_per_month.value_or(0), _holidays(db).size());

  // The punch log states whether the stored punch chain still verifies and
  // whether every punch it lists has its link; the writer reads no database.
  std::optional<PunchLogCheck> log_check;
  // Both checks read the database, so they run only for the one combination that prints them. The
  // count of unlinked punches uses the same period, pins and device as the rows.
  if (req.kind == "attendance" && req.fmt == "pdf")
    log_check = PunchLogCheck(storage::verify_attendance_chain(db).first,
                              detail::unlinked_punches(db, from, to, sel.pins.value_or(Pins{}), device));
  const std::string payload = render_document(req.kind, rows, req.fmt, title, subtitle, details, log_check);

  const auto [selection, stem] = _user_selection_label(sel.selected_users, req.user_ids, dept_given, device_given);
  const std::string filename = stem + "." + req.fmt;

  Json filters = Json::object();
  filters["period"] = pdf::repair_utf8(req.period);
  filters["from"] = from;
  filters["to"] = to;
  filters["rows"] = rows.size();
  filters["rule_hash"] = rule_hash;
  filters["selection"] = selection;
  if (users_given) {
    // Sorts a copy, so that [7, 3] and [3, 7] are recorded alike while the request keeps its
    // order.
    std::vector<std::int64_t> sorted = *req.user_ids;
    std::sort(sorted.begin(), sorted.end());
    filters["user_ids"] = sorted;
  }
  filters["filename"] = filename;
  if (dept_given) filters["dept_id"] = *req.dept_id;
  if (dept_given && sel.department) filters["department"] = *sel.department;
  if (device_given) filters["device_serial"] = pdf::repair_utf8(device);
  const std::string filters_text = filters_json(filters);

  // store_report supplies the version and the path, and the callback inserts the row that refers
  // to them and returns its id. The callback captures by reference, which works because the call
  // finishes while these locals are alive.
  const StoredFile stored = store_report(
      db, _reports_dir(), req.kind, req.fmt, from, to, payload,
      [&](storage::Connection& conn, std::int64_t version, const std::string& file_path) {
        // The subquery yields null when there is no creator or no operator has that username, so
        // the insert still goes through with the name in generated_by alone.
        conn.execute(
            "INSERT INTO report (kind, filters_json, format, file_path, version, generated_by, rule_hash, dept_id, "
            "generated_by_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, (SELECT rowid FROM operator WHERE username = ?))",
            {req.kind, filters_text, req.fmt, file_path, version, req.generated_by, rule_hash,
             sel.dept_stamp.is_null() ? storage::Value() : storage::Value(sel.dept_stamp.get<std::int64_t>()),
             req.creator ? storage::Value(*req.creator) : storage::Value()});
        return conn.last_insert_rowid();
      });

  ReportRecord rec = ReportRecord::object();
  rec["id"] = stored.id;
  rec["kind"] = req.kind;
  rec["format"] = req.fmt;
  rec["version"] = stored.version;
  rec["rows"] = rows.size();
  rec["file_path"] = stored.path.string();
  rec["from"] = from;
  rec["to"] = to;
  // Filters that were not given appear as explicit nulls here, whereas the stored filters leave
  // their keys out.
  rec["device_serial"] = device_given ? Json(pdf::repair_utf8(device)) : Json();
  rec["dept_id"] = dept_given ? Json(*req.dept_id) : Json();
  rec["department"] = sel.department ? Json(*sel.department) : Json();
  rec["filename"] = filename;
  return rec;
}

// Convenience form that fills a request and forwards it. It does not set creator, which stays at
// the default of ReportRequest.
ReportRecord generate(const std::string& db_path, const std::string& kind, const std::string& fmt,
                      const std::string& period, const std::string& from_d, const std::string& to_d,
                      const std::optional<std::vector<std::int64_t>>& user_ids,
                      const std::optional<std::string>& device_serial, std::optional<std::int64_t> dept_id,
                      const std::string& generated_by) {
  ReportRequest req;
  req.kind = kind;
  req.fmt = fmt;
  req.period = period;
  req.from_d = from_d;
  req.to_d = to_d;
  req.user_ids = user_ids;
  req.device_serial = device_serial;
  req.dept_id = dept_id;
  req.generated_by = generated_by;
  return generate(db_path, req);
}

}  // namespace talvo::app::service::reports
