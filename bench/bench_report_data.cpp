// A month of report data: 500 employees x 22 working days x 4 punches in a
// temporary database with the real schema. Times fetch_timesheet plus
// fetch_salary for the month, beside one SQL query that reads the same
// punches from the same file in the same run, and prints the ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/service/reports/period.hpp"
#include "app/service/reports/salary.hpp"
#include "app/service/reports/timesheet.hpp"
#include "app/storage/db.hpp"
#include "app/storage/schema.hpp"

namespace {

namespace fs = std::filesystem;
namespace reports = talvo::app::service::reports;
namespace st = talvo::app::storage;

// These sizes also fix what the benchmarks check: 500 x 22 = 11000 timesheet rows, 500 salary rows
// and 11000 x 4 = 44000 punches. Changing the punches per day in the fixture means changing the
// check in BM_OneQuery too.
constexpr int kEmployees = 500;
constexpr int kDays = 22;
constexpr const char* kFrom = "2024-05-01";
constexpr const char* kTo = "2024-05-31";

// Owns a temporary directory, named after the process id so that parallel runs do not collide, and
// the database inside it. The benchmarks open their own connections through db_path, so they
// depend on what was committed here.
struct Fixture {
  fs::path dir;
  std::string db_path;
  std::vector<std::string> days;  // the working days that carry punches

  Fixture() {
    dir = fs::temp_directory_path() / ("talvo-bench-report-" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would mix old rows with the new
    // ones.
    fs::remove_all(dir);
    fs::create_directories(dir);
    db_path = (dir / "app.db").string();
    auto conn = st::connect(db_path);
    st::seed(conn);
    conn.commit();
    // Collects dates until there are 22, and the upper bound of 31 keeps them inside kFrom to kTo.
    for (int d = 1; d <= 31 && static_cast<int>(days.size()) < kDays; ++d) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "2024-05-%02d", d);
      const auto date = *reports::read_iso_date(buf);
      if (reports::weekday_index(date) < 5) days.emplace_back(buf);
    }
    auto add_user = conn.prepare(
        "INSERT INTO user (pin, name, monthly_salary, shift_start, shift_end) VALUES (?, ?, ?, '09:00', '18:00')");
    auto add_punch = conn.prepare(
        "INSERT INTO attendance (pin, timestamp, verify_method, punch_type) VALUES (?, ?, 1, ?)");
    for (int e = 1; e <= kEmployees; ++e) {
      const std::string pin = std::to_string(1000 + e);
      // The statement is reused for each employee, so the previous run and its bindings are
      // cleared first.
      add_user.reset().clear_bindings();
      add_user.bind(1, pin).bind(2, "Employee " + pin).bind(3, 30000.0).run();
      for (const auto& day : days) {
        // The last digit of the date, as a character code, spreads lateness over 0 to 24 minutes.
        // Employee 1 on the 1st gives (1 + 49) % 25 = 0, so 09:00; on the 2nd it gives 1, so
        // 09:01.
        const int late = (e + static_cast<int>(day[9])) % 25;  // some arrive late
        char in[32], out[32];
        std::snprintf(in, sizeof in, "%s 09:%02d:00", day.c_str(), late);
        std::snprintf(out, sizeof out, "%s 18:%02d:00", day.c_str(), (e * 7) % 60);
        for (const auto& [ts, type] : {std::pair<std::string, const char*>{in, "0"},
                                       {day + " 13:00:00", "1"},
                                       {day + " 14:00:00", "0"},
                                       {out, "1"}}) {
          add_punch.reset().clear_bindings();
          add_punch.bind(1, pin).bind(2, ts).bind(3, type).run();
        }
      }
    }
    // Without this commit the connections opened by the benchmarks would not see the employees and
    // punches.
    conn.commit();
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and removed at process exit, so both benchmarks read one database. They
// call it before their loops, which keeps the seeding out of the timings.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Mean seconds per iteration, left here by the two benchmarks for main. The library may call a
// benchmark several times with growing iteration counts, and the last call's mean stays.
double g_report_s = 0, g_query_s = 0;

void BM_TimesheetAndSalary(benchmark::State& state) {
  auto& f = fixture();
  reports::TodayOverride today("2024-06-01");
  auto conn = st::connect(f.db_path);
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto ts = reports::fetch_timesheet(conn, kFrom, kTo);
    auto salary = reports::fetch_salary(conn, kFrom, kTo);
    // Just the two fetches are summed; the row checks below fall outside this total.
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
    if (ts.size() != static_cast<std::size_t>(kEmployees * kDays) || salary.rows.size() != kEmployees)
      state.SkipWithError("unexpected row count");
    benchmark::DoNotOptimize(ts);
    benchmark::DoNotOptimize(salary);
  }
  g_report_s = total / static_cast<double>(n);
}

void BM_OneQuery(benchmark::State& state) {
  auto& f = fixture();
  auto conn = st::connect(f.db_path);
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Taking date() of the timestamp makes the last day inclusive: compared as plain text,
    // '2024-05-31 09:00:00' sorts after '2024-05-31' and would be dropped.
    auto rows = conn.query(
        "SELECT pin, timestamp, verify_method, punch_type FROM attendance "
        "WHERE date(timestamp) BETWEEN ? AND ? ORDER BY timestamp",
        {kFrom, kTo});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++n;
    if (rows.size() != static_cast<std::size_t>(kEmployees * kDays * 4)) state.SkipWithError("punches missing");
    benchmark::DoNotOptimize(rows);
  }
  g_query_s = total / static_cast<double>(n);
}

BENCHMARK(BM_TimesheetAndSalary)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OneQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a command-line filter leaves one benchmark out, its mean stays 0 and no ratio is printed.
  if (g_report_s > 0 && g_query_s > 0)
    std::printf(
        "report data, %d employees x %d days x 4 punches: fetch_timesheet + fetch_salary %.1f ms, one punch "
        "query %.1f ms, ratio %.2f (goal <= 5)\n",
        kEmployees, kDays, g_report_s * 1e3, g_query_s * 1e3, g_report_s / g_query_s);
  return 0;
}
