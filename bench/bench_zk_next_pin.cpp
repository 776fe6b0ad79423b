// The search for the next free PIN after a user table read, for 3,000 and
// 30,000 users whose PINs run above their slots (every candidate from the
// slot after the highest one on is taken). The search should grow with the
// number of users, not with its square: the printed ratio of the two sizes
// is about 10 for a linear search and about 100 for a quadratic one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zk/user.hpp"

namespace {

std::vector<talvo::zk::User> users_above_their_slots(int n) {
    std::vector<talvo::zk::User> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i) out.emplace_back(i, "User " + std::to_string(i), 0, "", "", std::to_string(n + i));
    return out;
}

double g_seconds[2] = {0, 0};

void BM_NextPin(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const auto users = users_above_their_slots(n);
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto ids = talvo::zk::next_ids(users);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
        if (ids.next_user_id != std::to_string(2 * n + 1)) state.SkipWithError("wrong next PIN");
        benchmark::DoNotOptimize(ids);
    }
    g_seconds[n == 3000 ? 0 : 1] = total / static_cast<double>(runs);
}

BENCHMARK(BM_NextPin)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_seconds[0] > 0 && g_seconds[1] > 0)
        std::printf("next free PIN: 3000 users %.3f ms, 30000 users %.3f ms, ratio %.1f (linear: about 10)\n",
                    g_seconds[0] * 1e3, g_seconds[1] * 1e3, g_seconds[1] / g_seconds[0]);
    return 0;
}
