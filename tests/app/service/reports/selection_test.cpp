// Selection label, download-name stem, stored filter text and title-casing.
#include "app/service/reports/selection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvo::app::service::reports {
namespace {

using J = nlohmann::ordered_json;

// Joins n copies of s. Repeating whole strings keeps multi-byte characters intact, which the
// length cases below depend on.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The label is limited to 40 characters: 45 letters become 39 plus an ellipsis, while the stem
// keeps the first 40. Characters are counted, not bytes, so 41 four-byte letters are cut in the
// same way. In the stem spaces become underscores, slashes, commas, tabs and emoji vanish, and
// each pair of dots turns into one underscore from the left: "a...b" gives "a_.b". An empty name
// falls back to the pin.
TEST(ReportSelection, OneEmployeeGivesLabelAndStem) {
  const std::string abc45 = repeat("Abcdefghij", 4) + "Klmno";  // 45 letters
  const std::string astral41 = repeat("\U0001D518", 41);        // MATHEMATICAL FRAKTUR CAPITAL U
  struct Case {
    std::string name, pin, label, stem;
  } cases[] = {
      {"Zo\u00eb O'Hara (Night)", "7", "Zo\u00eb O'Hara (Night)", "Zo\u00eb_O'Hara_(Night)_report"},
      {"/\\,", "7", "/\\,", "_report"},
      {abc45, "7", abc45.substr(0, 39) + "\u2026", abc45.substr(0, 40) + "_report"},
      {"a...b", "7", "a...b", "a_.b_report"},
      {"a....b", "7", "a....b", "a__b_report"},
      {"  Tab\tName  ", "7", "Tab\tName", "TabName_report"},
      {"", "1001", "1001", "1001_report"},
      {"\u00a0 Jo \u00a0", "7", "Jo", "Jo_report"},
      {"Ana\xff", "7", "Ana\uFFFD", "Ana_report"},
      {"\U0001D518ser \U0001F600", "7", "\U0001D518ser \U0001F600", "\U0001D518ser_report"},
      {astral41, "7", repeat("\U0001D518", 39) + "\u2026", repeat("\U0001D518", 40) + "_report"},
      {"\u0418\u0432\u0430\u043d-\u0663", "7", "\u0418\u0432\u0430\u043d-\u0663", "\u0418\u0432\u0430\u043d-\u0663_report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [label, stem] =
        _user_selection_label({J{{"pin", c.pin}, {"name", c.name}}}, std::vector<std::int64_t>{3}, false, false);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(stem, c.stem);
  }
}

// The filters decide, not the number of records: the same two records are passed every time. A
// department or device filter alone already means several users, and an empty id list counts as no
// filter.
TEST(ReportSelection, AnythingElseIsMultipleOrAll) {
  const J rec{{"pin", "1"}, {"name", "A"}};
  using Ids = std::optional<std::vector<std::int64_t>>;
  struct Case {
    Ids ids;
    bool dept, device;
    const char* label;
    const char* stem;
  } cases[] = {
      {std::vector<std::int64_t>{3, 4}, false, false, "Multiple users", "multi-user_report"},
      {std::nullopt, true, false, "Multiple users", "multi-user_report"},
      {std::nullopt, false, true, "Multiple users", "multi-user_report"},
      {std::vector<std::int64_t>{}, false, false, "All users", "all-user_report"},
      {std::nullopt, false, false, "All users", "all-user_report"},
  };
  for (const auto& c : cases) {
    const auto [label, stem] = _user_selection_label({rec, rec}, c.ids, c.dept, c.device);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(stem, c.stem);
  }
}

TEST(ReportSelection, FiltersJsonDropsFilePathAndEscapes) {
  J f = J::object();
  f["period"] = "month";
  f["file_path"] = "/x/y.pdf";
  f["rows"] = 2;
  f["selection"] = "Zo\u00eb O'Hara (Night)";
  f["user_ids"] = {3, 7, 7};
  f["note"] = "\U0001F600";
  EXPECT_EQ(filters_json(f),
            "{\"period\": \"month\", \"rows\": 2, \"selection\": \"Zo\\u00eb O'Hara (Night)\", "
            "\"user_ids\": [3, 7, 7], \"note\": \"\\ud83d\\ude00\"}");
}

// Any character that is not a letter starts a new word, digits included, hence "Rate2X". Remaining
// letters are lowered, so "DEPT" gives "Dept".
TEST(ReportSelection, TitleCase) {
  for (const auto& [in, out] : {std::pair{"attendance_summary", "Attendance_Summary"},
                                {"ot rate2x", "Ot Rate2X"}, {"DEPT", "Dept"}, {"salary", "Salary"}})
    EXPECT_EQ(title_case(in), out);
}

}  // namespace
}  // namespace talvo::app::service::reports
