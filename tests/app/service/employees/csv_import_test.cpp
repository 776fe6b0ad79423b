/*
 * Checks how the bytes of an employee CSV upload become numbered records or a refusal, and how
 * employee names are compared. Whole uploads go through read_upload, which yields either an error
 * text or a parsed file. Where faults of single records matter, the tests call _parse_rows
 * directly and look at its rows, errors and columns. The name tests first pin down how a name is
 * split into tokens, then which pairs of names count as the same person. The last test feeds the
 * generated template back through the reader, so a change to one of the two that does not suit the
 * other shows up.
 */
#include "app/service/employees/csv_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace imp = talvo::app::service::employees;
using namespace std::string_literals;

namespace {

const std::string BOM = "\xEF\xBB\xBF";
const std::string NBSP = "\xC2\xA0";
const std::string HEADER_FAULT = "CSV must have columns: {'pin', 'name'}. Got: ";

// "row:pin:name" for each record, joined by "|".
std::string summary(const imp::ParsedFile& f) {
  std::string out;
  for (const auto& r : f.rows) {
    // The separator goes before each record but the first. An empty result means no record was
    // read, since even a record without pin or name adds its row number and two colons.
    if (!out.empty()) out += "|";
    out += std::to_string(r.row) + ":" + r.pin + ":" + r.name;
  }
  return out;
}

}  // namespace

TEST(ImportReader, RecordsAndRefusals) {
  struct Case {
    const char* what;
    std::string bytes;
    // The exact text is compared, so a reworded message in the reader has to be changed here too.
    std::string error;  // empty: the file is read
    std::string rows;
  };
  // Row numbers count records, not lines of text: the header is 1 and the first record 2. A quoted
  // field with a line break spans two lines, yet the record after it is 3, and blank lines take no
  // number. Missing fields read as empty and surplus ones are ignored. Only one BOM is taken off;
  // a second becomes part of the first column name and so fails the header check. Literals with a
  // NUL inside need the s suffix, because a plain literal would end at the first NUL.
  const Case cases[] = {
      {"LF", "pin,name\n1,Ann\n2,Bob\n", "", "2:1:Ann|3:2:Bob"},
      {"CRLF", "pin,name\r\n1,Ann\r\n2,Bob\r\n", "", "2:1:Ann|3:2:Bob"},
      {"CR", "pin,name\r1,Ann\r2,Bob", "", "2:1:Ann|3:2:Bob"},
      {"BOM", BOM + "pin,name\r\n1,Ann\r\n", "", "2:1:Ann"},
      {"second BOM stays in the header", BOM + BOM + "pin,name\n1,Ann\n", HEADER_FAULT + "['" + BOM + "pin', 'name']", ""},
      {"quoted multi-line", "pin,name\n1,\"Ann\r\nLee\"\n2,Bob\n", "", "2:1:Ann\r\nLee|3:2:Bob"},
      {"doubled quotes and comma", "pin,name\n1,\"Lee, \"\"Red\"\" Ann\"\n", "", "2:1:Lee, \"Red\" Ann"},
      {"blank lines", "\npin,name\n\n1,Ann\n\r\n\r\n2,Bob\n\n", "", "2:1:Ann|3:2:Bob"},
      {"short record", "pin,name,card_no\n7\n", "", "2:7:"},
      {"long record", "pin,name\n1,Ann,x,y,z\n", "", "2:1:Ann"},
      {"trimmed pin and name", "pin,name\n" " 7\t," + NBSP + "Ann Lee " + NBSP + "\n", "", "2:7:Ann Lee"},
      {"NUL is a character", "pin,name\n1,A\0B\n"s, "", "2:1:A\0B"s},
      {"header only", "pin,name\r\n", "", ""},
      {"semicolons", "pin;name\n1;Ann\n", HEADER_FAULT + "['pin;name']", ""},
      {"capitals", "PIN,NAME\n1,Ann\n", HEADER_FAULT + "['PIN', 'NAME']", ""},
      {"blank before a name", "pin, name\n1,Ann\n", HEADER_FAULT + "['pin', ' name']", ""},
      {"empty", "", HEADER_FAULT + "None", ""},
      {"only blank lines", "\r\n\n", HEADER_FAULT + "None", ""},
      {"every record fails its numbers", "pin,name,privilege\n1,Ann,x\n", "privilege/monthly_salary must be numbers", ""},
      {"open quote", "pin,name\n1,\"Ann\n", "CSV file ends inside a quoted field (a closing double quote is missing)", ""},
      {"UTF-16", "\xFF\xFEp\0i\0n\0,\0n\0a\0m\0e\0\n\0"s, "file must be UTF-8 CSV", ""},
      {"Latin-1", "pin,name\n1,Bj\xF6rk\n", "file must be UTF-8 CSV", ""},
      {"overlong", "pin,name\n1,\xC0\xAF\n", "file must be UTF-8 CSV", ""},
      {"surrogate", "pin,name\n1,\xED\xA0\x80\n", "file must be UTF-8 CSV", ""},
      {"past U+10FFFF", "pin,name\n1,\xF4\x90\x80\x80\n", "file must be UTF-8 CSV", ""},
      {"cut sequence", "pin,name\n1,\xC3", "file must be UTF-8 CSV", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto up = imp::read_upload(c.bytes);
    EXPECT_EQ(up.error.value_or(""), c.error);
    // The rows are compared only for an accepted upload; in refused cases the empty rows column is
    // just a filler.
    if (!up.error) EXPECT_EQ(summary(up.file), c.rows);
  }
}

TEST(ImportReader, UploadSizeLimit) {
  std::string file = "pin,name\n1,";
  // The filler extends the name of the one record until the file is exactly MAX_UPLOAD bytes long.
  // The limit is inclusive: this size is read, and the single byte added below is refused.
  file.resize(imp::MAX_UPLOAD, 'a');
  const auto at_limit = imp::read_upload(file);
  ASSERT_FALSE(at_limit.error) << *at_limit.error;
  ASSERT_EQ(at_limit.file.rows.size(), 1u);
  file.push_back('a');
  EXPECT_EQ(imp::read_upload(file).error.value_or(""), "CSV file too large (5MB max)");
}

TEST(ImportReader, FieldValues) {
  const std::string header =
      "pin,name,card_no,privilege,monthly_salary,shift_start,shift_end,exempt_late,eligible_overtime,bank_name,"
      "account_no,password\n";
  struct Case {
    std::string record;
    std::string json;  // the record as read, without `row`; empty: a number fault
  };
  // Empty or blank numbers read as 0, empty shift times as 09:00 and 18:00. The two flags accept
  // yes and no forms in either case with blanks around them; other text such as "maybe" gives the
  // same value as an empty field, 0 for exempt_late and 1 for eligible_overtime. Card, bank,
  // account and password keep their blanks, while pin and name are trimmed. 1.5e3 is a valid
  // salary, but hex, inf, nan and out-of-range values are number faults.
  const Case cases[] = {
      {"1,A,,,,,,,,,,",
       R"({"pin":"1","name":"A","card_no":"","privilege":0,"monthly_salary":0.0,"shift_start":"09:00","shift_end":"18:00","exempt_late":0,"eligible_overtime":1,"bank_name":"","account_no":"","password":""})"},
      {"1,A, 12 , 3 , 1.5e3 , 7:30 ,x, YES ,N, Bank , 0042 , pw ",
       R"({"pin":"1","name":"A","card_no":" 12 ","privilege":3,"monthly_salary":1500.0,"shift_start":" 7:30 ","shift_end":"x","exempt_late":1,"eligible_overtime":0,"bank_name":" Bank ","account_no":" 0042 ","password":" pw "})"},
      {"1,A,,-2,-0.5,,,y,No,,,", R"({"pin":"1","name":"A","card_no":"","privilege":-2,"monthly_salary":-0.5,"shift_start":"09:00","shift_end":"18:00","exempt_late":1,"eligible_overtime":0,"bank_name":"","account_no":"","password":""})"},
      {"1,A,,  ,\t,,,maybe,maybe,,,", R"({"pin":"1","name":"A","card_no":"","privilege":0,"monthly_salary":0.0,"shift_start":"09:00","shift_end":"18:00","exempt_late":0,"eligible_overtime":1,"bank_name":"","account_no":"","password":""})"},
      {"1,A,,2.5,,,,,,,,", ""},
      {"1,A,,0x10,,,,,,,,", ""},
      {"1,A,,,0x10,,,,,,,", ""},
      {"1,A,,,inf,,,,,,,", ""},
      {"1,A,,,nan,,,,,,,", ""},
      {"1,A,,,1e999,,,,,,,", ""},
      {"1,A,,+-1,,,,,,,,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // read_upload turns a file whose records all fail into a single error, so the fault list with
    // row and pin is checked on _parse_rows instead.
    const auto f = imp::_parse_rows(header + c.record + "\n");
    if (c.json.empty()) {
      EXPECT_TRUE(f.rows.empty());
      EXPECT_EQ(f.errors.dump(), R"([{"row":2,"pin":"1","error":"privilege/monthly_salary must be numbers"}])");
    } else {
      ASSERT_EQ(f.rows.size(), 1u);
      auto j = f.rows[0].to_json();
      EXPECT_EQ(j["row"], 2);
      // The row is checked on its own above and taken out, so the expected texts need not repeat
      // it.
      j.erase("row");
      // Comparing the dumped text also fixes the order of the keys and the number format: 0.0 and
      // 0 are equal as JSON values but differ as text.
      EXPECT_EQ(j.dump(), c.json);
    }
  }
}

TEST(ImportReader, NumberFaultsKeepThePinAsWrittenAndTheNumbering) {
  // The faulty record still uses up row 2 and the blank line uses none, so pin 6 is row 3 and pin
  // 7 is row 4. The fault keeps the blanks around " 5 ", although an accepted record has its pin
  // trimmed.
  const auto f = imp::_parse_rows("pin,name,privilege\n 5 ,A,x\n\n6,B,1\n7,C\n");
  EXPECT_EQ(f.errors.dump(), R"([{"row":2,"pin":" 5 ","error":"privilege/monthly_salary must be numbers"}])");
  EXPECT_EQ(summary(f), "3:6:B|4:7:C");
  EXPECT_EQ(f.columns, (std::vector<std::string>{"pin", "name", "privilege"}));
}

TEST(ImportNames, Tokens) {
  // Tokens are lowercased and kept in a set, so the three spellings of Ann collapse into one and
  // word order is lost.
  EXPECT_EQ(imp::_tokenize("  Ann  ann ANN\tLee "), (std::set<std::string>{"ann", "lee"}));
  EXPECT_EQ(imp::_tokenize("\xC3\x85SA"), (std::set<std::string>{"\xC3\xA5sa"}));  // ÅSA
  // Full case mapping: capital I with a dot above becomes i and a combining dot.
  EXPECT_EQ(imp::_tokenize("\xC4\xB0STANBUL"), (std::set<std::string>{"i\xCC\x87stanbul"}));
  // The separators are U+00A0, U+3000 and U+2028. The literals are split before C and D because a
  // hex escape takes in every hex digit that follows, so "\x80C" would be read as one escape.
  EXPECT_EQ(imp::_tokenize("A" + NBSP + "B\xE3\x80\x80" "C\xE2\x80\xA8" "D"),
            (std::set<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(imp::_tokenize("A\xE2\x80\x8B" "B"), (std::set<std::string>{"a\xE2\x80\x8B" "b"}));  // zero width: no space
  EXPECT_TRUE(imp::_tokenize(" \t" + NBSP).empty());
}

TEST(ImportNames, Matching) {
  struct Case {
    std::string csv, db;
    bool match;
  };
  // Each result fits one rule: both token sets are non-empty and one contains the other. "Ann"
  // matches "Ann Marie Lee", but "Ann Bob" and "Ann Lee" each hold a token the other lacks.
  // Punctuation stays in the token, so "Berg." differs from "Berg".
  const Case cases[] = {
      {"\xC3\x85sa Berg", "\xC3\x85SA", true},          // Åsa Berg / ÅSA
      {"\xC3\x85SA BERG", "\xC3\xA5sa berg", true},     // no ASCII folding needed
      {"\xC3\x85sa" + NBSP + "Berg", "Berg \xC3\x85sa", true},
      {"Berg.", "Berg", false},
      {"Ann Marie Lee", "lee ann", true},
      {"Ann", "Ann Marie Lee", true},
      {"Ann Bob", "Ann Lee", false},
      {"", "Ann", false},
      {"Ann", "", false},
      {" ", " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv + " / " + c.db);
    EXPECT_EQ(imp::_name_matches(c.csv, c.db), c.match);
    // The second call swaps the arguments, since the answer must not depend on which side the name
    // came from.
    EXPECT_EQ(imp::_name_matches(c.db, c.csv), c.match);
  }
}

TEST(ImportTemplate, ReadsBackAsItsSamples) {
  const std::string t = imp::import_template();
  ASSERT_EQ(t.substr(0, 3), BOM);
  // find counts from the start of the file, so the three BOM bytes are subtracted to get the
  // length of the header line.
  EXPECT_EQ(t.substr(3, t.find("\r\n") - 3),
            "pin,name,card_no,privilege,monthly_salary,shift_start,shift_end,exempt_late,eligible_overtime,bank_name,"
            "account_no,password");
  EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
  const auto up = imp::read_upload(t);
  ASSERT_FALSE(up.error);
  EXPECT_TRUE(up.file.errors.empty());
  ASSERT_EQ(up.file.rows.size(), 3u);
  EXPECT_EQ(summary(up.file), "2:1001:Sample Worker|3:1002:Sample Manager|4:1003:Sample Staff");
  EXPECT_EQ(up.file.rows[1].to_json().dump(),
            R"({"row":3,"pin":"1002","name":"Sample Manager","card_no":"87654321","privilege":2,"monthly_salary":120000.0,)"
            R"("shift_start":"09:00","shift_end":"18:00","exempt_late":1,"eligible_overtime":0,"bank_name":"Sample Bank",)"
            R"("account_no":"XX00SMPL9999888877776666","password":""})");
  // 08:00 differs from the 09:00 used for an empty field, so this shows that the column was really
  // read.
  EXPECT_EQ(up.file.rows[2].shift_start, "08:00");
}
