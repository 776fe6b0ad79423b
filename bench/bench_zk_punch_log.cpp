// Reading a 100,000-punch log (40-byte records) from the fake terminal over
// loopback with get_attendance, beside a raw loopback transfer of the same
// log bytes in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

// The fake terminal lives in the test tree; it is compiled into this program
// so the benchmark needs nothing beyond the server libraries.
#include "../tests/support/fake_terminal.cpp"
#include "../tests/support/fake_terminal_records.cpp"
#include "zk/base.hpp"
#include "zk/const.hpp"

namespace {

namespace rec = talvo::test::zkrec;

// Compares reading and decoding a large attendance log through the ZK client with moving the same
// bytes over a bare loopback socket. punches() generates the records, log_bytes() joins them into
// the stored form, and both benchmarks work from that one buffer. Each leaves its mean seconds per
// iteration in a global, and main prints both with their ratio once the run is over.
constexpr int kPunches = 100000;
constexpr int kUsers = 500;

const std::vector<std::string>& punches() {
    static const std::vector<std::string> p = [] {
        std::vector<std::string> out;
        out.reserve(kPunches);
        for (int i = 0; i < kPunches; ++i) {
            // Punches go round the users in turn: i = 0 is user 1, i = 499 is user 500 and i = 500
            // is user 1 again, which gives each user 200 punches.
            const int user = 1 + i % kUsers;
            // The remainders keep each part in range, and days stop at 28 so that the date exists
            // in every month. For i = 30 this is 2024-07-03 06:30:30. The times therefore do not
            // rise with i.
            const std::uint32_t t = rec::packed_time(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60);
            out.push_back(rec::punch40(static_cast<std::uint16_t>(user), std::to_string(1000 + user), 1, t, i % 2));
        }
        return out;
    }();
    return p;
}

const std::string& log_bytes() {
    static const std::string b = [] {
        std::string body;
        for (const auto& p : punches()) body += p;
        // The length of the body goes in front of the records, so the raw transfer carries this
        // prefix as well.
        return talvo::test::zkwire::le32(static_cast<std::uint32_t>(body.size())) + body;
    }();
    return b;
}

double g_protocol_s = 0, g_raw_s = 0;

void BM_GetAttendance(benchmark::State& state) {
    talvo::test::FakeTerminal term;
    talvo::test::install_records(term);
    term.with_state([](auto& s) {
        s.punches = punches();  // the counter
        // The log as one stored table, so the terminal does not rebuild it from
        // 100,000 records for every read (its cost is not the client's).
        s.tables[{talvo::zk::CMD_ATTLOG_RRQ, 0}] = log_bytes();
        // Slots and PINs follow the same rule as in punches(), slot u with PIN 1000 + u, so every
        // punch belongs to a user the terminal knows. Change both together.
        for (int u = 1; u <= kUsers; ++u)
            s.users.push_back(rec::user72(static_cast<std::uint16_t>(u), 0, "", "User " + std::to_string(u), 0, "",
                                          std::to_string(1000 + u)));
    });
    talvo::zk::ZK client("127.0.0.1", term.port(), 10, 0, false, true);
    client.connect();
    double total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto got = client.get_attendance();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        // Only the number of records is checked, not their contents.
        if (got.size() != static_cast<std::size_t>(kPunches)) state.SkipWithError("punches missing");
        benchmark::DoNotOptimize(got);
    }
    client.disconnect();
    g_protocol_s = total / static_cast<double>(n);
    state.SetItemsProcessed(n * kPunches);
}

void BM_RawLoopback(benchmark::State& state) {
    // Fetching the log here builds it before the timed loop starts. The server thread can hold a
    // reference to it because the static outlives the thread.
    const std::string& bytes = log_bytes();
    const std::size_t size = bytes.size();
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(lfd, 1);
    socklen_t len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Handles one connection and leaves its loop when the client closes its end, so the client
    // socket must be closed before join.
    std::thread server([lfd, &bytes, size] {
        int fd = ::accept(lfd, nullptr, nullptr);
        char ask;
        // One byte asks for the log; the server writes it whole.
        while (::recv(fd, &ask, 1, 0) == 1) {
            std::size_t sent = 0;
            while (sent < size) {
                ssize_t k = ::send(fd, bytes.data() + sent, size - sent, MSG_NOSIGNAL);
                if (k <= 0) break;
                sent += static_cast<std::size_t>(k);
            }
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Allocated once, outside the loop, so the timing covers the transfer and not the allocation.
    std::string buf(size, '\0');
    double total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ::send(fd, "g", 1, MSG_NOSIGNAL);
        std::size_t got = 0;
        // A single recv may return any part of the log, so the loop runs until size bytes have
        // been counted.
        while (got < size) {
            ssize_t k = ::recv(fd, buf.data() + got, size - got, 0);
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
        benchmark::DoNotOptimize(buf);
    }
    ::close(fd);
    server.join();
    ::close(lfd);
    g_raw_s = total / static_cast<double>(n);
    // Counts punches rather than bytes, so the library's rate for this side is in the same unit as
    // that of BM_GetAttendance.
    state.SetItemsProcessed(n * kPunches);
}

BENCHMARK(BM_GetAttendance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLoopback)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both means must be set, as they are divisors here. A mean of 0.05 s would print as 50.00 ms
    // and 2000000 records/s.
    if (g_protocol_s > 0 && g_raw_s > 0)
        std::printf("%d punches: get_attendance %.2f ms (%.0f records/s), raw loopback %.2f ms, ratio %.2f\n",
                    kPunches, g_protocol_s * 1e3, kPunches / g_protocol_s, g_raw_s * 1e3, g_protocol_s / g_raw_s);
    return 0;
}
