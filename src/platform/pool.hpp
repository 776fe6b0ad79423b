// A pool of worker threads for one batch of independent tasks.
#pragma once

#include <cstddef>
#include <functional>

namespace talvo::platform {

// Runs task(0) .. task(count - 1) on at most `workers` threads (at least one) and returns
// once every task has ended. Tasks are started in index order; a task keeps its own result
// at its index, so results come back in submission order whatever order tasks end in.
// A task must not throw: anything it throws is caught and ignored.
void run_pool(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& task);

}  // namespace talvo::platform
