// What a test may ask of a child of fork() made while other threads of the
// parent allocate memory.
//
// The address sanitizer's allocator of this toolchain takes no lock across
// fork(): a child forked while another thread held one of its locks (its
// size classes, the stack depot that records where each block was freed)
// blocks in its first allocation or free, whatever code it runs. The C
// library's allocator of a plain build is ready for fork. Tests whose
// children allocate or free skip those children in that build.
#pragma once

inline bool children_may_allocate() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
}

inline constexpr char kNoAllocationInChildren[] =
    "the address sanitizer's allocator may block a child of fork() made while other threads allocate";
