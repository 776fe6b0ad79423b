// The same document made again and again in one process: the process is no larger
// after the third than after the first, as a server making reports for months needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "app/service/reports/pdf_writers.hpp"
#include "platform/process.hpp"

// Under AddressSanitizer freed memory waits in a quarantine and every block carries
// red zones, so the resident size says nothing of the writer's own use.
#if defined(__SANITIZE_ADDRESS__)
#define TALVO_RSS_NOT_MEANINGFUL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVO_RSS_NOT_MEANINGFUL 1
#endif
#endif

namespace {

using namespace talvo::app::service::reports;

// The process's resident size in KiB.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

ReportRows cards(int employees) {
    ReportRows out;
    for (int e = 1; e <= employees; ++e) {
        Json days = Json::array();
        for (int d = 1; d <= 31; ++d) {
            char date[16];
            std::snprintf(date, sizeof date, "2025-03-%02d", d);
            days.push_back(Json{{"date", date},          {"iso", date},   {"weekday", "Wednesday"},
                                {"shift", "Morning"},    {"shift_range", "09:00-18:00"},
                                {"in", "09:05"},         {"out", "18:00"}, {"hours", "08:55"},
                                {"late_min", 0},         {"early_min", 0}, {"overtime_min", 0},
                                {"status", d % 7 ? "P" : "H"}, {"label", ""}});
        }
        Json c = {{"pin", std::to_string(1000 + e)}, {"name", "Zoë Ångström " + std::to_string(e)},
                  {"department", "Stores"},          {"shift", "Morning"},
                  {"shift_range", "09:00-18:00"},    {"days", days},
                  {"total_hours", 0.0},              {"tally", Json::object()},
                  {"exempt", false},                 {"salary", Json::object()}};
        for (const char* k : {"present", "late", "early", "overtime", "missing", "absent", "leave", "holiday", "workdays"})
            c[k] = 0;
        out.push_back(c);
    }
    return out;
}

TEST(PdfMemory, SameDocumentThriceLeavesTheProcessAsAfterTheFirst) {
#if defined(TALVO_RSS_NOT_MEANINGFUL)
    GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer (quarantine and red zones)";
#endif
    const ReportRows rows = cards(120);
    // Each on a thread of its own, as requests come to different workers, which lay text out
    // on faces of their own; as report creation does, the document is let go and freed
    // memory goes back.
    auto make = [&] {
        std::thread([&] {
            const std::string pdf = to_card_pdf("North \u2014 Depot \u2014 Attendance_Card", "sub", rows);
            EXPECT_GT(pdf.size(), 10000u);
        }).join();
        talvo::platform::give_back_free_memory();
        return rss_kib();
    };
    const long first = make();
    make();
    const long third = make();
    ASSERT_GT(first, 0);
    EXPECT_LE(third, first + std::max(4096L, first / 20)) << "KiB after the first " << first << ", after the third " << third;
}

}  // namespace
