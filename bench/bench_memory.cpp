// Memory that comes back, and PDFs made side by side. Each part runs in a forked child
// with the server's heap settings, so that what one part leaves does not count in the next:
// - six 500-employee attendance-card PDFs one after another, each handed back as report
//   creation does: the resident size after each, after the sixth against after the first
//   (goal at most 1.3x and at most 400 MB) and the peak while the first was made (goal at
//   most 150 MB);
// - three 500-employee timesheet PDFs made at once against one made alone: the slowest of
//   the three against the one (goal at most 1.7x), best of the rounds, the two alternating;
// - the server under a load of HTTP clients with punches stored beside (BENCH_SECONDS per
//   round, BENCH_CONNECTIONS clients), with today's heap settings and with the heap as the
//   server program leaves it (one heap per core and what is freed handed back once it is
//   idle), alternating: requests a second of each, the resident size at the load's peak
//   and after it (goals: peak at most 120 MB, at most 60 MB once idle, requests a second at
//   least 0.95x).
// The machine may be busy: the figures are those of this run, both sides under the same load.

#include <malloc.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/service/collection/punch_store.hpp"
#include "app/service/reports/columns.hpp"
#include "app/storage/db.hpp"
#include "app_server.hpp"
#include "report_rows.hpp"
#include "timing.hpp"
#include "wrk.hpp"

namespace {

using namespace talvo;
using app::service::reports::ReportRows;

const std::string kSecret(64, 'b');

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Runs f in a forked child with the server's heap settings; f writes its figures to the
// pipe as doubles. Returns them (empty when the child failed).
template <class F>
std::vector<double> in_child(std::size_t count, F&& f) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        platform::tune_heap_for_serving();
        const std::vector<double> out = f();
        (void)!::write(fds[1], out.data(), out.size() * sizeof(double));
        std::fflush(stdout);
        std::quick_exit(0);
    }
    ::close(fds[1]);
    std::vector<double> got(count);
    const auto want = static_cast<ssize_t>(count * sizeof(double));
    const bool read_all = ::read(fds[0], got.data(), static_cast<std::size_t>(want)) == want;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!read_all) return {};
    return got;
}

std::string render_cards(const ReportRows& cs) {
    return app::service::reports::to_card_pdf("North \u2014 Depot \u2014 Attendance_Card",
                                              "2025-03-01 \u2192 2025-03-31", cs, std::nullopt);
}

std::string render_timesheet(const ReportRows& rows) {
    return app::service::reports::to_pdf("North \u2014 Depot \u2014 Timesheet", "2025-03-01 \u2192 2025-03-31", rows,
                                         app::service::reports::order_of("timesheet"), std::nullopt, "timesheet");
}

bool six_cards_in_a_row() {
    const std::vector<double> f = in_child(8, [] {
        const ReportRows cs = bench::cards();
        std::vector<double> out;
        bench::reset_peak(::getpid());
        out.push_back(static_cast<double>(bench::status_kib(::getpid(), "VmRSS")));
        for (int i = 0; i < 6; ++i) {
            {
                const std::string pdf = render_cards(cs);
                if (pdf.size() < 1000) return std::vector<double>{};
            }
            platform::give_back_free_memory();  // as report creation does once the file is stored
            if (i == 0) out.push_back(static_cast<double>(bench::status_kib(::getpid(), "VmHWM")));
            out.push_back(static_cast<double>(bench::status_kib(::getpid(), "VmRSS")));
        }
        return out;
    });
    if (f.size() != 8) {
        std::printf("six card PDFs: the child failed\n");
        return false;
    }
    const double before = f[0], peak = f[1];
    std::printf("six 500-employee card PDFs in a row: RSS before %.1f MiB, after each:", mib(static_cast<long>(before)));
    for (int i = 2; i < 8; ++i) std::printf(" %.1f", mib(static_cast<long>(f[static_cast<std::size_t>(i)])));
    std::printf(" MiB\n");
    const double ratio = f[7] / f[2];
    const bool r_ok = ratio <= 1.3, size_ok = f[7] * 1024 <= 400e6, peak_ok = peak * 1024 <= 150e6;
    std::printf("  after the sixth / after the first: %.2fx (goal <= 1.3x: %s); after the sixth %.1f MB (goal <= 400 MB: %s)\n",
                ratio, r_ok ? "met" : "not met", f[7] * 1024 / 1e6, size_ok ? "met" : "not met");
    std::printf("  peak while the first was made: %.1f MB (goal <= 150 MB: %s)\n", peak * 1024 / 1e6,
                peak_ok ? "met" : "not met");
    return r_ok && size_ok && peak_ok;
}

// CPU time of the calling thread in milliseconds.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool three_timesheets_at_once(int rounds) {
    const std::vector<double> f = in_child(5, [rounds] {
        const ReportRows rows = bench::timesheet_rows();
        (void)render_timesheet(rows);  // faces loaded, caches warm
        double alone = 1e300, together = 1e300, alone_cpu = 1e300, together_cpu = 1e300;
        for (int r = 0; r < rounds; ++r) {
            const double c0 = thread_cpu_ms();
            alone = std::min(alone, bench::time_ms([&] { (void)render_timesheet(rows); }));
            alone_cpu = std::min(alone_cpu, thread_cpu_ms() - c0);
            std::vector<double> each(3), cpu(3);
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < 3; ++t) {
                threads.emplace_back([&, t] {
                    const double t0 = thread_cpu_ms();
                    each[t] = bench::time_ms([&] { (void)render_timesheet(rows); });
                    cpu[t] = thread_cpu_ms() - t0;
                });
            }
            for (auto& t : threads) t.join();
            together = std::min(together, *std::max_element(each.begin(), each.end()));
            together_cpu = std::min(together_cpu, *std::max_element(cpu.begin(), cpu.end()));
            platform::give_back_free_memory();
        }
        return std::vector<double>{alone, together, alone_cpu, together_cpu,
                                   static_cast<double>(bench::status_kib(::getpid(), "VmHWM"))};
    });
    if (f.size() != 5) {
        std::printf("three timesheet PDFs at once: the child failed\n");
        return false;
    }
    const double ratio = f[1] / f[0];
    std::printf("500-employee timesheet PDF alone %.0f ms; three at once, the slowest %.0f ms: %.2fx (goal <= 1.7x: %s); "
                "peak RSS %.1f MiB\n",
                f[0], f[1], ratio, ratio <= 1.7 ? "met" : "not met", mib(static_cast<long>(f[4])));
    // On a machine that other work keeps busy the three may not get a core each; the CPU
    // time one document takes shows whether they held each other up.
    std::printf("  CPU time of one document: alone %.0f ms, the most of the three at once %.0f ms: %.2fx\n", f[2], f[3],
                f[3] / f[2]);
    return ratio <= 1.7;
}

// Stores `per_second` punches a second of today, in rounds of a tenth of a second.
class PunchFeed {
public:
    PunchFeed(std::string db, int per_second) : db_(std::move(db)), per_round_(std::max(1, per_second / 10)) {
        thread_ = std::thread([this] { run(); });
    }
    ~PunchFeed() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        long long n = 0;
        while (!stop_) {
            next += std::chrono::milliseconds(100);
            auto conn = app::storage::connect(db_);
            {
                app::service::collection::PunchWriter writer(conn, "BENCH1");
                const std::time_t now = std::time(nullptr);
                std::tm tm{};
                localtime_r(&now, &tm);
                char ts[32];
                std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
                for (int i = 0; i < per_round_; ++i, ++n)
                    writer.insert(std::to_string(1 + n % 500), ts, 1, app::storage::Value(std::string("0")));
                writer.finish();
            }
            conn.commit();
            std::this_thread::sleep_until(next);
        }
    }
    std::string db_;
    int per_round_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One round of the load on a server in a child: requests a second, peak RSS and RSS after
// `idle_s` seconds without requests (KiB). `as_shipped`: the heap as the server program
// leaves it; otherwise today's settings (the heap count glibc picks, nothing handed back).
std::vector<double> load_round(bool as_shipped, int seconds, int connections, int idle_s) {
    return in_child(3, [=] {
        if (!as_shipped) ::mallopt(M_ARENA_MAX, static_cast<int>(8 * std::thread::hardware_concurrency()));
        bench::BenchRoot root(as_shipped ? "memory-ours" : "memory-base");
        bench::AppServer server(root, bench::AppServerOptions{.secret = kSecret, .access_log = false});
        {
            auto conn = app::storage::connect(root.db());
            conn.execute("INSERT INTO device (serial, site_id, name, ip, status) VALUES ('BENCH1', 1, 'Door', "
                         "'192.0.2.1', 'online')");
            for (int u = 1; u <= 500; ++u) {
                conn.execute("INSERT INTO user (pin, name, shift_start, shift_end) VALUES (?, ?, '09:00', '18:00')",
                             {std::to_string(u), "Employee " + std::to_string(u)});
            }
            conn.commit();
        }
        bench::reset_peak(::getpid());
        double rps = 0;
        {
            PunchFeed feed(root.db(), 1000);
            const char* routes[] = {"/api/health", "/api/attendance", "/api/stats/today", "/api/users"};
            std::vector<std::thread> loads;
            std::vector<double> each(std::size(routes));
            for (std::size_t i = 0; i < std::size(routes); ++i) {
                loads.emplace_back([&, i] {
                    auto r = bench::run_wrk({.port = server.port(),
                                             .target = routes[i],
                                             .seconds = seconds,
                                             .connections = std::max(1, connections / static_cast<int>(std::size(routes))),
                                             .threads = 1,
                                             .headers = {"x-admin-token: " + kSecret, "Accept-Encoding: gzip"}});
                    each[i] = r && r->non_2xx == 0 ? r->rps : 0;
                });
            }
            for (auto& t : loads) t.join();
            for (double v : each) rps += v;
        }
        const double peak = static_cast<double>(bench::status_kib(::getpid(), "VmHWM"));
        // Idle: the server program's main thread hands freed memory back after a quiet look.
        std::this_thread::sleep_for(std::chrono::seconds(idle_s));
        if (as_shipped) platform::give_back_free_memory();
        return std::vector<double>{rps, peak, static_cast<double>(bench::status_kib(::getpid(), "VmRSS"))};
    });
}

bool mixed_load(int seconds, int connections, int rounds) {
    if (!bench::have_wrk("bench_memory")) return false;
    const int idle_s = bench::env_int("BENCH_IDLE_SECONDS", 5);
    std::printf("load: %d HTTP clients over four routes, 1000 punches a second stored beside, %d s a round, %d rounds, "
                "idle %d s after\n",
                connections, seconds, rounds, idle_s);
    std::vector<double> rps_ours, rps_base, peak_ours, peak_base, idle_ours, idle_base;
    for (int r = 0; r < rounds; ++r) {
        for (bool ours : {false, true}) {
            const auto f = load_round(ours, seconds, connections, idle_s);
            if (f.size() != 3 || f[0] <= 0) {
                std::printf("  a load round failed\n");
                return false;
            }
            (ours ? rps_ours : rps_base).push_back(f[0]);
            (ours ? peak_ours : peak_base).push_back(f[1]);
            (ours ? idle_ours : idle_base).push_back(f[2]);
        }
    }
    const auto ro = bench::spread_of(rps_ours), rb = bench::spread_of(rps_base);
    const auto po = bench::spread_of(peak_ours), pb = bench::spread_of(peak_base);
    const auto io = bench::spread_of(idle_ours), ib = bench::spread_of(idle_base);
    const double ratio = ro.median / rb.median;
    const bool peak_ok = po.max * 1024 <= 120e6, idle_ok = io.max * 1024 <= 60e6, rps_ok = ratio >= 0.95;
    std::printf("  today's heap:   %8.0f requests/s  peak RSS %6.1f MiB  idle RSS %6.1f MiB (medians)\n", rb.median,
                mib(static_cast<long>(pb.median)), mib(static_cast<long>(ib.median)));
    std::printf("  as shipped:     %8.0f requests/s  peak RSS %6.1f MiB  idle RSS %6.1f MiB (medians)\n", ro.median,
                mib(static_cast<long>(po.median)), mib(static_cast<long>(io.median)));
    std::printf("  requests/s shipped/today: %.2fx (goal >= 0.95x: %s); largest peak %.1f MB (goal <= 120 MB: %s); "
                "largest idle %.1f MB (goal <= 60 MB: %s)\n",
                ratio, rps_ok ? "met" : "not met", po.max * 1024 / 1e6, peak_ok ? "met" : "not met",
                io.max * 1024 / 1e6, idle_ok ? "met" : "not met");
    return peak_ok && idle_ok && rps_ok;
}

}  // namespace

int main() {
    const char* only = std::getenv("BENCH_ONLY");
    auto wanted = [&](const char* part) { return !only || !*only || std::string(only).find(part) != std::string::npos; };
    if (wanted("cards")) six_cards_in_a_row();
    if (wanted("timesheets")) three_timesheets_at_once(bench::env_int("BENCH_ROUNDS", 2));
    if (wanted("load")) {
        mixed_load(bench::env_int("BENCH_SECONDS", 20), bench::env_int("BENCH_CONNECTIONS", 75),
                   bench::env_int("BENCH_ROUNDS", 2));
    }
    return 0;
}
