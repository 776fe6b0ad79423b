// The CSV form of backup archives: a writer for the archive members and a reader that takes
// back what this server wrote and what other programs write of it.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::terminals {

// The UTF-8 byte-order mark.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Appends one field: enclosed in double quotes (inner quotes doubled) only when it holds a
// comma, a double quote, a CR or a LF.
void csv_append_field(std::string& out, std::string_view field);
// Appends one record: the fields separated by commas, then CR LF.
void csv_append_record(std::string& out, const std::vector<std::string>& fields);

// A CSV text that cannot be read: invalid UTF-8 or a quoted field still open at the end.
class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A CSV text with more records than its reader takes.
class CsvTooLong : public CsvError {
 public:
  using CsvError::CsvError;
};

// One data record, read against its member's header. The header is shared by every record
// of the member.
class CsvRecord {
 public:
  CsvRecord() = default;
  CsvRecord(std::shared_ptr<const std::vector<std::string>> header, std::vector<std::string> fields)
      : header_(std::move(header)), fields_(std::move(fields)) {}

  // The field under a header name (the last column of that name); none when the header has
  // no such name or the record is too short to reach it.
  std::optional<std::string_view> get(std::string_view key) const;
  // get(), with `fallback` when there is no value.
  std::string value_or(std::string_view key, std::string_view fallback = {}) const;

  // The record as an object: header names to field texts, in header order; names the record
  // does not reach are left out.
  nlohmann::ordered_json to_json() const;

  const std::vector<std::string>& fields() const noexcept { return fields_; }

 private:
  std::shared_ptr<const std::vector<std::string>> header_;
  std::vector<std::string> fields_;
};

// A whole CSV text: its header (none when the text holds no non-blank record) and the records
// after it.
struct CsvTable {
  std::shared_ptr<const std::vector<std::string>> header;
  std::vector<CsvRecord> records;
};

// The record reader below read_csv: hands each record of the text, in order, to `on_record`,
// and stops early when it returns false. Records, quoting and faults as for read_csv; a blank
// line gives an empty record when `blank_records` is true, and no record otherwise.
// Throws CsvError when the text ends inside a quoted field that was still to be handed on.
void read_csv_records(std::string_view text, const std::function<bool(std::vector<std::string>&&)>& on_record,
                      bool blank_records = false);

// Reads CSV text: records end with CR LF, LF or CR; a quoted field may hold commas, doubled
// quotes and line breaks; blank lines give no record. The first non-blank record is the
// header; every later one becomes a CsvRecord. A quote inside an unquoted field, or text after
// a closing quote, is kept as it stands; any other byte (NUL included) is an ordinary
// character. The text is taken as it is: no byte-order mark is dropped and no encoding is
// checked. Throws CsvError when a quoted field is still open at the end.
CsvTable read_csv(std::string_view text);

// Reads a whole CSV member: a leading byte-order mark is dropped, the rest must be UTF-8 (no
// overlong forms, surrogates or code points beyond U+10FFFF), then read as read_csv does,
// stopping once a record past `max_records` comes. `name` only labels the error text. Throws
// CsvError, and CsvTooLong for a member of more than `max_records` records.
std::vector<CsvRecord> parse_csv(std::string_view name, std::string_view bytes,
                                 std::size_t max_records = static_cast<std::size_t>(-1));

nlohmann::ordered_json records_to_json(const std::vector<CsvRecord>& records);

}  // namespace talvo::app::service::terminals
