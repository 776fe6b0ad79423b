// Employees brought in from a CSV file: the template file, reading an upload, the loose name
// test that spots a person already stored under another PIN, the preview and the import.
#pragma once

#include "app/storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::app::service::employees {

// Largest upload read, in bytes.
inline constexpr std::size_t MAX_UPLOAD = 5242880;

// The columns of the import file, in the template's order.
extern const std::vector<std::string> COLUMNS;

// One record of the file, its values read and defaulted.
struct ImportRow {
  std::int64_t row = 0;  // 2 for the first record after the header
  std::string pin, name, card_no;
  std::int64_t privilege = 0;
  double monthly_salary = 0;
  std::string shift_start, shift_end;
  int exempt_late = 0;
  int eligible_overtime = 1;
  std::string bank_name, account_no, password;

  // The record as a reply object, keys in column order; without the password for the preview.
  nlohmann::ordered_json to_json(bool with_password = true) const;
};

struct ParsedFile {
  std::vector<ImportRow> rows;
  nlohmann::ordered_json errors = nlohmann::ordered_json::array();
  // The known columns the header carries, in the template's order.
  std::vector<std::string> columns;
};

// The set of words of a name: lower-cased with full Unicode case mapping, split at Unicode
// white space. Punctuation stays part of its word.
std::set<std::string> _tokenize(std::string_view name);

// True when both names have words and the words of one contain those of the other.
bool _name_matches(std::string_view csv_name, std::string_view db_name);

// Reads decoded file text (no byte-order mark) into records and faults, both in file order.
// Throws terminals::CsvError when the text ends inside a quoted field.
ParsedFile _parse_rows(std::string_view text);

// Full Unicode lower case of UTF-8 text in the root locale.
std::string lower_text(std::string_view text);

// The template file's bytes: UTF-8 with a byte-order mark, lines ending in CR LF.
std::string import_template();

// An upload read as far as it goes: the parsed file, or the refusal text.
struct Upload {
  std::optional<std::string> error;
  ParsedFile file;
};
Upload read_upload(std::string_view bytes);

// The department scope of the operator: none for no limit.
using Scope = std::optional<std::vector<std::int64_t>>;

// The preview rows, one per record in file order. A scoped operator is offered only employees
// of the scope as name matches.
nlohmann::ordered_json preview(storage::Connection& conn, const ParsedFile& file, const Scope& scope);

// A selection the import cannot follow (a choice that is not text).
class SelectionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Writes the records following the selection (a JSON object of PIN to choice; none: create
// every record) in one transaction and commits it; returns the reply object. A merge writes the
// columns the header carries and nothing else. For a scoped operator a merge target outside
// the scope counts as gone, and new employees go into the first existing department of the
// scope. Throws SelectionError before anything is written.
nlohmann::ordered_json import_rows(storage::Connection& conn, const ParsedFile& file, const nlohmann::json* selection,
                                   const std::string& device, const Scope& scope);

}  // namespace talvo::app::service::employees
