/*
 * Maps private anonymous pages, which the kernel fills with zeros, and unmaps them; the caller
 * must keep the byte count for the unmapping.
 */
#include "platform/page_array.hpp"

#include <sys/mman.h>

#include <new>

namespace talvo::platform {

void* map_zeroed(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmap(void* p, std::size_t bytes) noexcept {
  if (p) ::munmap(p, bytes);
}

}  // namespace talvo::platform
