/*
 * Turns an uploaded employee CSV into checked records, shows how each one relates to the stored
 * employees, and writes the chosen ones to the user table. read_upload checks the raw bytes and
 * hands them to _parse_rows, whose ParsedFile then feeds both preview and import_rows. The preview
 * compares PINs first and word sets of names second; the import follows a choice per PIN and looks
 * the PINs up again itself, so it does not depend on a preview having run. Names are lower-cased
 * and split as UTF-16 through ICU, then kept as UTF-8 words.
 */
#include "app/service/employees/csv_import.hpp"

#include "base/values.hpp"
#include "app/service/terminals/archive_csv.hpp"
#include "base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_set>

namespace talvo::app::service::employees {

namespace st = ::talvo::app::storage;
namespace csv = ::talvo::app::service::terminals;
using nlohmann::json;
using nlohmann::ordered_json;

// This order drives the template, ParsedFile::columns and the merge statement. The names double as
// column names of the user table, and a name added here needs its own branch in column_value,
// which otherwise returns the PIN.
const std::vector<std::string> COLUMNS = {
    "pin", "name", "card_no", "privilege", "monthly_salary", "shift_start",
    "shift_end", "exempt_late", "eligible_overtime", "bank_name", "account_no", "password"};

namespace {

// The header found is appended: a file headed id,name reports "Got: ['id', 'name']", and one with
// no header at all "Got: None".
const std::string HEADER_FAULT = "CSV must have columns: {'pin', 'name'}. Got: ";
const std::string NUMBER_FAULT = "privilege/monthly_salary must be numbers";
const std::string MERGE_GONE = "merge target gone \xE2\x80\x94 skipped";

// One UTF-16 unit per input byte is always room enough: a four-byte character takes two units, and
// shorter ones take one. The length limit keeps the sizes within the int32_t that ICU works with.
std::u16string to_utf16(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > static_cast<std::size_t>(INT32_MAX / 2)) throw std::length_error("text too long");
  std::u16string out(s.size(), u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  // A byte that is not UTF-8 (possible only in stored rows) becomes U+FFFD.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("text conversion failed: ") + u_errorName(err));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Three bytes per unit is the worst case, since a surrogate pair needs four bytes for its two
// units. The buffer is cut to the written length afterwards.
std::string to_utf8(std::u16string_view s) {
  if (s.empty()) return {};
  std::string out(s.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, reinterpret_cast<const UChar*>(s.data()),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("text conversion failed: ") + u_errorName(err));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Works in two passes: the first call has no buffer and only measures, the second writes. The
// empty locale name selects the root locale, so the result does not vary with the machine's
// language settings.
std::u16string lower16(std::u16string_view s) {
  if (s.empty()) return {};
  // Full case mapping can lengthen the text (İ becomes i and a combining dot): ask first.
  UErrorCode err = U_ZERO_ERROR;
  const auto* src = reinterpret_cast<const UChar*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t need = u_strToLower(nullptr, 0, src, n, "", &err);
  // Overflow is the expected outcome of measuring without a buffer, so it alone is let through.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err))
    throw std::runtime_error(std::string("lower-casing failed: ") + u_errorName(err));
  std::u16string out(static_cast<std::size_t>(need), u'\0');
  // ICU calls return at once when handed a failed status, so the overflow of the measuring pass
  // must be cleared before the real one.
  err = U_ZERO_ERROR;
  u_strToLower(reinterpret_cast<UChar*>(out.data()), need, src, n, "", &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("lower-casing failed: ") + u_errorName(err));
  return out;
}

std::string field(const csv::CsvRecord& rec, std::string_view key) { return rec.value_or(key); }

// No scope means no limit, while an empty scope admits nobody. An employee without a department is
// outside every scope.
bool in_scope(const Scope& scope, const st::Value& dept_id) {
  if (!scope) return true;
  if (dept_id.is_null()) return false;
  return std::find(scope->begin(), scope->end(), dept_id.as_int()) != scope->end();
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// The value a merge or a create writes into a column.
st::Value column_value(const ImportRow& r, std::string_view col) {
  if (col == "name") return r.name;
  if (col == "card_no") return r.card_no;
  if (col == "privilege") return static_cast<long long>(r.privilege);
  if (col == "monthly_salary") return r.monthly_salary;
  if (col == "shift_start") return r.shift_start;
  if (col == "shift_end") return r.shift_end;
  if (col == "exempt_late") return r.exempt_late;
  if (col == "eligible_overtime") return r.eligible_overtime;
  if (col == "bank_name") return r.bank_name;
  if (col == "account_no") return r.account_no;
  if (col == "password") return r.password;
  return r.pin;
}

}  // namespace

ordered_json ImportRow::to_json(bool with_password) const {
  ordered_json o;
  o["row"] = row;
  o["pin"] = pin;
  o["name"] = name;
  o["card_no"] = card_no;
  o["privilege"] = privilege;
  o["monthly_salary"] = monthly_salary;
  o["shift_start"] = shift_start;
  o["shift_end"] = shift_end;
  o["exempt_late"] = exempt_late;
  o["eligible_overtime"] = eligible_overtime;
  o["bank_name"] = bank_name;
  o["account_no"] = account_no;
  if (with_password) o["password"] = password;
  return o;
}

std::string lower_text(std::string_view text) { return to_utf8(lower16(to_utf16(text))); }

// `start` marks where the current word begins and `at` the character being looked at. With "Anna
// Lee" the first space ends "anna"; at the second, `at` equals `start`, so no empty word is
// stored; "lee" is added after the loop because no white space follows it. Being a set, the result
// drops repeated words and is sorted, which sets_match relies on.
std::set<std::string> _tokenize(std::string_view name) {
  const std::u16string low = lower16(to_utf16(name));
  std::set<std::string> words;
  std::size_t start = 0;
  std::size_t i = 0;
  const auto n = static_cast<int32_t>(low.size());
  while (static_cast<int32_t>(i) < n) {
    const std::size_t at = i;
    int32_t k = static_cast<int32_t>(i);
    UChar32 c;
    // Steps over a whole code point, moving k by two units for a surrogate pair, so a character is
    // never split.
    U16_NEXT(low.data(), k, n, c);
    i = static_cast<std::size_t>(k);
    if (u_isUWhiteSpace(c)) {
      if (at > start) words.insert(to_utf8(std::u16string_view(low).substr(start, at - start)));
      start = i;
    }
  }
  if (low.size() > start) words.insert(to_utf8(std::u16string_view(low).substr(start)));
  return words;
}

namespace {

bool sets_match(const std::set<std::string>& a, const std::set<std::string>& b) {
  // std::includes finds an empty set in any other, so without this test a blank name would match
  // everybody.
  if (a.empty() || b.empty()) return false;
  // Either side may be the longer one: {ali, khan} matches {ali, khan, raza} in both directions,
  // but {ali, khan} and {ali, raza} do not match, as each has a word the other lacks.
  return std::includes(a.begin(), a.end(), b.begin(), b.end()) || std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

bool _name_matches(std::string_view csv_name, std::string_view db_name) {
  return sets_match(_tokenize(csv_name), _tokenize(db_name));
}

// A missing or unsuitable header ends the reading with one fault and no rows. After that each
// record stands alone: a bad number puts that record into errors and the others are still read.
ParsedFile _parse_rows(std::string_view text) {
  ParsedFile out;
  const csv::CsvTable table = csv::read_csv(text);
  if (!table.header) {
    out.errors.push_back(ordered_json{{"error", HEADER_FAULT + "None"}});
    return out;
  }
  const auto& header = *table.header;
  auto has = [&](const std::string& name) { return std::find(header.begin(), header.end(), name) != header.end(); };
  if (!has("pin") || !has("name")) {
    out.errors.push_back(ordered_json{{"error", HEADER_FAULT + quoted_list(header)}});
    return out;
  }
  // Walking COLUMNS instead of the header gives the template's order, lists a repeated column once
  // and leaves unknown headers out, so no text from the file gets into the SQL that import_rows
  // builds from these names.
  for (const auto& c : COLUMNS)
    if (has(c)) out.columns.push_back(c);

  static const std::unordered_set<std::string> YES = {"1", "true", "yes", "y"};
  static const std::unordered_set<std::string> NO = {"0", "false", "no", "n"};
  std::int64_t number = 1;
  for (const auto& rec : table.records) {
    // The header is row 1, so the count is raised before the record is read. Refused records count
    // too, which keeps later row numbers in step with the file.
    ++number;
    const std::string priv_text = field(rec, "privilege");
    const std::string salary_text = field(rec, "monthly_salary");
    std::optional<std::int64_t> priv = 0;
    std::optional<double> salary = 0.0;
    // A blank cell reads as 0; anything else must be a plain decimal number.
    if (!base::trim_white(priv_text).empty()) priv = base::parse_int_text(priv_text);
    if (!base::trim_white(salary_text).empty()) salary = base::parse_real_text(salary_text);
    if (!priv || !salary) {
      out.errors.push_back(ordered_json{{"row", number}, {"pin", field(rec, "pin")}, {"error", NUMBER_FAULT}});
      continue;
    }
    ImportRow r;
    r.row = number;
    r.pin = base::trim_white(field(rec, "pin"));
    r.name = base::trim_white(field(rec, "name"));
    r.card_no = field(rec, "card_no");
    r.privilege = *priv;
    r.monthly_salary = *salary;
    r.shift_start = field(rec, "shift_start");
    if (r.shift_start.empty()) r.shift_start = "09:00";
    r.shift_end = field(rec, "shift_end");
    if (r.shift_end.empty()) r.shift_end = "18:00";
    // The two flags default in opposite directions: only a listed yes word sets exempt_late, and
    // only a listed no word clears eligible_overtime. A blank or unknown text such as "maybe"
    // therefore gives 0 and 1.
    r.exempt_late = YES.count(lower_text(base::trim_white(field(rec, "exempt_late")))) ? 1 : 0;
    r.eligible_overtime = NO.count(lower_text(base::trim_white(field(rec, "eligible_overtime")))) ? 0 : 1;
    r.bank_name = field(rec, "bank_name");
    r.account_no = field(rec, "account_no");
    r.password = field(rec, "password");
    out.rows.push_back(std::move(r));
  }
  return out;
}

std::string import_template() {
  // Each sample holds one value for every entry of COLUMNS, in that order; a change there has to
  // be repeated here.
  const std::vector<std::vector<std::string>> samples = {
      {"1001", "Sample Worker", "12345678", "0", "50000", "09:00", "18:00", "0", "1", "Example Bank",
       "XX00EXMP1111222233334444", ""},
      {"1002", "Sample Manager", "87654321", "2", "120000", "09:00", "18:00", "1", "0", "Sample Bank",
       "XX00SMPL9999888877776666", ""},
      {"1003", "Sample Staff", "", "0", "45000", "08:00", "17:00", "0", "1", "", "", ""},
  };
  std::string out(csv::UTF8_BOM);
  csv::csv_append_record(out, COLUMNS);
  for (const auto& s : samples) csv::csv_append_record(out, s);
  return out;
}

// The cheap size test comes first, and a file of exactly MAX_UPLOAD bytes still passes. The
// byte-order mark, which import_template writes too, is removed before parsing because _parse_rows
// expects text without it.
Upload read_upload(std::string_view bytes) {
  Upload up;
  if (bytes.size() > MAX_UPLOAD) {
    up.error = "CSV file too large (5MB max)";
    return up;
  }
  if (bytes.substr(0, csv::UTF8_BOM.size()) == csv::UTF8_BOM) bytes.remove_prefix(csv::UTF8_BOM.size());
  if (!base::is_valid_utf8(bytes)) {
    up.error = "file must be UTF-8 CSV";
    return up;
  }
  try {
    up.file = _parse_rows(bytes);
  } catch (const csv::CsvError&) {
    up.error = "CSV file ends inside a quoted field (a closing double quote is missing)";
    return up;
  }
  // Faults refuse the upload only when no record survived, and the first one becomes the message.
  // Otherwise they stay in file.errors beside the good rows. A file with a valid header and no
  // records is accepted as empty.
  if (!up.file.errors.empty() && up.file.rows.empty()) up.error = up.file.errors.front().value("error", std::string());
  return up;
}

// Reads the user table once and indexes the names by word, so each record is compared only with
// employees sharing a word with it. It writes nothing.
ordered_json preview(st::Connection& conn, const ParsedFile& file, const Scope& scope) {
  struct Stored {
    std::string pin, name;
    std::set<std::string> words;
  };
  std::vector<Stored> candidates;
  std::unordered_set<std::string> pins;
  // Word to the candidates (ascending) whose name holds it: only those can match a record that
  // has the word, and every match shares at least one word with the record.
  std::map<std::string, std::vector<std::size_t>> by_word;
  for (const auto& r : conn.query("SELECT pin, name, dept_id FROM user ORDER BY id")) {
    const std::string pin = r["pin"].is_null() ? std::string() : r["pin"].as_text();
    // Collected before the scope test, so a PIN held by an employee outside the scope still shows
    // as "exists", though that employee is never offered as a name match.
    pins.insert(pin);
    if (!in_scope(scope, r["dept_id"])) continue;
    Stored s{pin, r["name"].is_null() ? std::string() : r["name"].as_text(), {}};
    s.words = _tokenize(s.name);
    // The size before the push is the index this candidate is about to get, so the two steps must
    // stay in this order.
    for (const auto& w : s.words) by_word[w].push_back(candidates.size());
    candidates.push_back(std::move(s));
  }

  ordered_json rows = ordered_json::array();
  for (const auto& rec : file.rows) {
    ordered_json o = rec.to_json(false);
    if (rec.pin.empty() || rec.name.empty()) {
      o["status"] = "invalid";
      o["match"] = nullptr;
    } else if (pins.count(rec.pin)) {
      o["status"] = "exists";
      o["match"] = rec.pin;
    } else {
      const auto words = _tokenize(rec.name);
      // An ordered set visits the candidates in ascending index, which is ascending user id; when
      // several names match, the lowest id wins.
      std::set<std::size_t> near;
      for (const auto& w : words) {
        auto it = by_word.find(w);
        if (it != by_word.end()) near.insert(it->second.begin(), it->second.end());
      }
      const Stored* hit = nullptr;
      for (std::size_t i : near) {
        if (sets_match(words, candidates[i].words)) {
          hit = &candidates[i];
          break;
        }
      }
      if (hit) {
        o["status"] = "match";
        o["match"] = ordered_json{{"pin", hit->pin}, {"name", hit->name}};
      } else {
        o["status"] = "new";
        o["match"] = nullptr;
      }
    }
    rows.push_back(std::move(o));
  }
  return rows;
}

// Runs in three stages: settle all choices, prepare the department and the merge statement, then
// handle the records in file order. A record that cannot be written is reported and counted as
// skipped without stopping the rest.
ordered_json import_rows(st::Connection& conn, const ParsedFile& file, const json* selection, const std::string& device,
                         const Scope& scope) {
  // Every choice first, so that a selection the import cannot follow stops it before any write.
  std::vector<std::string> choices;
  choices.reserve(file.rows.size());
  for (const auto& rec : file.rows) {
    if (!selection) {
      choices.emplace_back("create");
      continue;
    }
    // The lookup goes by PIN, so records sharing a PIN share a choice. A PIN the selection does
    // not mention is skipped.
    auto it = selection->find(rec.pin);
    if (it == selection->end()) {
      choices.emplace_back("skip");
    } else if (!it->is_string()) {
      throw SelectionError("sel: the choice for PIN '" + rec.pin + "' must be text, not " + it->dump());
    } else {
      choices.push_back(it->get<std::string>());
    }
  }

  // A scoped operator's new employees go into the first department of the scope that exists.
  std::optional<std::int64_t> new_dept;
  if (scope) {
    for (auto id : *scope) {
      if (conn.query_one("SELECT 1 FROM department WHERE id=?", {static_cast<long long>(id)})) {
        new_dept = id;
        break;
      }
    }
  }

  std::string merge_sql = "UPDATE user SET ";
  bool first = true;
  for (const auto& c : file.columns) {
    // The target keeps its own PIN. For a header of pin, name and card_no the statement becomes
    // "UPDATE user SET name=?, card_no=? WHERE pin=?". _parse_rows insists on a name column, so
    // the SET list is not empty when there are rows.
    if (c == "pin") continue;
    merge_sql += (first ? "" : ", ") + c + "=?";
    first = false;
  }
  merge_sql += " WHERE pin=?";

  std::int64_t created = 0, skipped = 0;
  ordered_json errors = ordered_json::array();
  for (std::size_t i = 0; i < file.rows.size(); ++i) {
    const ImportRow& rec = file.rows[i];
    const std::string& choice = choices[i];
    if (choice.rfind("merge:", 0) == 0) {
      const std::string target = choice.substr(6);
      std::optional<st::Row> row;
      if (!target.empty()) row = conn.query_one("SELECT dept_id FROM user WHERE pin=?", {target});
      // A target out of scope gets the same answer as one that does not exist, so the reply does
      // not reveal which it was.
      if (!row || !in_scope(scope, (*row)["dept_id"])) {
        errors.push_back(ordered_json{{"row", rec.row}, {"pin", rec.pin}, {"error", MERGE_GONE}});
        ++skipped;
        continue;
      }
      // The values must follow the placeholders of merge_sql: the same columns in the same order,
      // with the target last for the WHERE clause.
      st::Params params;
      for (const auto& c : file.columns)
        if (c != "pin") params.push_back(column_value(rec, c));
      params.emplace_back(target);
      conn.execute(merge_sql, params);
      // Merged records are counted under "created" as well; the reply has no separate figure for
      // them.
      ++created;
      continue;
    }
    // Any other text counts as a skip and adds no error.
    if (choice != "create") {
      ++skipped;
      continue;
    }
    if (rec.pin.empty() || rec.name.empty()) {
      errors.push_back(ordered_json{{"row", rec.row}, {"error", "pin and name are required"}});
      ++skipped;
      continue;
    }
    // Asked for each record on the connection that does the inserts, so a PIN repeated within the
    // file is caught here once its first record has been stored.
    if (conn.query_one("SELECT 1 FROM user WHERE pin=?", {rec.pin})) {
      errors.push_back(ordered_json{{"row", rec.row}, {"pin", rec.pin}, {"error", "pin already exists (skipped)"}});
      ++skipped;
      continue;
    }
    // None of the scope's departments exists, so there is nowhere this operator may place a new
    // employee. Without a scope, new_dept stays empty and the employee is stored with no
    // department.
    if (scope && !new_dept) {
      errors.push_back(ordered_json{{"row", rec.row}, {"pin", rec.pin}, {"error", "department outside your scope"}});
      ++skipped;
      continue;
    }
    conn.execute(
        "INSERT INTO user (pin, name, card_no, privilege, monthly_salary, shift_start, shift_end, exempt_late, "
        "eligible_overtime, bank_name, account_no, password, synced_to_device, enroll_status, device_serial, dept_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'pending', ?, ?)",
        {rec.pin, rec.name, rec.card_no, static_cast<long long>(rec.privilege), rec.monthly_salary, rec.shift_start,
         rec.shift_end, rec.exempt_late, rec.eligible_overtime, rec.bank_name, rec.account_no, rec.password, device,
         st::Value(new_dept)});
    ++created;
  }
  // The single commit comes after the last record, so an exception thrown in the loop leaves
  // before anything is committed.
  conn.commit();
  ordered_json out;
  out["ok"] = true;
  out["created"] = created;
  out["skipped"] = skipped;
  out["errors"] = std::move(errors);
  return out;
}

}  // namespace talvo::app::service::employees
