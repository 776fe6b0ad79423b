/*
 * Drives the leave routes over HTTP and then reads the leave and leave_ledger tables with SQL, so
 * both the reply and what was stored are checked. Marking a day writes one leave row and, for the
 * types that are counted, ledger entries that refer to it; adjustments write to the ledger alone.
 * Balances are sums over those entries. Most checks of the ledger note its newest id, make a call
 * and compare what came after it.
 */
#include "policy_fixture.hpp"

#include <thread>

using nlohmann::ordered_json;
using talvo::test::Reply;

// The helpers send as administrator, the one role these routes accept. adjust takes raw text so
// that a test can send values of the wrong type.
class LeaveApi : public talvo::test::PolicyApp {
 protected:
  Reply mark(const ordered_json& body) { return send("POST", "/api/leave", body, admin_); }
  Reply adjust(const std::string& body) { return call("POST", "/api/leave/ledger/adjust", body, admin_); }
  // Gives 0 for an empty ledger, because MAX over no rows is NULL. The result serves as a bookmark
  // for entries_after.
  std::int64_t newest_entry() { return std::stoll(text("SELECT COALESCE(MAX(id), 0) FROM leave_ledger")); }
  // Returns the entries written since the bookmark, oldest first, each as one text such as
  // "sick|-1.0|Leave on 2025-03-01|1", where the last part is the number of the leave row.
  std::vector<std::string> entries_after(std::int64_t id) {
    return rows("SELECT leave_type, change_amount, reason, reference_id FROM leave_ledger WHERE id > " +
                std::to_string(id) + " ORDER BY id");
  }
  // The id stays text because it is only compared or put into SQL and paths.
  std::string leave_id(const std::string& pin, const std::string& date) {
    return text("SELECT id FROM leave WHERE pin='" + pin + "' AND date='" + date + "'");
  }
};

// A change of type first credits the old type in full and then debits the new one. unpaid and duty
// are not counted, so their side of a change writes nothing, and marking the same type again
// writes nothing at all.
TEST_F(LeaveApi, EachChangeOfTypeWritesItsLedgerEntries) {
  struct Case {
    const char* from;  // "" : the day is not marked yet
    const char* to;
    std::vector<std::string> entries;  // {type|amount|reason}; every one refers to the leave row
  };
  // The first three cases must keep their places: the checks after the loop use P1 as sick, P2 as
  // half_day and P3 as unpaid. From half_day to annual, for example, 0.5 goes back to half_day and
  // 1.0 is taken from annual.
  const Case cases[] = {
      {"", "sick", {"sick|-1.0|Leave on D"}},
      {"", "half_day", {"half_day|-0.5|Leave on D"}},
      {"", "unpaid", {}},
      {"", "duty", {}},
      {"sick", "sick", {}},
      {"sick", "casual", {"sick|1.0|Leave on D modified from sick to casual", "casual|-1.0|Leave on D"}},
      {"sick", "unpaid", {"sick|1.0|Leave on D modified from sick to unpaid"}},
      {"unpaid", "half_day", {"half_day|-0.5|Leave on D"}},
      {"duty", "unpaid", {}},
      {"half_day", "annual", {"half_day|0.5|Leave on D modified from half_day to annual", "annual|-1.0|Leave on D"}},
      {"annual", "half_day", {"annual|1.0|Leave on D modified from annual to half_day", "half_day|-0.5|Leave on D"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own employee and day, P1 on 2025-03-01 up to P11 on 2025-03-11, so no case
    // meets the row of another.
    const std::string pin = "P" + std::to_string(++n);
    const std::string day = "2025-03-" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    if (*c.from) {
      ASSERT_TRUE(mark({{"pin", pin}, {"date", day}, {"type", c.from}, {"note", "first"}}).ok());
    }
    const std::string row_before = leave_id(pin, day);
    // Taken after the first mark, so that only the entries of the change itself are compared.
    const std::int64_t mark_before = newest_entry();
    Reply r = mark({{"pin", pin}, {"date", day}, {"type", c.to}, {"note", "second"}});
    ASSERT_EQ(r.body, R"({"ok":true})");
    const std::string row = leave_id(pin, day);
    if (*c.from) {
      EXPECT_EQ(row, row_before);  // the row keeps its number
    }
    std::vector<std::string> expected;
    // e is a copy, so the table stays as written. The D after a blank becomes the day, and the row
    // number is appended: "sick|-1.0|Leave on D" turns into "sick|-1.0|Leave on 2025-03-01|" and
    // the id.
    for (std::string e : c.entries) {
      for (auto at = e.find(" D"); at != std::string::npos; at = e.find(" D", at + 1)) e.replace(at + 1, 1, day);
      expected.push_back(e + "|" + row);
    }
    EXPECT_EQ(entries_after(mark_before), expected);
    EXPECT_EQ(text("SELECT type || '/' || note FROM leave WHERE id=" + row), std::string(c.to) + "/second");
  }
  // Marking again without a note clears it.
  ASSERT_TRUE(mark({{"pin", "P1"}, {"date", "2025-03-01"}}).ok());
  // The request named no type either; sick is the default, which here equals the type the day
  // already had.
  EXPECT_EQ(text("SELECT type || '/' || note FROM leave WHERE pin='P1'"), "sick/");

  // Removal credits a tracked type back; an untracked one and a missing row write nothing.
  const std::string half = leave_id("P2", "2025-03-02");
  const std::string unpaid = leave_id("P3", "2025-03-03");
  std::int64_t before = newest_entry();
  ASSERT_EQ(call("DELETE", "/api/leave/" + half, {}, admin_).body, R"({"ok":true})");
  EXPECT_EQ(entries_after(before), (std::vector<std::string>{"half_day|0.5|Leave cancelled on 2025-03-02|" + half}));
  // The bookmark is taken again, so the credit just checked is not counted below.
  before = newest_entry();
  EXPECT_TRUE(call("DELETE", "/api/leave/" + unpaid, {}, admin_).ok());
  // The row is already gone: a repeated removal succeeds but must not credit the half day twice.
  EXPECT_TRUE(call("DELETE", "/api/leave/" + half, {}, admin_).ok());
  EXPECT_TRUE(call("DELETE", "/api/leave/999999", {}, admin_).ok());
  EXPECT_TRUE(entries_after(before).empty());
  EXPECT_EQ(text("SELECT COUNT(*) FROM leave WHERE id IN (" + half + "," + unpaid + ")"), "0");
  EXPECT_EQ(call("DELETE", "/api/leave/x", {}, admin_).status, 422);
}

// The checks run in a fixed order: PIN and date present, then the type, then the date itself. The
// first two kinds answer 200 with ok false, a malformed date or body answers 422, and no refusal
// may leave a row.
TEST_F(LeaveApi, RefusalsComeInOrderAndWriteNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The three escaped bytes are a dash in UTF-8. The blank after them is needed, because a hex
  // escape takes in every hex digit that follows it.
  const std::string types = " \xE2\x80\x94 use one of: sick, casual, annual, unpaid, half_day, duty";
  // "Sick" with month 13 shows that the type is checked before the date, and that its case
  // matters. A null type counts as empty and is refused, while a type left out becomes sick.
  const Case cases[] = {
      {"{}", 200, "pin and date required"},
      {R"({"type":"bogus","date":"2025-01-01"})", 200, "pin and date required"},
      {R"({"pin":"  ","date":"2025-01-01"})", 200, "pin and date required"},
      {R"({"pin":"1","date":null})", 200, "pin and date required"},
      {R"({"pin":"1","date":"2025-13-01","type":"Sick"})", 200, "unknown leave type 'Sick'" + types},
      {R"({"pin":"1","date":"2025-01-01","type":null})", 200, "unknown leave type ''" + types},
      {R"({"pin":"1","date":"2025-02-30"})", 422, ""},
      {R"({"pin":"1","date":"2025-1-1"})", 422, ""},
      {R"({"pin":"1","date":"yesterday"})", 422, ""},
      {R"({"pin":"1","date":20250101})", 422, ""},
      {"[]", 422, ""},
      {"", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call("POST", "/api/leave", c.body, admin_);
    EXPECT_EQ(r.status, c.status);
    // For a 422 only the status is compared; its body is left open.
    if (c.status == 200) {
      EXPECT_EQ(r.body, ordered_json({{"ok", false}, {"error", c.error}}).dump());
    }
  }
  EXPECT_EQ(text("SELECT COUNT(*) FROM leave"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM leave_ledger"), "0");

  // Accepted: a PIN no employee has, blanks around the fields, a leap day, a numeric PIN.
  EXPECT_TRUE(call("POST", "/api/leave", R"({"pin":" 77 ","date":" 2024-02-29 ","type":" annual "})", admin_).ok());
  EXPECT_TRUE(call("POST", "/api/leave", R"({"pin":78,"date":"2024-03-01"})", admin_).ok());
  // Shows that the blanks were trimmed before storing, that the number 78 became text and that the
  // second row took the default type.
  EXPECT_EQ(rows("SELECT pin, date, type FROM leave ORDER BY id"),
            (std::vector<std::string>{"77|2024-02-29|annual", "78|2024-03-01|sick"}));
}

// Twenty equal requests race for one day. One may insert the row and book the debit; the others
// must find it and count as sick to sick, which books nothing. Looking for the row and writing it
// must therefore be one step in the route.
TEST_F(LeaveApi, ParallelIdenticalMarksBookOneDebit) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this] { EXPECT_TRUE(mark({{"pin", "9"}, {"date", "2025-04-01"}, {"type", "sick"}}).ok()); });
  }
  // All requests must have ended before the rows are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(text("SELECT COUNT(*) FROM leave"), "1");
  EXPECT_EQ(rows("SELECT leave_type, change_amount FROM leave_ledger"), (std::vector<std::string>{"sick|-1.0"}));
}

TEST_F(LeaveApi, ListByEmployeeAndMonth) {
  // Marked out of order on purpose, so that the sorting by date and then PIN must come from the
  // route. duty keeps the ledger out of it.
  for (const auto& [pin, day] : std::vector<std::pair<std::string, std::string>>{
           {"B", "2025-03-02"}, {"B", "2025-03-01"}, {"A", "2025-03-01"}, {"A", "2025-04-01"}, {"A", "2024-03-05"}}) {
    ASSERT_TRUE(mark({{"pin", pin}, {"date", day}, {"type", "duty"}}).ok());
  }
  const auto listed = [this](const std::string& query) {
    std::vector<std::string> out;
    Reply r = get("/api/leave" + query, admin_);
    EXPECT_TRUE(r.ok()) << r.body;
    for (const auto& row : r.json["leaves"]) out.push_back(row["date"].get<std::string>() + "/" + row["pin"].get<std::string>());
    return out;
  };
  EXPECT_EQ(listed("?month=2025-03"), (std::vector<std::string>{"2025-03-01/A", "2025-03-01/B", "2025-03-02/B"}));
  EXPECT_EQ(listed("?pin=A"), (std::vector<std::string>{"2024-03-05/A", "2025-03-01/A", "2025-04-01/A"}));
  // month works as a prefix of the date: "2025" takes a year, and "2025-03-02" further down takes
  // a single day.
  EXPECT_EQ(listed("?pin=A&month=2025"), (std::vector<std::string>{"2025-03-01/A", "2025-04-01/A"}));
  EXPECT_EQ(listed("?pin=%20A"), std::vector<std::string>{});  // used as given, not trimmed
  EXPECT_EQ(listed("").size(), 5u);
  Reply r = get("/api/leave?pin=B&month=2025-03-02", admin_);
  ASSERT_EQ(r.json["leaves"].size(), 1u);
  std::vector<std::string> keys;
  for (auto it = r.json["leaves"][0].begin(); it != r.json["leaves"][0].end(); ++it) keys.push_back(it.key());
  // Compares the names in order, so a field that is moved, added or dropped fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pin", "date", "type", "note", "created_at"}));
}

// Books or refuses a list of adjustments, then checks the defaults, the sums and the limit on the
// list. Later expectations count on exactly the six entries booked here.
TEST_F(LeaveApi, LedgerAdjustmentsAndBalances) {
  struct Case {
    std::string body;
    std::string error;  // "" : booked
  };
  // The amount is read before the PIN is checked, so "abc" without a PIN is an invalid amount. An
  // amount left out counts as zero, whereas null is invalid. Any type is taken, even an unknown or
  // an empty one.
  const Case cases[] = {
      {R"({"change_amount":"abc"})", "invalid change_amount"},
      {R"({"pin":"1","change_amount":null})", "invalid change_amount"},
      {R"({"pin":"1","change_amount":[2]})", "invalid change_amount"},
      {R"({"pin":"1","change_amount":"nan"})", "invalid change_amount"},
      {R"({"pin":"1","change_amount":0})", "pin and non-zero change_amount required"},
      {R"({"pin":"1"})", "pin and non-zero change_amount required"},
      {R"({"change_amount":3})", "pin and non-zero change_amount required"},
      {R"({"pin":"1","change_amount":"2.5"})", ""},
      {R"({"pin":"1","change_amount":0.333,"leave_type":"sick"})", ""},
      {R"({"pin":"1","change_amount":0.333,"leave_type":"sick"})", ""},
      {R"({"pin":"1","change_amount":0.333,"leave_type":"sick","reason":"grant","reference_id":"HR-7"})", ""},
      {R"({"pin":"2","change_amount":-4,"leave_type":"bonus"})", ""},
      {R"({"pin":"2","change_amount":1,"leave_type":""})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::int64_t before = newest_entry();
    Reply r = adjust(c.body);
    ASSERT_EQ(r.status, 200);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, ordered_json({{"ok", false}, {"error", c.error}}).dump());
      EXPECT_EQ(newest_entry(), before);
    } else {
      EXPECT_EQ(r.keys(), (std::vector<std::string>{"ok", "id"}));
      EXPECT_EQ(r.json["id"], newest_entry());
    }
  }
  // The first booked entry named only a PIN and an amount given as text, so the rest of this row
  // shows the defaults.
  EXPECT_EQ(rows("SELECT pin, leave_type, change_amount, reason, reference_id FROM leave_ledger ORDER BY id LIMIT 1"),
            (std::vector<std::string>{"1|annual|2.5|manual_adjustment|"}));

  Reply one = get("/api/leave/ledger?pin=1", admin_);
  // Three times 0.333 is 0.999; the balance is given rounded, as 1.0.
  EXPECT_EQ(one.json["balances"], ordered_json({{"annual", 2.5}, {"sick", 1.0}}));
  EXPECT_EQ(one.json["entries"].size(), 4u);
  EXPECT_EQ(one.json["entries"][0]["reference_id"], "HR-7");
  // Without a PIN the sums run over all employees, still one for each type.
  EXPECT_EQ(get("/api/leave/ledger", admin_).json["balances"],
            ordered_json({{"", 1.0}, {"annual", 2.5}, {"bonus", -4.0}, {"sick", 1.0}}));

  // More than 500 entries: the newest 500 are listed, the balances count them all.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO leave_ledger (pin, leave_type, change_amount, reason) SELECT '3', 'casual', 0.5, 'bulk' FROM n");
  Reply all = get("/api/leave/ledger", admin_);
  ASSERT_EQ(all.json["entries"].size(), 500u);
  EXPECT_EQ(all.json["entries"][0]["id"], newest_entry());
  // The list holds 500 of the 606 entries, without gaps: from the newest id down to 499 below it.
  EXPECT_EQ(all.json["entries"][499]["id"], newest_entry() - 499);
  // 600 entries of 0.5 make 300, so the 100 that are not listed are counted as well.
  EXPECT_EQ(all.json["balances"]["casual"], 300.0);
  std::vector<std::string> keys;
  for (auto it = all.json["entries"][0].begin(); it != all.json["entries"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "pin", "leave_type", "change_amount", "reason", "reference_id",
                                            "created_at"}));
  EXPECT_EQ(get("/api/leave/ledger?pin=3", admin_).json["balances"], ordered_json({{"casual", 300.0}}));

  // Marking never checks a balance: it may go below zero.
  ASSERT_TRUE(mark({{"pin", "2"}, {"date", "2025-05-05"}, {"type", "annual"}}).ok());
  // Employee 2 had no annual entries, so the one debit takes the balance from nothing to -1.0.
  EXPECT_EQ(get("/api/leave/ledger?pin=2", admin_).json["balances"]["annual"], -1.0);
}

// Each leave route must refuse managers and viewers. Leave row 1 does not exist, so the 403 on its
// removal also shows that the role is checked before the row is looked up.
TEST_F(LeaveApi, OnlyAdministrators) {
  for (const auto& h : {manager_, viewer_}) {
    EXPECT_EQ(get("/api/leave", h).status, 403);
    EXPECT_EQ(get("/api/leave/ledger", h).status, 403);
    EXPECT_EQ(send("POST", "/api/leave", {{"pin", "1"}, {"date", "2025-01-01"}}, h).status, 403);
    EXPECT_EQ(call("POST", "/api/leave/ledger/adjust", R"({"pin":"1","change_amount":1})", h).status, 403);
    EXPECT_EQ(call("DELETE", "/api/leave/1", {}, h).status, 403);
  }
  // The two counts are joined as texts, so "00" means that both tables are empty.
  EXPECT_EQ(text("SELECT COUNT(*) FROM leave") + text("SELECT COUNT(*) FROM leave_ledger"), "00");
}
