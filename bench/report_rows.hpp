// The rows of a month of 500 employees for the report benchmarks: the timesheet's and
// the attendance cards'.
#pragma once

#include <cstdio>
#include <string>

#include "app/service/reports/pdf_writers.hpp"

namespace talvo::bench {

using app::service::reports::Json;

// Builds fixed JSON input for the report writers, with no randomness, so runs can be compared.
// timesheet_rows() gives one flat row per employee and day, 500 x 22 = 11,000 in all, while
// cards() gives one object per employee with 31 nested days. Both draw on the same names and the
// same date helper.
inline constexpr int kEmployees = 500;
inline constexpr int kDays = 22;
// The names mix Latin, Arabic, Chinese, Devanagari and Hebrew script, so right-to-left text is
// included. The callers index with e % 6, which has to match the number of entries.
inline const char* const kNames[] = {"Ada Park", "Zoë Ångström", "محمد علی رضایی", "王小明", "राजेश कुमार", "דוד כהן"};

inline std::string day(int d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "2025-03-%02d", d);
    return buf;
}

inline app::service::reports::ReportRows timesheet_rows() {
    app::service::reports::ReportRows rows;
    for (int e = 1; e <= kEmployees; ++e) {
        for (int d = 1; d <= kDays; ++d) {
            // Values vary by remainders of the day. Day 20 gives an arrival at 09:00, 8.0 + 2 *
            // 0.25 = 8.5 hours, 7 minutes late and 30 minutes overtime. d % 10 keeps the minute to
            // one digit after "09:0".
            rows.push_back(Json{{"date", day(d)},
                                {"pin", std::to_string(1000 + e)},
                                {"name", std::string(kNames[e % 6]) + " " + std::to_string(e)},
                                {"department", e % 3 ? "Operations" : "Admin & Finance"},
                                {"in", day(d) + " 09:0" + std::to_string(d % 10) + ":00"},
                                {"out", day(d) + " 18:02:00"},
                                {"office_hours", 9.0},
                                {"break_hours", 1.0},
                                {"hours", 8.0 + (d % 3) * 0.25},
                                {"late", d % 5 == 0},
                                {"late_min", d % 5 == 0 ? 7 : 0},
                                {"early", false},
                                {"early_min", 0},
                                {"half_day", false},
                                {"overtime_min", d % 4 == 0 ? 30 : 0},
                                {"missing_punchout", false},
                                {"holiday", false}});
        }
    }
    return rows;
}

inline app::service::reports::ReportRows cards() {
    app::service::reports::ReportRows out;
    for (int e = 1; e <= kEmployees; ++e) {
        Json days = Json::array();
        for (int d = 1; d <= 31; ++d) {
            // Days 7, 14, 21 and 28 get "H", which agrees with the fixed "holiday" of 4 and
            // "workdays" of 27 below.
            days.push_back(Json{{"date", day(d)}, {"weekday", "Wednesday"}, {"shift", "Morning"},
                                {"shift_range", "09:00-18:00"}, {"in", "09:05"}, {"out", "18:00"},
                                {"hours", "08:55"}, {"status", d % 7 == 0 ? "H" : "P"}});
        }
        // The totals are constants, not sums over days, so a change to the day pattern needs them
        // adjusted by hand. Names repeat every six employees here; the pin tells them apart.
        out.push_back(Json{{"pin", std::to_string(1000 + e)}, {"name", std::string(kNames[e % 6])},
                           {"department", "Stores"}, {"shift", "Morning"}, {"days", days},
                           {"tally", Json{{"LV", 1}}}, {"present", 26}, {"late", 2}, {"early", 1},
                           {"missing", 0}, {"absent", 1}, {"holiday", 4}, {"workdays", 27}, {"exempt", false},
                           {"salary", Json{{"monthly_salary", 26000.0}, {"gross", 27250.0}, {"deductions", 1000.0},
                                           {"estimated_pay", 26250.0}, {"overtime_min", 90}}}});
    }
    return out;
}

}  // namespace talvo::bench
