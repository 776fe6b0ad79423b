/*
 * Checks the attendance cards and the employee and terminal listings that reports are built from.
 * The helper test feeds single JSON values to the day code, shift label and hours functions. The
 * card tests fix today at a Wednesday with a holiday on the day before, store employees, punches
 * and leave through the database fixture, then fetch cards and compare codes, counts and order.
 * The listing tests store rows the same way and check column order, sorting, null handling and
 * filters.
 */
#include "app/service/reports/card.hpp"
#include "app/service/reports/listings.hpp"

#include "report_fixture.hpp"

namespace talvo::app::service::reports::testing {
namespace {

// Gives the keys in iteration order, so a comparison with the expected list checks the column
// order as well as the names.
std::vector<std::string> keys_of(const Json& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row.items()) out.push_back(k);
  return out;
}

TEST(CardHelpers, DayCodeShiftLabelAndHoursText) {
  // The rows run down the order of precedence: a missing punch-out beats late, late beats early,
  // early beats overtime. Empty overtime text counts as none, and a null row means absent while an
  // empty object means present.
  const std::pair<Json, const char*> codes[] = {
      {Json(nullptr), "A"},
      {Json{{"missing_punchout", true}, {"late", true}}, "M"},
      {Json{{"late", true}, {"early", true}, {"overtime_min", 30}}, "L"},
      {Json{{"early", true}, {"overtime_min", 30}}, "E"},
      {Json{{"overtime_min", 30}}, "O"},
      {Json{{"overtime_min", ""}}, "P"},
      {Json::object(), "P"},
  };
  for (const auto& [row, want] : codes) EXPECT_EQ(_card_day_code(row), want) << row.dump();

  // The bounds are tested on both sides: 04:59 is still Night and 05:00 Morning, 19:59 still
  // Evening and 20:00 Night. A start such as "7" that is no clock time gives a blank label.
  const std::pair<Json, const char*> labels[] = {
      {"07:30", "Morning"}, {"20:00", "Night"},   {"04:59", "Night"}, {"05:00", "Morning"},
      {"12:00", "Evening"}, {"19:59", "Evening"}, {"", ""},           {"7", ""},
      {nullptr, ""},
  };
  for (const auto& [start, want] : labels) EXPECT_EQ(_shift_label(Json{{"shift_start", start}}), want) << start;
  EXPECT_EQ(_shift_label(Json(nullptr)), "");

  // Hours are rounded to the nearest minute: 10.999 hours is 659.94 minutes, which carries to
  // 11:00, and 0.008 hours is 0.48 minutes, which gives 00:00. Totals past a day don't wrap, so
  // 125 stays 125:00.
  const std::pair<Json, const char*> hours[] = {
      {7.5, "07:30"},    {0.25, "00:15"},  {9, "09:00"},  {10.999, "11:00"}, {125.0, "125:00"},
      {0.008, "00:00"},  {"7.5", "07:30"}, {"", ""},      {"x", ""},         {nullptr, ""},
  };
  for (const auto& [h, want] : hours) EXPECT_EQ(_hhmm(h), want) << h.dump();
}

class Cards : public ReportDb {
 protected:
  void SetUp() override {
    ReportDb::SetUp();
    today_ = std::make_unique<TodayOverride>("2024-03-06");  // a Wednesday
    setting("holidays", "2024-03-05");
  }
  void TearDown() override {
    today_.reset();
    ReportDb::TearDown();
  }
  // Each code is followed by a blank, the last one too, so the expected strings end in a blank.
  static std::string codes(const Json& card) {
    std::string out;
    for (const auto& d : card["days"]) out += d["status"].get<std::string>() + " ";
    return out;
  }
  std::unique_ptr<TodayOverride> today_;
};

TEST_F(Cards, DayCodesCountsAndOrder) {
  const auto ann = user("1", "Ann", 2600);
  user("2", "Bob", 0, "22:00", "06:00");
  user("10", "Cy");
  user("3", "");
  user("205", "Alias");
  // Pin 205 is tied to Ann's id, so the five users stored here give four cards.
  link("205", ann);
  // Ann: late with overtime on Monday, sick leave on the holiday, nothing
  // today, a shift on Thursday from a terminal clock that runs ahead.
  punch("1", "2024-03-04 09:30:00");
  punch("1", "2024-03-04 19:30:00");
  leave("1", "2024-03-05", "sick");
  punch("1", "2024-03-07 09:00:00");
  punch("1", "2024-03-07 18:00:00");
  // Bob: a night shift from Monday into the holiday.
  punch("2", "2024-03-04 22:00:00");
  punch("2", "2024-03-05 06:00:00");
  // Cy: unpaid leave on Monday, no punch-out today.
  leave("10", "2024-03-04", "unpaid");
  punch("10", "2024-03-06 09:40:00");

  // The range runs from Sunday to Saturday, so days[0] is 3 March, days[1] Monday, days[3] today
  // and days[4] Thursday.
  const auto cards = fetch_attendance_card(db, "2024-03-03", "2024-03-09");
  ASSERT_EQ(cards.size(), 4u);
  std::vector<std::string> pins;
  for (const auto& c : cards) pins.push_back(c["pin"]);
  // Pins are ordered as text, which puts "10" before "2".
  EXPECT_EQ(pins, (std::vector<std::string>{"1", "10", "2", "3"}));

  const Json& a = cards[0];
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"pin", "name", "department", "shift", "shift_range", "days",
                                                  "total_hours", "tally", "present", "late", "early", "overtime",
                                                  "missing", "absent", "leave", "holiday", "workdays", "exempt",
                                                  "salary"}));
  EXPECT_EQ(keys_of(a["days"][0]),
            (std::vector<std::string>{"date", "iso", "weekday", "shift", "shift_range", "in", "out", "hours",
                                      "late_min", "early_min", "overtime_min", "status", "label"}));
  // Late wins over Monday's overtime and sick leave wins over the holiday. Days after today show
  // "-" even when they hold punches, as Thursday does.
  EXPECT_EQ(codes(a), "H L LV A - - - ");
  // The dump also fixes the order of the codes, which is that of their first appearance in the
  // week.
  EXPECT_EQ(a["tally"].dump(), R"({"H":1,"L":1,"LV":1,"A":1,"-":3})");
  EXPECT_EQ(a["late"], 1);
  EXPECT_EQ(a["leave"], 1);
  EXPECT_EQ(a["absent"], 1);
  EXPECT_EQ(a["holiday"], 1);
  // Monday was worked but counts as late, not as present.
  EXPECT_EQ(a["present"], 0);
  // Seven days less the Sunday and the three days after today. The holiday counts here because it
  // was taken as leave.
  EXPECT_EQ(a["workdays"], 3);
  EXPECT_EQ(a["total_hours"], 19.0);  // Monday's 10 and Thursday's 9, though Thursday shows "-"
  EXPECT_EQ(a["shift"], "Morning");
  EXPECT_EQ(a["shift_range"], "09:00-18:00");
  // Stops the test if the key is missing, since reading an absent key through a const Json is
  // undefined.
  ASSERT_TRUE(a["salary"].contains("pin")) << a.dump();
  EXPECT_EQ(a["salary"]["pin"], "1");
  EXPECT_EQ(a["exempt"], false);
  const Json& mon = a["days"][1];
  EXPECT_EQ(mon["date"], "04/03/2024");
  EXPECT_EQ(mon["iso"], "2024-03-04");
  EXPECT_EQ(mon["weekday"], "Monday");
  EXPECT_EQ(mon["in"], "09:30");
  EXPECT_EQ(mon["out"], "19:30");
  EXPECT_EQ(mon["hours"], "10:00");
  EXPECT_EQ(mon["late_min"], 30);
  // The punch-out is 90 minutes past 18:00, but the expected 60 equals the ten hours worked less
  // the nine-hour shift.
  EXPECT_EQ(mon["overtime_min"], 60);
  EXPECT_EQ(mon["label"], "Late arrival");
  // The punches and hours of a day after today are still shown beside its "-".
  EXPECT_EQ(a["days"][4]["in"], "09:00");
  EXPECT_EQ(a["days"][4]["hours"], "09:00");
  EXPECT_EQ(a["days"][3]["in"], "");

  const Json& cy = cards[1];
  EXPECT_EQ(codes(cy), "H UL H M - - - ");
  const Json& wed = cy["days"][3];
  EXPECT_EQ(wed["out"], "");
  EXPECT_EQ(wed["hours"], "");
  // Lateness is counted from 09:00 even though the missing punch-out decides the code and leaves
  // the hours blank.
  EXPECT_EQ(wed["late_min"], 40);
  EXPECT_EQ(cy["total_hours"], 0.0);
  EXPECT_EQ(cy["salary"]["unpaid_leave_days"], 1);  // no salary, but unpaid leave gives a row

  const Json& bob = cards[2];
  EXPECT_EQ(codes(bob), "H P N A - - - ");
  EXPECT_EQ(bob["shift"], "Night");
  EXPECT_EQ(bob["shift_range"], "22:00-06:00");
  // Monday and today. The holiday on which Monday's night shift ended shows N and isn't counted,
  // unlike Ann's leave on the same date.
  EXPECT_EQ(bob["workdays"], 2);
  EXPECT_TRUE(bob["salary"].is_object() && bob["salary"].empty());

  // An employee without a name is shown under the pin.
  EXPECT_EQ(cards[3]["name"], "3");
  EXPECT_EQ(cards[3]["department"], "");
}

TEST_F(Cards, SelectionAndUnreadablePeriods) {
  const auto ann = user("1", "Ann");
  user("205", "Alias");
  link("205", ann);
  set("1", "shift_end", "");
  // Selecting the linked pin gives the card of the employee it belongs to, under that employee's
  // own pin.
  auto cards = fetch_attendance_card(db, "2024-03-04", "2024-03-04", {"205"});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["pin"], "1");
  EXPECT_EQ(cards[0]["shift_range"], "09:00");
  EXPECT_TRUE(fetch_attendance_card(db, "2024-03-04", "2024-03-04", {"nobody"}).empty());

  cards = fetch_attendance_card(db, "2024-03-09", "2024-03-01");
  ASSERT_EQ(cards.size(), 1u);  // the alias never gets a card
  EXPECT_TRUE(cards[0]["days"].empty());
  EXPECT_TRUE(cards[0]["tally"].empty());
  EXPECT_EQ(cards[0]["workdays"], 0);
  EXPECT_EQ(cards[0]["total_hours"], 0.0);

  // An unreadable start drops the whole range, its valid end included, and the card covers today
  // alone.
  cards = fetch_attendance_card(db, "March", "2024-03-09");
  ASSERT_EQ(cards[0]["days"].size(), 1u);
  EXPECT_EQ(cards[0]["days"][0]["iso"], "2024-03-06");
  EXPECT_EQ(cards[0]["days"][0]["status"], "A");  // today is no "-"

  // A period wholly after today.
  cards = fetch_attendance_card(db, "2024-04-01", "2024-04-07");
  EXPECT_EQ(codes(cards[0]), "- - - - - - - ");
  EXPECT_EQ(cards[0]["workdays"], 0);
}

using Listings = ReportDb;

TEST_F(Listings, Employees) {
  const auto dept = department("Ops");
  user("12", "Zed", 1500.5);
  user("7", "Amy");
  user("8", "Bea");
  set("12", "dept_id", dept);
  set("12", "privilege", 14);
  set("7", "privilege", 2);
  set("8", "privilege", 12);
  set("8", "card_no", nullptr);
  set("8", "shift_start", nullptr);

  auto rows = fetch_users(db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"pin", "name", "department", "card_no", "privilege",
                                                        "enroll_status", "monthly_salary", "shift_start"}));
  // Privilege 12 and up first, then by name.
  EXPECT_EQ(rows[0]["pin"], "8");
  // Privilege 12 is sorted with the high group yet labelled as an ordinary user; 14 and 2 have
  // labels of their own.
  EXPECT_EQ(rows[0]["privilege"], "User");
  EXPECT_TRUE(rows[0]["card_no"].is_null());
  EXPECT_TRUE(rows[0]["shift_start"].is_null());
  EXPECT_EQ(rows[1]["privilege"], "Super Admin");
  EXPECT_EQ(rows[1]["department"], "Ops");
  EXPECT_EQ(rows[1]["monthly_salary"], 1500.5);
  EXPECT_EQ(rows[2]["privilege"], "Admin");
  EXPECT_EQ(rows[2]["department"], "");
  // The type is checked separately because Json compares 0 and 0.0 as equal.
  EXPECT_TRUE(rows[2]["monthly_salary"].is_number_float());
  EXPECT_EQ(rows[2]["monthly_salary"], 0.0);

  EXPECT_EQ(fetch_users(db, {"12"}).size(), 1u);
  // Pins are matched as text, so leading zeros make a different pin.
  EXPECT_TRUE(fetch_users(db, {"0012"}).empty());
}

TEST_F(Listings, Terminals) {
  device("SN-B", "Back door");
  device("SN-A");
  // The password is set so that the search for it in the dumped row below has something to find if
  // the column ever leaks in.
  db.execute("UPDATE device SET password = 'secret', status = 'offline', ip = '' WHERE serial = 'SN-B'");
  db.commit();
  auto rows = fetch_devices(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["serial"], "SN-A");  // nameless first
  EXPECT_EQ(keys_of(rows[1]),
            (std::vector<std::string>{"serial", "name", "ip", "model", "firmware", "status", "last_seen"}));
  EXPECT_EQ(rows[1]["ip"], "");
  EXPECT_EQ(rows[1]["status"], "offline");
  EXPECT_EQ(rows[1].dump().find("secret"), std::string::npos);
  EXPECT_EQ(fetch_devices(db, "SN-B").size(), 1u);
  EXPECT_TRUE(fetch_devices(db, "sn-b").empty());
  // An empty serial means no filter, while a serial in the wrong case matches nothing.
  EXPECT_EQ(fetch_devices(db, "").size(), 2u);
}

}  // namespace
}  // namespace talvo::app::service::reports::testing
