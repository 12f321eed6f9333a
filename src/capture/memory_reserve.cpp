#include "capture/memory_reserve.h"

#include <cstdlib>
#include <new>

namespace stillo {
namespace {

// Far more than one exception object needs, and well below the size at which
// the C library would map it apart and unmap it on release: freed, it stays
// in the heap for the next small allocation.
constexpr std::size_t reserve_size = std::size_t{16} * 1024;

// Given back at exit, however the process ends; it holds no memory before
// hold_memory_reserve, so building it before main cannot fail.
struct Reserve {
  void* block = nullptr;
  Reserve() = default;
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;
  ~Reserve() { std::free(block); }
} reserve;

[[noreturn]] void give_back_reserve() {
  std::free(reserve.block);
  reserve.block = nullptr;
  throw std::bad_alloc();
}

}  // namespace

bool hold_memory_reserve() {
  reserve.block = std::malloc(reserve_size);
  if (reserve.block == nullptr) return false;
  std::set_new_handler(give_back_reserve);
  return true;
}

}  // namespace stillo
