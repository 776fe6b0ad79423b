// The automatic daily print: when a print is due, what the print job prints and where,
// how failures are retried, and the thread that runs the passes.
#include "app/service/printing/auto_print.hpp"
#include "app/service/collection/sync_fixture.hpp"
#include "app/service/printing/printing_fixture.hpp"
#include "app/service/reports/folder.hpp"
#include "app/service/reports/report_fixture.hpp"
#include "support/pdf_tools.hpp"
#include "support/wait_until.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace talvo::app::service::printing {
namespace {

using talvo::test::printing::at;
using talvo::test::sync::LogCapture;


// 2025-03-03 is a Monday; the 5th a Wednesday, the 8th a Saturday.
class AutoPrint : public reports::testing::ReportDb {
 protected:
  // The base class goes first because it sets up the test's directory that REPORTS_DIR is then
  // pointed into. Creating the hooks puts the clock at noon on 2025-03-05 and empties the day's
  // record, so no test sees attempts made by the one before it.
  void SetUp() override {
    ReportDb::SetUp();
    saved_dir_ = reports::REPORTS_DIR;
    reports::REPORTS_DIR = dir_ / "reports";
    hooks_ = std::make_unique<talvo::test::printing::PrintingHooks>();
  }
  // Undone in the reverse order of SetUp: the recording service and the test clock are taken out
  // of the printing code while the base fixture is still up.
  void TearDown() override {
    hooks_.reset();
    reports::REPORTS_DIR = saved_dir_;
    ReportDb::TearDown();
  }
  talvo::test::printing::RecordingPrintService& service() { return *hooks_->service; }
  void now(std::chrono::local_seconds t) { hooks_->set_now(t); }
  // Two employees with a day's punches on two terminals.
  void staff_day(const std::string& day) {
    device("A", "Gate");
    device("B", "Yard");
    user("7", "Ada Park");
    user("12", "Ben Ruiz");
    user("30", "Cy Omar");
    // PINs 7 and 12 punch only on terminal A and PIN 30 only on B, so a filter by terminal and a
    // filter by PIN each leave a different, known set of names.
    for (const auto& [pin, serial] : {std::pair{"7", "A"}, {"12", "A"}, {"30", "B"}}) {
      punch(pin, day + " 09:00:00", serial);
      punch(pin, day + " 17:30:00", serial);
    }
  }
  // Reads the text from the bytes recorded when the job was handed over, so it doesn't depend on
  // the report file still being there. Jobs count from 0 in the order they were printed, refused
  // ones included; an index past the end gives a marker text instead of an out-of-range access.
  std::string printed_text(std::size_t job) {
    const auto jobs = service().jobs();
    if (job >= jobs.size()) return "<no job>";
    return talvo::test::PdfFile(jobs[job].bytes).text(0, false);
  }
  // A missing tool fails the test rather than skipping it. The caller must return on false, since
  // ADD_FAILURE doesn't end the test.
  bool have_pdftotext() {
    std::string why;
    if (talvo::test::have_tool("pdftotext", &why)) return true;
    ADD_FAILURE() << why;
    return false;
  }

  // REPORTS_DIR is shared by the whole test program, so its former value is kept here and put back
  // in TearDown.
  std::filesystem::path saved_dir_;
  std::unique_ptr<talvo::test::printing::PrintingHooks> hooks_;
};

// Nothing is printed in this test, so the day's record stays empty and each row depends only on
// its own settings and clock. Unreadable times are tried at 23:59, when a readable time would
// already have passed, so "not due" can't simply mean "not yet". Day names are trimmed but must
// match in case: " Tue ,mon" holds on Tuesday the 4th and not on Monday the 3rd.
TEST_F(AutoPrint, WhenAPrintIsDue) {
  struct Case {
    const char* time;  // nullptr: no setting
    const char* days;  // nullptr: no setting
    std::chrono::local_seconds when;
    bool due;
  };
  const Case cases[] = {
      {"18:00", nullptr, at(2025, 3, 5, 18, 0, 0), true},
      {"18:00", nullptr, at(2025, 3, 5, 18, 0, 59), true},
      {"18:00", nullptr, at(2025, 3, 5, 17, 59, 59), false},
      {"18:00", nullptr, at(2025, 3, 5, 18, 1, 30), true},   // the minute of 18:00 held no pass
      {"18:00", nullptr, at(2025, 3, 5, 21, 40, 0), true},   // started late in the evening
      {"18:00", nullptr, at(2025, 3, 5, 0, 0, 0), false},
      {"18:00", nullptr, at(2025, 3, 8, 18, 0, 0), false},   // Saturday
      {nullptr, nullptr, at(2025, 3, 5, 18, 0, 0), true},    // the defaults
      {nullptr, nullptr, at(2025, 3, 5, 17, 0, 0), false},
      {"9:00", nullptr, at(2025, 3, 5, 9, 0, 0), true},
      {"9:00", nullptr, at(2025, 3, 5, 8, 59, 59), false},
      {" 18:00 ", nullptr, at(2025, 3, 5, 18, 0, 0), true},
      {"00:00", nullptr, at(2025, 3, 5, 0, 0, 0), true},
      {"23:59", nullptr, at(2025, 3, 5, 23, 58, 59), false},
      {"25:00", nullptr, at(2025, 3, 5, 23, 59, 0), false},
      {"18:60", nullptr, at(2025, 3, 5, 23, 59, 0), false},
      {"18", nullptr, at(2025, 3, 5, 23, 59, 0), false},
      {"", nullptr, at(2025, 3, 5, 23, 59, 0), false},
      {"6pm", nullptr, at(2025, 3, 5, 23, 59, 0), false},
      {"18:00", " Tue ,mon", at(2025, 3, 4, 18, 0, 0), true},
      {"18:00", " Tue ,mon", at(2025, 3, 3, 18, 0, 0), false},
      {"18:00", "Sat,Sun", at(2025, 3, 8, 18, 0, 0), true},
      {"18:00", "", at(2025, 3, 5, 18, 0, 0), false},
      {"18:00", ",, ,", at(2025, 3, 5, 18, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.time ? c.time : "<none>") + " / " + (c.days ? c.days : "<none>"));
    storage::Settings s;
    // A null leaves the key out, which is not the same as an empty value: without the key the
    // default applies, while an empty time or an empty day list means that no print is due.
    if (c.time) s["auto_print_time"] = c.time;
    if (c.days) s["auto_print_days"] = c.days;
    now(c.when);
    EXPECT_EQ(_should_print(s), c.due);
  }
}

TEST_F(AutoPrint, UnreadableTimeIsReportedOnceADay) {
  LogCapture log("auto_print");
  const storage::Settings s{{"auto_print_time", "25:00"}};
  // Five calls from 23:00 to 23:04 on one day must add a single warning between them. The log
  // isn't cleared before the next day's call, so the count of 2 further down is one warning for
  // each day.
  for (int minute = 0; minute < 5; ++minute) {
    now(at(2025, 3, 5, 23, minute));
    EXPECT_FALSE(_should_print(s));
  }
  const std::string warning = "WARNING auto-print: print time \"25:00\" is not a time of day (HH:MM); nothing is printed";
  EXPECT_EQ(log.starting("WARNING"), std::vector<std::string>{warning});
  now(at(2025, 3, 6, 0, 1));
  EXPECT_FALSE(_should_print(s));
  EXPECT_EQ(log.starting("WARNING").size(), 2u);
}

TEST_F(AutoPrint, SwitchedOnOnlyByExactlyOne) {
  staff_day("2025-03-05");
  now(at(2025, 3, 5, 18, 5));
  // At 18:05 with punches on record a print is due, so only the switch can hold it back. The value
  // isn't trimmed, unlike the print time: "1 " and " 1" both leave printing off.
  for (const char* value : {"0", "yes", "true", "1 ", " 1", ""}) {
    setting("auto_print_enabled", value);
    _pass(db_path_);
  }
  EXPECT_TRUE(service().jobs().empty());
  setting("auto_print_enabled", "1");
  _pass(db_path_);
  EXPECT_EQ(service().jobs().size(), 1u);
}

TEST_F(AutoPrint, PrintsOnceADayAndRetriesAFailureAtMostThreeTimes) {
  LogCapture log("auto_print");
  staff_day("2025-03-05");
  setting("auto_print_enabled", "1");

  // A printer that refuses: three attempts on three passes, then nothing more that day.
  service().refuse_with("printer is out of paper");
  for (int minute = 5; minute < 10; ++minute) {
    now(at(2025, 3, 5, 18, minute));
    _pass(db_path_);
  }
  // The recording service stores a job before it refuses it, so this counts attempts, not
  // successful prints. The passes at 18:05, 18:06 and 18:07 try and fail; those at 18:08 and 18:09
  // find three failures and don't reach the printer.
  EXPECT_EQ(service().jobs().size(), 3u);
  EXPECT_EQ(day_record().failures, 3);
  EXPECT_FALSE(day_record().printed);
  const auto warnings = log.starting("WARNING auto-print: attempt");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "WARNING auto-print: attempt 1 of 3 for 2025-03-05 failed; trying again on a later pass");
  EXPECT_EQ(warnings[2], "WARNING auto-print: attempt 3 of 3 for 2025-03-05 failed; no more attempts today");
  // Each refused attempt leaves three different warnings: the numbered attempt, the printer's
  // reason and the rejected job. The prefixes differ, so each kind is counted separately.
  EXPECT_EQ(log.starting("WARNING auto-print failed: printer is out of paper").size(), 3u);
  EXPECT_EQ(log.starting("WARNING auto-print: printer rejected ").size(), 3u);

  // After two failures a third attempt is still due; after three none is.
  storage::Settings s{{"auto_print_time", "18:00"}};
  // The clock still stands at 18:09, past the print time on a weekday, so only the three recorded
  // failures can make this false.
  EXPECT_FALSE(_should_print(s));

  // The next day starts afresh; the printer works again and the day is printed once.
  service().refuse_with("");
  // The new day needs punches of its own, because a day without any prints nothing and would count
  // as a failure here.
  for (const auto& [pin, serial] : {std::pair{"7", "A"}, {"12", "A"}}) punch(pin, "2025-03-06 09:00:00", serial);
  for (int minute = 5; minute < 9; ++minute) {
    now(at(2025, 3, 6, 18, minute));
    _pass(db_path_);
  }
  // Three refused jobs from the 5th and one accepted on the 6th. The four passes of the second day
  // add only one job, because the first success marks the day printed.
  ASSERT_EQ(service().jobs().size(), 4u);
  EXPECT_EQ(day_record().day, "2025-03-06");
  EXPECT_TRUE(day_record().printed);
  EXPECT_EQ(day_record().failures, 0);
  EXPECT_EQ(log.starting("INFO auto-print: sent ").size(), 1u);
}

TEST_F(AutoPrint, ThirdAttemptAfterTwoFailures) {
  staff_day("2025-03-05");
  setting("auto_print_enabled", "1");
  service().refuse_with("busy");
  now(at(2025, 3, 5, 18, 5));
  _pass(db_path_);
  // The clock isn't moved between the passes: a retry needs only another pass, not another minute.
  _pass(db_path_);
  EXPECT_EQ(day_record().failures, 2);
  EXPECT_TRUE(_should_print({}));
  service().refuse_with("");
  _pass(db_path_);
  EXPECT_TRUE(day_record().printed);
  EXPECT_FALSE(_should_print({}));
  // Two refused jobs and the accepted third one.
  EXPECT_EQ(service().jobs().size(), 3u);
}

TEST_F(AutoPrint, WhatTheJobPrints) {
  if (!have_pdftotext()) return;
  LogCapture log("auto_print");
  staff_day("2025-03-05");
  punch("7", "2025-03-04 09:00:00", "A");  // another day: not in the summary
  // Noon is before the print time, yet the calls below print: _do_print doesn't ask whether a
  // print is due; that decision belongs to the schedule. The clock only gives it the day to report
  // on.
  now(at(2025, 3, 5, 12, 0));
  // Used when the printer argument is nullopt. An empty string is a choice of its own: it
  // overrides this setting and goes to the default printer, as the third print shows.
  setting("auto_print_printer", "Front Desk");

  // PINs among blanks and empty items choose those employees only.
  ASSERT_TRUE(_do_print(db_path_, std::nullopt, "7, ,12,", std::nullopt));
  std::string text = printed_text(0);
  EXPECT_NE(text.find("Ada Park"), std::string::npos) << text;
  EXPECT_NE(text.find("Ben Ruiz"), std::string::npos) << text;
  EXPECT_EQ(text.find("Cy Omar"), std::string::npos) << text;
  EXPECT_NE(text.find("2025-03-05"), std::string::npos) << text;
  EXPECT_EQ(text.find("2025-03-04"), std::string::npos) << text;
  // The element is copied out because jobs() returns its list by value; a reference into it would
  // dangle after this statement.
  auto job = service().jobs().at(0);
  EXPECT_EQ(job.printer, "Front Desk");
  EXPECT_EQ(job.title, std::filesystem::path(job.file).filename().string());
  EXPECT_EQ(std::filesystem::path(job.file).parent_path(), dir_ / "reports");
  EXPECT_EQ(log.starting("INFO"), std::vector<std::string>{"INFO auto-print: sent " + job.file + " to Front Desk"});

  // The terminal filter: only the punches of terminal B.
  ASSERT_TRUE(_do_print(db_path_, "", "", "B"));
  // With an empty PIN list every employee is a candidate, so Ada Park is missing here only because
  // all her punches are on terminal A.
  text = printed_text(1);
  EXPECT_NE(text.find("Cy Omar"), std::string::npos) << text;
  EXPECT_EQ(text.find("Ada Park"), std::string::npos) << text;

  // An empty printer name goes to the default printer, and the log says "default".
  log.clear();
  ASSERT_TRUE(_do_print(db_path_, "", std::nullopt, std::nullopt));
  job = service().jobs().at(2);
  EXPECT_EQ(job.printer, "");
  EXPECT_EQ(log.starting("INFO"), std::vector<std::string>{"INFO auto-print: sent " + job.file + " to default"});
  text = printed_text(2);
  for (const char* name : {"Ada Park", "Ben Ruiz", "Cy Omar"}) EXPECT_NE(text.find(name), std::string::npos) << text;

  // Every print is a new report in the history.
  EXPECT_EQ(db.query_one("SELECT COUNT(*) FROM report WHERE kind='attendance_summary' AND format='pdf'")
                ->get<int>(0),
            3);
  // The print job never marks the day printed: that is the schedule's record.
  EXPECT_FALSE(day_record().printed);
}

TEST_F(AutoPrint, PrintsNothingWhenTheChoiceFindsNothing) {
  LogCapture log("auto_print");
  staff_day("2025-03-05");
  now(at(2025, 3, 5, 12, 0));
  struct Case {
    std::optional<std::string> pins, device;
    std::string warning;
  };
  // The PIN text is handled as data: "' OR 1=1 --" is looked up as one PIN that nobody has, and
  // comes back unchanged in the warning. An unknown terminal is reported differently, as a range
  // without punches.
  const Case cases[] = {
      {"99, 100", std::nullopt, "WARNING auto-print: no employee has the PIN(s) 99, 100; nothing printed"},
      {"' OR 1=1 --", std::nullopt, "WARNING auto-print: no employee has the PIN(s) ' OR 1=1 --; nothing printed"},
      {"", "NO-SUCH", "WARNING auto-print error: no punches in this range \u2014 pick another range or check device sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    log.clear();
    EXPECT_FALSE(_do_print(db_path_, "", c.pins, c.device));
    // Comparing the whole list also proves that a failed choice logs exactly one warning.
    EXPECT_EQ(log.starting("WARNING"), std::vector<std::string>{c.warning});
  }
  // The same from the settings.
  setting("auto_print_pins", "  ,55 ,");
  log.clear();
  EXPECT_FALSE(_do_print(db_path_));
  EXPECT_EQ(log.starting("WARNING"),
            std::vector<std::string>{"WARNING auto-print: no employee has the PIN(s) 55; nothing printed"});

  // A day without punches.
  setting("auto_print_pins", "");
  // Punches exist only for the 5th. The PIN setting had to be emptied first, or the unknown PIN 55
  // would be reported instead of the empty day.
  now(at(2025, 3, 6, 12, 0));
  log.clear();
  EXPECT_FALSE(_do_print(db_path_));
  EXPECT_EQ(log.starting("WARNING"),
            std::vector<std::string>{
                "WARNING auto-print error: no punches in this range \u2014 pick another range or check device sync"});
  EXPECT_TRUE(service().jobs().empty());
}

TEST_F(AutoPrint, ATestPrintLeavesTheDaysPrintToTheSchedule) {
  staff_day("2025-03-05");
  setting("auto_print_enabled", "1");
  setting("auto_print_printer", "Office");
  now(at(2025, 3, 5, 10, 0));
  // A print asked for by hand at 10:00 succeeds but leaves the day's record alone, so the pass at
  // 18:00 still finds its print due and takes its printer from the settings.
  ASSERT_TRUE(_do_print(db_path_, "Elsewhere", "7", std::nullopt));
  now(at(2025, 3, 5, 18, 0));
  EXPECT_TRUE(_should_print({}));
  _pass(db_path_);
  const auto jobs = service().jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].printer, "Elsewhere");
  EXPECT_EQ(jobs[1].printer, "Office");
  EXPECT_TRUE(day_record().printed);
}

TEST_F(AutoPrint, ReadsPrintTimes) {
  // Times are minutes since midnight: 18:00 is 18 * 60 = 1080 and 9:05 is 9 * 60 + 5 = 545. The
  // hour may have one digit, the minutes need two. Midnight is a valid 0, so an unreadable text
  // has to be nullopt and not 0.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"18:00", 1080}, {"9:05", 545}, {" 09:05\t", 545}, {"00:00", 0}, {"23:59", 1439}, {"24:00", std::nullopt},
      {"12:5", std::nullopt}, {"123:00", std::nullopt}, {"-1:00", std::nullopt}, {"12:00:00", std::nullopt},
      {"1 2:00", std::nullopt}, {"", std::nullopt}, {":", std::nullopt}, {"+9:00", std::nullopt},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(read_print_time(text), minutes) << text;
}

TEST_F(AutoPrint, TheThreadSurvivesFailuresAndEndsOnItsStopEvent) {
  LogCapture log("auto_print");
  auto stop = std::make_shared<platform::StopEvent>();
  // A database that cannot be opened: every pass fails.
  std::thread t(auto_print_loop, std::string("/proc/talvo-no-such-dir/app.db"), stop, std::chrono::milliseconds(1));
  // The result is kept and checked only after the join. Leaving the test with the thread still
  // joinable would end the whole program through std::terminate.
  const bool several = talvo::test::wait_until(
      [&] { return log.starting("WARNING auto-print loop error: ").size() >= 3; }, std::chrono::seconds(10));
  stop->set();
  t.join();
  EXPECT_TRUE(several);

  // A thread whose event is already set makes no pass.
  staff_day("2025-03-05");
  setting("auto_print_enabled", "1");
  now(at(2025, 3, 5, 18, 0));
  auto stopped = std::make_shared<platform::StopEvent>();
  stopped->set();
  // Runs on the test's own thread, so the test goes on only if the loop returns. A print is due at
  // this moment, so an empty job list shows that the event is looked at before the first pass.
  auto_print_loop(db_path_, stopped, std::chrono::hours(1));
  EXPECT_EQ(service().jobs().size(), 0u);
}

}  // namespace
}  // namespace talvo::app::service::printing
