// Arrays mapped from the system: zero-filled, writable, moved without copying, empty when
// asked for nothing.
#include "platform/page_array.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>

namespace talvo::platform {
namespace {

// Two eight-byte fields take 16 bytes, so the largest size tried below, 2^20 elements, asks for 16
// MiB.
struct Pair {
  std::uint64_t key;
  std::int64_t count;
};

TEST(PageArray, ComesZeroedAndHoldsWhatIsWritten) {
  for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    PageArray<Pair> a(n);
    ASSERT_EQ(a.size(), n);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](const Pair& p) { return p.key == 0 && p.count == 0; }));
    // Every element gets values made from its own index. With n = 1000 the last one must read back
    // as key 1000 and count -999.
    for (std::size_t i = 0; i < n; ++i) a[i] = Pair{i + 1, -static_cast<std::int64_t>(i)};
    EXPECT_EQ(a[n - 1].key, n);
    EXPECT_EQ(a[n - 1].count, -static_cast<std::int64_t>(n - 1));
  }
}

TEST(PageArray, MovesLeaveTheSourceEmpty) {
  PageArray<std::uint32_t> a(4096);
  a[4095] = 7;
  // Equal contents would also pass after a copy, so the address is kept to show that the same
  // memory changed hands.
  const std::uint32_t* held = a.begin();
  PageArray<std::uint32_t> b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.begin(), held);
  EXPECT_EQ(b[4095], 7u);
  // The target already holds 16 elements, so the assignment has to replace a live array.
  PageArray<std::uint32_t> c(16);
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 4096u);
  EXPECT_EQ(c[4095], 7u);
  c = {};
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(PageArray<std::uint32_t>(0).empty());
}

}  // namespace
}  // namespace talvo::platform
