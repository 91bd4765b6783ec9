// Preloaded into the program (LD_PRELOAD) by the tests of running out of
// memory: operator new throws std::bad_alloc for any request larger than
// PELLORIN_FAIL_NEW_ABOVE bytes, as a system without that much left
// would; smaller requests, and every request without the variable, go
// through to malloc.
#include <cstdlib>
#include <new>

namespace {

size_t failAbove() {
  static const size_t limit = [] {
    const char* text = getenv("PELLORIN_FAIL_NEW_ABOVE");
    return text != nullptr ? static_cast<size_t>(strtoull(text, nullptr, 10)) : size_t{0};
  }();
  return limit;
}

}  // namespace

void* operator new(size_t n) {
  const size_t limit = failAbove();
  if (limit != 0 && n > limit) throw std::bad_alloc();
  void* p = malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
