/*
 * Turns records into CSV text and CSV text back into records. All reading runs through
 * read_csv_records, a state machine that goes character by character and hands each finished
 * record to a callback. read_csv and parse_csv pass callbacks that keep the first record as the
 * header and tie every later one to it through a shared pointer. parse_csv also checks the
 * encoding and uses the callback's false return to stop at its record limit.
 */
#include "app/service/terminals/archive_csv.hpp"

#include "base/utf8.hpp"

namespace talvo::app::service::terminals {

void csv_append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    // An inner quote is written twice, so a"b becomes "a""b" with its enclosing quotes.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void csv_append_record(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    csv_append_field(out, fields[i]);
  }
  out += "\r\n";
}

std::optional<std::string_view> CsvRecord::get(std::string_view key) const {
  if (!header_) return std::nullopt;
  // Searching from the end lets the last of several equal names win: with the header pin,name,pin
  // the key pin means index 2. A record of two fields then gives no value; the first pin column is
  // not tried instead.
  for (std::size_t i = header_->size(); i-- > 0;) {
    if ((*header_)[i] == key) {
      // The view points into this record's own storage and must not outlive it.
      if (i < fields_.size()) return std::string_view(fields_[i]);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string CsvRecord::value_or(std::string_view key, std::string_view fallback) const {
  auto v = get(key);
  return std::string(v ? *v : fallback);
}

nlohmann::ordered_json CsvRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!header_) return out;
  const std::size_t n = std::min(header_->size(), fields_.size());
  // A repeated name keeps its first position and takes the later value. Fields beyond the header
  // have no name and are left out.
  for (std::size_t i = 0; i < n; ++i) out[(*header_)[i]] = fields_[i];
  return out;
}

nlohmann::ordered_json records_to_json(const std::vector<CsvRecord>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

std::vector<CsvRecord> parse_csv(std::string_view name, std::string_view bytes, std::size_t max_records) {
  // Left in place, the mark would become part of the first header name, and looking up that column
  // would fail.
  if (bytes.substr(0, UTF8_BOM.size()) == UTF8_BOM) bytes.remove_prefix(UTF8_BOM.size());
  if (!base::is_valid_utf8(bytes)) throw CsvError(std::string(name) + " is not valid UTF-8");
  std::shared_ptr<std::vector<std::string>> header;
  std::vector<CsvRecord> records;
  bool over = false;
  try {
    read_csv_records(bytes, [&](std::vector<std::string>&& record) {
      if (!header) {
        header = std::make_shared<std::vector<std::string>>(std::move(record));
        return true;
      }
      // Checked before adding, and the header is not counted: with a limit of 2 the third data
      // record sets over and stops the reader, so the rest of the text is not parsed.
      if (records.size() >= max_records) {
        over = true;
        return false;
      }
      records.emplace_back(header, std::move(record));
      return true;
    });
  } catch (const CsvError& e) {
    throw CsvError(std::string(name) + ": " + e.what());
  }
  // Thrown outside the try block, whose handler would turn it into a plain CsvError.
  if (over) throw CsvTooLong(std::string(name) + " holds more than " + std::to_string(max_records) + " records");
  return records;
}

void read_csv_records(std::string_view bytes, const std::function<bool(std::vector<std::string>&&)>& on_record,
                      bool blank_records) {
  // QuoteInQuoted means a quote was met inside a quoted field and the next character decides its
  // meaning: another quote makes it a literal one, while a comma, a line break or the end of the
  // text makes it the closing one.
  enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
  State state = State::StartRecord;
  std::vector<std::string> record;
  std::string field;
  bool go_on = true;

  auto end_record = [&] {
    record.push_back(std::move(field));
    // A moved-from string or vector has no promised contents, so both are cleared before they are
    // reused.
    field.clear();
    go_on = on_record(std::move(record));
    record.clear();
    state = State::StartRecord;
  };

  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n && go_on; ++i) {
    const char c = bytes[i];
    const bool eol = c == '\r' || c == '\n';
    switch (state) {
      case State::StartRecord:
        if (eol) {
          // a blank line: an empty record, or none
          if (blank_records) go_on = on_record(std::vector<std::string>{});
          break;
        }
        // The first character of a record is also the first of its first field, so it is handled
        // by the next case.
        state = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (c == '"') {
          state = State::InQuoted;
        } else if (c == ',') {
          record.push_back(std::move(field));
          field.clear();
        } else if (eol) {
          // Reached after a trailing comma: "a," and a line break give two fields, the second one
          // empty.
          end_record();
        } else {
          field.push_back(c);
          state = State::InField;
        }
        break;
      case State::InField:
        if (c == ',') {
          record.push_back(std::move(field));
          field.clear();
          state = State::StartField;
        } else if (eol) {
          end_record();
        } else {
          field.push_back(c);
        }
        break;
      case State::InQuoted:
        if (c == '"') {
          state = State::QuoteInQuoted;
        } else {
          field.push_back(c);
        }
        break;
      case State::QuoteInQuoted:
        if (c == '"') {
          field.push_back('"');
          state = State::InQuoted;
        } else if (c == ',') {
          record.push_back(std::move(field));
          field.clear();
          state = State::StartField;
        } else if (eol) {
          end_record();
        } else {
          field.push_back(c);  // text after a closing quote stays part of the field
          state = State::InField;
        }
        break;
    }
    // CR LF ends one record (or one blank line), not two.
    if (c == '\r' && state == State::StartRecord && i + 1 < n && bytes[i + 1] == '\n') ++i;
  }
  // When the callback has stopped the reading, the unread rest is not judged, so an unclosed quote
  // there is no error.
  if (!go_on) return;
  if (state == State::InQuoted) throw CsvError("a quoted field is not closed at the end");
  // The last record may lack its line break. A text ending in "a," still gives its empty second
  // field here.
  if (state != State::StartRecord) end_record();
}

CsvTable read_csv(std::string_view bytes) {
  std::shared_ptr<std::vector<std::string>> header;
  CsvTable out;
  read_csv_records(bytes, [&](std::vector<std::string>&& record) {
    if (!header) {
      header = std::make_shared<std::vector<std::string>>(std::move(record));
    } else {
      out.records.emplace_back(header, std::move(record));
    }
    return true;
  });
  // Stays null when no record was read.
  out.header = header;
  return out;
}

}  // namespace talvo::app::service::terminals
