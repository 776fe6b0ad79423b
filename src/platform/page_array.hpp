// Arrays taken straight from the system, for large tables of one piece of work.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace talvo::platform {

// `bytes` of zero-filled memory mapped for the caller alone; throws std::bad_alloc.
void* map_zeroed(std::size_t bytes);
// Hands back memory of map_zeroed (nothing for null).
void unmap(void* p, std::size_t bytes) noexcept;

// A zero-filled array of plain values that takes its pages from the system and hands them
// back whole when it goes. A large table that lives for one pull does not stay resident
// in the heap after it, as freed heap memory does.
template <class T>
class PageArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  PageArray() = default;
  explicit PageArray(std::size_t n) : p_(n ? static_cast<T*>(map_zeroed(n * sizeof(T))) : nullptr), n_(n) {}
  ~PageArray() { unmap(p_, n_ * sizeof(T)); }
  PageArray(PageArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  PageArray& operator=(PageArray&& o) noexcept {
    if (this != &o) {
      unmap(p_, n_ * sizeof(T));
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace talvo::platform
