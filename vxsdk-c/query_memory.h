// Memory of the queries: the result buffer that hands results to the caller
// and the arena that replies are parsed into.
//
// Both belong to the calling thread alone, so that two threads that query at
// the same time (which the flat interface does not promise to support) still
// each get their own results, and no thread ever writes into memory that
// another live thread uses. A result stays valid until the calling thread's
// next query; the result of a thread that has ended stays valid until the
// next query of any thread, which gives its memory back. Both keep their
// memory between calls, so that a query allocates nothing and faults no page
// in that the one before it had already touched; and both give back what one
// large query touched once the queries after it are small again.
#pragma once

#include <google/protobuf/arena.h>

#include <cstddef>
#include <memory>

// Decides when to give back the pages of a fixed mapping: after a small use
// that follows a much larger one, everything beyond what this use and recent
// small uses need goes back to the system. Large uses keep their pages.
class CPageKeeper {
public:
    // Uses up to this size count as small; the largest recent one is kept.
    static constexpr std::size_t kSmallUse = 2u << 20;
    // Kept whatever the uses (covers any bookkeeping at the start).
    static constexpr std::size_t kAlwaysKept = 64u << 10;
    // Less than this beyond what is kept is not worth a release.
    static constexpr std::size_t kReleaseSlack = 1u << 20;
    // Uses per window of the small high-water mark; the mark forgets a small
    // use after one to two windows.
    static constexpr unsigned kWindow = 64;

    // Notes a use of the first `extent` bytes of the mapping [base, base +
    // size) and gives back the pages beyond what is kept when worth it. The
    // bytes from the returned offset on are no longer resident (their
    // contents are lost); base itself stays mapped.
    std::size_t note_use(char* base, std::size_t size, std::size_t extent);

    // Offset up to which pages may be resident.
    std::size_t touched() const { return largest_; }

private:
    std::size_t kept_for(std::size_t extent) const;

    std::size_t largest_ = 0;                   // largest extent since the last release
    std::size_t small_high_water_[2] = {0, 0};  // this window and the one before
    unsigned uses_in_window_ = 0;
};

// Room for a result of size bytes: the start of the calling thread's result
// buffer (kReturnBufferSize bytes, see get_returnbuf), or, for a result
// larger than the buffer, a buffer of the result's own size that is given
// back at the thread's next result that fits. The previous result of the
// thread is gone from then on, and so are the results of threads that have
// ended. Null when memory is exhausted.
char* reserve_result_space(std::size_t size);

// Gives back the result memory of the threads that have ended: every query
// calls it when it starts (CReplyArenaScope does), so that their results stay
// valid until the next query of any thread and no longer.
void release_results_of_ended_threads();

// Bytes of the calling thread's result memory that may be resident (for
// tests and benchmarks).
std::size_t result_memory_touched();
// The same for the result memory still held for threads that have ended.
std::size_t result_memory_of_ended_threads();

// The calling thread's reply arena for the duration of one query: messages
// made on arena() live until the scope ends, then the arena is reset. Opening
// the scope starts a query (release_results_of_ended_threads). The
// first block of the thread's arena (kReplyArenaBlock bytes) is kept between
// calls; what a reply needs beyond it is allocated for the call and freed at
// the end of the scope. A scope opened while another of the same thread is
// open gets a temporary arena of its own.
class CReplyArenaScope {
public:
    CReplyArenaScope();
    ~CReplyArenaScope();
    CReplyArenaScope(const CReplyArenaScope&) = delete;
    CReplyArenaScope& operator=(const CReplyArenaScope&) = delete;

    google::protobuf::Arena* arena() { return arena_; }

    template <class Message>
    Message* make() {
        return google::protobuf::Arena::CreateMessage<Message>(arena_);
    }

private:
    class CThreadArena* owner_ = nullptr;  // null with a temporary arena
    std::unique_ptr<google::protobuf::Arena> temporary_;
    google::protobuf::Arena* arena_ = nullptr;
};

// Size of the first block of every thread's reply arena.
constexpr std::size_t kReplyArenaBlock = 20971520;

// What the calling thread's reply arena holds now (for tests): the kept
// block, the space allocated in all and the bytes of the block that may be
// resident.
struct CReplyArenaState {
    const char* block = nullptr;
    std::size_t block_size = 0;
    std::size_t space_allocated = 0;
    std::size_t touched = 0;
};
CReplyArenaState reply_arena_state();
