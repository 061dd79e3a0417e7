// Replaces the global operator new and delete of a test program with two
// functions that the including file defines, so that the test can count what
// the C++ heap does:
//   void* counted_allocation(std::size_t size);  // malloc()-backed, null when exhausted
//   void counted_release(void* p);                // frees what counted_allocation returned
// Include it in exactly one source file of the program, after declaring both.
#pragma once

#include <cstddef>
#include <new>

void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
// GCC sees free() inside a replaced operator delete as a mismatch; here it
// pairs with the malloc() of counted_allocation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_release(p); }
#pragma GCC diagnostic pop
