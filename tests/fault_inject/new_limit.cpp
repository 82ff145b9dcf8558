// Loaded into the service binary with LD_PRELOAD by tests that need a handler to
// run out of memory: operator new throws std::bad_alloc for any request of
// TOLVEK_NEW_LIMIT bytes or more, as it does under an address-space limit.
// Everything else is allocated with malloc and freed with free as usual.
#include <cstdlib>
#include <new>

namespace {

std::size_t new_limit() noexcept {
  static const std::size_t limit = [] {
    const char* text = std::getenv("TOLVEK_NEW_LIMIT");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{0};
  }();
  return limit;
}

void* allocate(std::size_t n) noexcept {
  const std::size_t limit = new_limit();
  if (limit != 0 && n >= limit) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void* allocate_or_throw(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
