#include "app/service/reports/rule.hpp"

#include "report_fixture.hpp"

#include <sqlite3.h>

namespace talvo::app::service::reports::testing {
namespace {

using RuleInForce = ReportDb;

TEST_F(RuleInForce, SeededSettingsWhenNoRowCovers) {
  const Json r = get_effective_rule(db, "2024-07-15");
  const Json want = {{"id", 0},
                     {"name", "Global Settings"},
                     {"grace_late_min", 15},
                     {"grace_early_min", 15},
                     {"late_fraction", 0.25},
                     {"missed_out_fraction", 0.5},
                     {"overtime_fraction", 1.5},
                     {"holiday_rate", 2.0},
                     {"days_per_month", 26},
                     {"overtime_min_threshold", 0},
                     // sha256("settings:15:0.25:1.5")[:16]
                     {"rule_hash", "f4f8c2d5b5b83f97"}};
  EXPECT_EQ(r, want);
  EXPECT_EQ(r.dump(), want.dump());  // key order and number types too
}

TEST_F(RuleInForce, NewestCoveringRowWithItsHash) {
  const auto a = rule("2024-01-01", "9999-12-31");
  const auto b = rule("2024-06-01", "9999-12-31");
  EXPECT_EQ(get_effective_rule(db, "2024-07-15")["id"], b);
  EXPECT_EQ(get_effective_rule(db, "2024-03-01")["id"], a);

  // Same start: the higher id wins.
  const auto c = rule("2024-06-01", "9999-12-31");
  EXPECT_EQ(get_effective_rule(db, "2024-07-15")["id"], c);

  // Bounds are inclusive.
  db.execute("DELETE FROM attendance_rule");
  const auto y = rule("2024-01-01", "2024-12-31");
  EXPECT_EQ(get_effective_rule(db, "2024-01-01")["id"], y);
  EXPECT_EQ(get_effective_rule(db, "2024-12-31")["id"], y);
  EXPECT_EQ(get_effective_rule(db, "2025-01-01")["id"], 0);
  EXPECT_EQ(get_effective_rule(db, "")["id"], 0);

  // An empty end covers nothing.
  db.execute("UPDATE attendance_rule SET effective_until = ''");
  db.commit();
  EXPECT_EQ(get_effective_rule(db, "2024-06-01")["id"], 0);
}

TEST_F(RuleInForce, StoredRowKeepsColumnsTypesAndHashText) {
  db.execute("INSERT INTO attendance_rule (id) VALUES (1)");
  db.commit();
  const Json r = get_effective_rule(db, "2024-07-15");
  EXPECT_EQ(r["grace_late_min"], 15);
  EXPECT_TRUE(r["late_fraction"].is_number_float());
  EXPECT_EQ(r["days_per_month"], 30);
  EXPECT_EQ(r["effective_until"], "9999-12-31");
  EXPECT_TRUE(r.contains("created_at"));
  // sha256("1:15:0.25:0.5:1.5:2.0:1970-01-01")[:16]
  EXPECT_EQ(r["rule_hash"], "e7c1e454d4a5db8e");
  EXPECT_EQ(hash_text_of(Json(15)), "15");
  EXPECT_EQ(hash_text_of(Json(2.0)), "2.0");
  EXPECT_EQ(hash_text_of(Json(nullptr)), "None");

  // A null stays null and writes None in the hash text.
  db.execute("UPDATE attendance_rule SET grace_late_min = NULL");
  db.commit();
  const Json n = get_effective_rule(db, "2024-07-15");
  EXPECT_TRUE(n["grace_late_min"].is_null());
  EXPECT_EQ(n["rule_hash"], rule_fingerprint("1:None:0.25:0.5:1.5:2.0:1970-01-01"));
}

TEST_F(RuleInForce, OlderSettingKeysAndTheHashText) {
  // salary_grace_min changes the grace but not the hash.
  setting("salary_grace_min", "20");
  Json r = get_effective_rule(db, "2024-07-15");
  EXPECT_EQ(r["grace_late_min"], 20);
  EXPECT_EQ(r["rule_hash"], "f4f8c2d5b5b83f97");
  // attendance_grace_minutes changes the hash but not the grace while the newer key is set.
  setting("attendance_grace_minutes", "20");
  r = get_effective_rule(db, "2024-07-15");
  EXPECT_EQ(r["grace_late_min"], 20);
  EXPECT_EQ(r["rule_hash"], "8ee869bb04e0ae96");  // sha256("settings:20:0.25:1.5")[:16]
  // Empty newer keys fall through to the older ones, then to the defaults.
  setting("salary_grace_min", "");
  setting("attendance_grace_minutes", "");
  unset("salary_early_grace_min");
  setting("attendance_early_grace_minutes", " 7 ");
  unset("salary_overtime_after_min");
  setting("overtime_minimum_minutes", "45");
  r = get_effective_rule(db, "2024-07-15");
  EXPECT_EQ(r["grace_late_min"], 15);
  EXPECT_EQ(r["grace_early_min"], 7);
  EXPECT_EQ(r["overtime_min_threshold"], 45);
  EXPECT_EQ(r["rule_hash"], rule_fingerprint("settings::0.25:1.5"));
}

TEST_F(RuleInForce, DaysPerMonthSettingAndBadValues) {
  setting("salary_days_per_month", "auto");
  EXPECT_TRUE(get_effective_rule(db, "2024-07-15")["days_per_month"].is_null());
  setting("salary_days_per_month", " 22 ");
  EXPECT_EQ(get_effective_rule(db, "2024-07-15")["days_per_month"], 22);
  unset("salary_days_per_month");
  EXPECT_EQ(get_effective_rule(db, "2024-07-15")["days_per_month"], 30);

  // A fraction present with the empty text fails the settings rule, naming the key...
  setting("salary_late_fraction", "");
  try {
    get_effective_rule(db, "2024-07-15");
    FAIL() << "expected a failure";
  } catch (const ReportDataError& e) {
    EXPECT_NE(std::string(e.what()).find("salary_late_fraction"), std::string::npos);
  }
  // ...and is harmless when a stored rule covers the date.
  rule("2024-01-01", "9999-12-31");
  EXPECT_NE(get_effective_rule(db, "2024-07-15")["id"], 0);
  db.execute("DELETE FROM attendance_rule");
  db.commit();
  setting("salary_late_fraction", "0.25");
  setting("salary_grace_min", "15.0");
  EXPECT_THROW(get_effective_rule(db, "2024-07-15"), ReportDataError);
}

TEST_F(RuleInForce, MissingTableFallsBackLockedDatabaseFails) {
  db.execute("DROP TABLE attendance_rule");
  db.commit();
  EXPECT_EQ(get_effective_rule(db, "2024-07-15")["id"], 0);
  st::seed(db);  // puts the table back
  db.commit();
  rule("2024-01-01", "9999-12-31");

  // Another connection holds an exclusive lock: the read must fail, not
  // silently answer with the settings.
  db.exec_script("PRAGMA journal_mode=DELETE;");
  st::Connection other(db_path_);
  other.exec_script("BEGIN EXCLUSIVE;");
  sqlite3_busy_timeout(db.handle(), 10);
  EXPECT_THROW(get_effective_rule(db, "2024-07-15"), st::DbError);
  other.rollback();
}

}  // namespace
}  // namespace talvo::app::service::reports::testing
