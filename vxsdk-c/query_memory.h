// Memory of the queries: the result buffer that hands results to the caller
// and the arena that byte-message and fundamental replies are parsed into
// (the record history functions convert their replies from the wire form).
// Only the querying thread itself allocates in its arena: replies arrive as
// bytes and that thread parses them (unary_call.h), so the arena's kept block
// is sized by the replies of this thread's queries alone.
//
// Who owns it and when it goes:
// - Each querying thread owns one CThreadQueryMemory (its result buffer and
//   its reply arena), used by that thread alone and never by another live
//   thread.
// - A result stays valid until the calling thread's next query. Once the
//   thread has ended, its result stays valid until a query that begins after
//   the thread ended: such a query may give that thread's memory back, and
//   nothing else does. A thread has ended once the last of its destructors
//   (thread_local and thread-specific, the host's too) has returned; a query
//   made in any of them, in any round of the thread's exit, uses the
//   thread's memory and is given back with it. One function decides this,
//   begin_query(), which every query calls first.
// - When the process runs under ThreadSanitizer, it is shown that the
//   hand-over orders an ended thread's uses of its memory before the next
//   owner's: the uses before its exit and in the first round of its
//   thread-specific destructors, not those in later rounds (made by a
//   destructor that set its value again).
// - Memory given back goes to a small free list, trimmed, for the next new
//   thread that queries; what the list cannot take is unmapped.
// - A thread must not be cancelled inside a query.
//
// Sizes: a thread's blocks start small and grow with the results and replies
// it has, so that it reserves memory in proportion to what its results need.
// After a large use, the pages beyond what small uses need go back to the
// system once uses are small again, but for a part kept for a while
// (CPageKeeper). Blocks of several MiB ask for transparent huge pages, which a
// large use faults in faster. Memory that cannot be had is logged as an ERROR
// line saying that memory ran out.
#pragma once

#include <google/protobuf/arena.h>

#include <cstddef>
#include <memory>

// Decides how much of a block to keep after each use. Large uses keep their
// pages. A small use that follows a much larger one gives back everything
// beyond what this use and recent small uses need, except that for a while
// after a large use (one to two windows of uses) up to kKeptAfterLarge bytes
// of it stay: a large use that comes back soon after faults in less, while
// the resident size drops back close to where it was.
class CPageKeeper {
public:
    // Uses up to this size count as small; the largest recent one is kept.
    static constexpr std::size_t kSmallUse = 2u << 20;
    // Kept for a while after a large use.
    static constexpr std::size_t kKeptAfterLarge = 4u << 20;
    // Kept whatever the uses.
    static constexpr std::size_t kAlwaysKept = 64u << 10;
    // Less than this beyond what is kept is not worth a release.
    static constexpr std::size_t kReleaseSlack = 1u << 20;
    // Uses per window; the keeper forgets a use after one to two windows.
    static constexpr unsigned kWindow = 64;

    // Notes a use of the first `extent` bytes of a block of `capacity` bytes
    // and returns how many bytes of it to keep (page-rounded; capacity: all).
    std::size_t note_use(std::size_t capacity, std::size_t extent);

    // Offset up to which pages may be resident.
    std::size_t touched() const { return largest_; }
    // Forgets every use: pages up to `touched` may be resident now.
    void reset(std::size_t touched) {
        *this = CPageKeeper();
        largest_ = touched;
    }

private:
    std::size_t kept_for(std::size_t extent) const;

    std::size_t largest_ = 0;                   // largest extent since the last release
    std::size_t small_high_water_[2] = {0, 0};  // this window and the one before
    std::size_t large_high_water_[2] = {0, 0};  // the same for large uses
    unsigned uses_in_window_ = 0;
};

// Starts a query of the calling thread: the one place where the memory of
// threads that ended before this query began is given back. Every query calls
// it first (run_query in vxcsdk_query.h does).
void begin_query();
// Around fork(): the registry's lock (fork_state.h).
void query_memory_lock_for_fork();
void query_memory_unlock_after_fork();

// Room for a result of size bytes at the start of the calling thread's result
// buffer, which grows to fit it. The thread's previous result is gone from
// then on. Null when memory ran out (logged).
char* reserve_result_space(std::size_t size);

// Bytes of the calling thread's result memory that may be resident (for
// tests and benchmarks).
std::size_t result_memory_touched();
// Bytes mapped for the calling thread's result buffer.
std::size_t result_buffer_capacity();
// Bytes of result memory still held for threads that have ended.
std::size_t result_memory_of_ended_threads();
// The threads' query memories that exist: held by threads (ended ones
// among them, until a query gives theirs back) or kept free (for tests).
std::size_t thread_query_memory_count();

// The calling thread's reply arena for the duration of one query attempt:
// messages made on arena() live until the scope ends, then the arena is
// reset. The arena's first block is kept between calls and grows to what the
// replies need; what a reply needs beyond it is allocated for the call and
// freed at the end of the scope. A scope opened while another of the same
// thread is open gets a temporary arena of its own.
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

// Size of the first block of a new thread's reply arena and result buffer.
constexpr std::size_t kFirstQueryBlock = 64u << 10;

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
