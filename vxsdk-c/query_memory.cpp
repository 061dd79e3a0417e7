// The calling thread's result buffer and reply arena (see query_memory.h).
//
// Ownership in one place: a thread owns its CThreadQueryMemory (reached
// through t_memory) from its first query until it has ended; the registry
// knows it all along, and takes it once the thread has ended: a query that
// began after that gives it back, to the free list (trimmed, for the next new
// thread) or to the system (unmapped).
//
// A thread has ended once the system says so, after the last of its
// destructors, thread_local and thread-specific alike, has run (COwnerMark):
// a thread-specific destructor of the host that runs after the library's own
// still reads the thread's last result, or queries again, in whichever round
// of the thread's exit.
#include "query_memory.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "log.h"
#include "vxcsdk.h"

namespace {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up_to_page(std::size_t n) {
    const std::size_t page = page_size();
    return (n + page - 1) / page * page;
}

// Memory that a query needs and cannot have. Built in a fixed buffer: memory
// has run out.
void log_out_of_memory(std::size_t size) {
    log_errorf("query memory: out of memory, %zu bytes for a query could not be had", size);
}

// Anonymous memory straight from the system, so that giving it back (unmap)
// really lowers the resident size; the C heap may keep freed memory. Pages
// are made resident by the first write to them. Null when memory ran out.
char* map_pages(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// The mapping [p, p + size) grown to new_size, moved if need be, its pages
// kept; null when memory ran out (the old mapping stays).
char* remap_pages(char* p, std::size_t size, std::size_t new_size) {
    void* moved = mremap(p, size, new_size, MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : static_cast<char*>(moved);
}

void unmap_pages(void* p, std::size_t size) {
    if (p != nullptr && size != 0) munmap(p, size);
}

}  // namespace

// ---- How much of a block to keep -------------------------------------------------

std::size_t CPageKeeper::kept_for(std::size_t extent) const {
    const std::size_t after_large =
        std::min(std::max(large_high_water_[0], large_high_water_[1]), kKeptAfterLarge);
    const std::size_t wanted = std::max(
        {extent, small_high_water_[0], small_high_water_[1], after_large, kAlwaysKept});
    return round_up_to_page(wanted);
}

std::size_t CPageKeeper::note_use(std::size_t capacity, std::size_t extent) {
    extent = std::min(extent, capacity);
    largest_ = std::max(largest_, extent);
    const bool small = extent <= kSmallUse;
    std::size_t* high_water = small ? small_high_water_ : large_high_water_;
    high_water[0] = std::max(high_water[0], extent);
    if (++uses_in_window_ == kWindow) {
        small_high_water_[1] = small_high_water_[0];
        small_high_water_[0] = 0;
        large_high_water_[1] = large_high_water_[0];
        large_high_water_[0] = 0;
        uses_in_window_ = 0;
    }
    // Only a small use gives pages back: large uses of different sizes in
    // turn keep theirs instead of faulting them in again each time.
    if (!small) return capacity;
    const std::size_t keep = std::min(kept_for(extent), capacity);
    if (largest_ < keep + kReleaseSlack) return capacity;
    largest_ = keep;
    return keep;
}

// ---- One growing block -----------------------------------------------------------

namespace {

// Blocks from this size on ask for transparent huge pages.
constexpr std::size_t kHugePagesFrom = 4u << 20;

// A block of anonymous memory that grows to the largest use it has to hold
// and gives back its end when the keeper says so. Shrinking keeps the start
// where it is; growing may move it, and keeps the pages it had, so that what
// was kept after a large use serves the next one.
class CQueryBlock {
public:
    CQueryBlock() = default;
    ~CQueryBlock() { unmap_pages(base_, capacity_); }
    CQueryBlock(const CQueryBlock&) = delete;
    CQueryBlock& operator=(const CQueryBlock&) = delete;

    char* base() const { return base_; }
    std::size_t capacity() const { return capacity_; }
    // Bytes that may be resident.
    std::size_t touched() const { return std::min(keeper_.touched(), capacity_); }

    // At least size bytes at base(); false when memory ran out (the block
    // stays as it was). The caller says whether that is worth an ERROR line.
    bool make_room(std::size_t size) noexcept {
        if (base_ != nullptr && size <= capacity_) return true;
        std::size_t grown = std::max(kFirstQueryBlock, capacity_);
        while (grown < size) grown *= 2;
        grown = round_up_to_page(grown);
        char* fresh = base_ == nullptr ? map_pages(grown) : remap_pages(base_, capacity_, grown);
        if (fresh == nullptr) return false;
        if (grown >= kHugePagesFrom) madvise(fresh, grown, MADV_HUGEPAGE);  // a hint only
        base_ = fresh;
        capacity_ = grown;
        keeper_.reset(grown);  // the use it grew for touches it
        return true;
    }

    // make_room for a use that needs the room: memory that cannot be had is
    // logged as an ERROR line.
    bool make_needed_room(std::size_t size) {
        if (make_room(size)) return true;
        log_out_of_memory(size);
        return false;
    }

    // Notes a use of the first extent bytes and gives back what is not kept.
    void note_use(std::size_t extent) noexcept {
        if (base_ == nullptr) return;
        shrink_to(keeper_.note_use(capacity_, extent));
    }

    // Gives back everything beyond the first block's size.
    void trim() noexcept {
        shrink_to(std::min(capacity_, kFirstQueryBlock));
        keeper_.reset(touched());
    }

private:
    void shrink_to(std::size_t keep) noexcept {
        if (keep >= capacity_) return;
        unmap_pages(base_ + keep, capacity_ - keep);
        capacity_ = keep;
    }

    char* base_ = nullptr;
    std::size_t capacity_ = 0;
    CPageKeeper keeper_;
};

// Blocks beyond the kept one come from the system too, so that they really
// leave the process when the arena is reset. A reply that needs a block it
// cannot have fails its query.
void* allocate_arena_block(std::size_t size) {
    void* block = map_pages(size);
    if (block != nullptr) return block;
    log_out_of_memory(size);
    throw std::bad_alloc();
}

void free_arena_block(void* block, std::size_t size) { unmap_pages(block, size); }

// Sizes of the blocks a reply gets beyond the kept one: few and large.
constexpr std::size_t kOverflowStartBlock = 1u << 20;
constexpr std::size_t kOverflowMaxBlock = 16u << 20;

}  // namespace

// ---- Reply arenas ------------------------------------------------------------------

// A thread's reply arena: a protobuf arena on the thread's kept block, made
// again whenever the block changes size.
class CThreadArena {
public:
    CThreadArena() = default;
    ~CThreadArena() { arena_.reset(); }  // before the block it lives in
    CThreadArena(const CThreadArena&) = delete;
    CThreadArena& operator=(const CThreadArena&) = delete;

    // The arena for one scope, or null while another scope holds it or when
    // memory ran out.
    google::protobuf::Arena* open() {
        if (busy_) return nullptr;
        if (!arena_ && !make_arena()) return nullptr;
        busy_ = true;
        return arena_.get();
    }

    // Frees what the scope made. A reply that needed more than the kept block
    // makes it grow to hold such a reply whole next time, and the growth is
    // noted as a use of that size, as a result's is: after a large reply the
    // block's pages go back once small ones follow, but for what is kept for
    // a while (CPageKeeper). The growth is optional: when memory for it
    // cannot be had, the block stays as it is, the reply was handled all the
    // same, and nothing is logged. Runs in a destructor: throws nothing.
    void close() noexcept {
        const std::size_t used = static_cast<std::size_t>(arena_->SpaceUsed());
        const std::size_t allocated = static_cast<std::size_t>(arena_->SpaceAllocated());
        arena_->Reset();
        busy_ = false;
        const std::size_t capacity = block_.capacity();
        if (allocated > capacity) {
            arena_.reset();
            const std::size_t wanted = allocated + allocated / 8;
            if (block_.make_room(wanted)) block_.note_use(wanted);
        } else {
            block_.note_use(used);
            if (block_.capacity() != capacity) arena_.reset();
        }
    }

    // Gives back everything beyond the first block's size.
    void trim() noexcept {
        if (busy_) return;
        arena_.reset();
        block_.trim();
    }

    CReplyArenaState state() const {
        CReplyArenaState s;
        s.block = block_.base();
        s.block_size = block_.capacity();
        s.space_allocated = arena_ ? static_cast<std::size_t>(arena_->SpaceAllocated()) : 0;
        s.touched = block_.touched();
        return s;
    }

private:
    bool make_arena() {
        if (!block_.make_needed_room(kFirstQueryBlock)) return false;
        google::protobuf::ArenaOptions options;
        options.start_block_size = kOverflowStartBlock;
        options.max_block_size = kOverflowMaxBlock;
        options.block_alloc = &allocate_arena_block;
        options.block_dealloc = &free_arena_block;
        options.initial_block = block_.base();
        options.initial_block_size = block_.capacity();
        arena_ = std::make_unique<google::protobuf::Arena>(options);
        return true;
    }

    CQueryBlock block_;
    std::unique_ptr<google::protobuf::Arena> arena_;  // null until opened, and after the block changed
    bool busy_ = false;
};

// ---- Each thread's query memory ----------------------------------------------------

// ThreadSanitizer's annotations, weak: they are there only when the process
// runs under ThreadSanitizer, whether or not this library was built with it.
extern "C" void __tsan_acquire(void* address) __attribute__((weak));
extern "C" void __tsan_release(void* address) __attribute__((weak));

namespace {

bool under_thread_sanitizer() { return __tsan_release != nullptr && __tsan_acquire != nullptr; }

// Tells when the thread that owns a CThreadQueryMemory has ended: a robust
// mutex that the thread locks when it takes the memory and never unlocks.
// The system marks it as the thread ends, once no code of the thread runs any
// more, after every destructor of the thread (its thread_local objects' and
// its thread-specific values', in whatever order they run). A thread that
// ends while its memory waits for that mark is a thread of a forked child's
// parent: it never comes, and the memory stays.
//
// ThreadSanitizer does not see that mark as ordering anything, so the owner
// tells it what it did so far (show_uses) and whoever sees the owner ended
// takes that over.
class COwnerMark {
public:
    COwnerMark() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        made_ = pthread_mutex_init(&mutex_, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    ~COwnerMark() {
        if (made_) pthread_mutex_destroy(&mutex_);
    }
    COwnerMark(const COwnerMark&) = delete;
    COwnerMark& operator=(const COwnerMark&) = delete;

    // The calling thread becomes the owner; false when it cannot.
    bool claim() { return made_ && pthread_mutex_lock(&mutex_) == 0; }
    // The owner gives the mark up without ending.
    void give_up() { pthread_mutex_unlock(&mutex_); }
    // True once the owner has ended; the mark is then free for a new owner.
    bool owner_ended() {
        const int rc = pthread_mutex_trylock(&mutex_);
        if (rc == EOWNERDEAD) pthread_mutex_consistent(&mutex_);
        if (rc != 0 && rc != EOWNERDEAD) return false;
        pthread_mutex_unlock(&mutex_);
        if (under_thread_sanitizer()) __tsan_acquire(this);
        return true;
    }
    // The owner, while it ends: what it did with the memory so far comes
    // before whatever follows owner_ended(), for ThreadSanitizer too.
    void show_uses() {
        if (under_thread_sanitizer()) __tsan_release(this);
    }

private:
    pthread_mutex_t mutex_;
    bool made_ = false;
};

// What one thread queries with. Used by one thread at a time: its owner until
// that thread has ended (its destructors included), then the registry.
struct CThreadQueryMemory {
    CQueryBlock result;
    CThreadArena arena;
    COwnerMark owner;
    // Links in the one list of the registry that holds it (guarded by the
    // registry's lock).
    CThreadQueryMemory* prev = nullptr;
    CThreadQueryMemory* next = nullptr;

    void trim() {
        result.trim();
        arena.trim();
    }
};

// A list of query memory linked through the memory itself; each memory is in
// at most one list.
class CMemoryList {
public:
    std::size_t size() const { return size_; }
    CThreadQueryMemory* front() const { return head_; }

    void push(CThreadQueryMemory* memory) {
        memory->prev = nullptr;
        memory->next = head_;
        if (head_ != nullptr) head_->prev = memory;
        head_ = memory;
        ++size_;
    }

    void remove(CThreadQueryMemory* memory) {
        if (memory->prev != nullptr) {
            memory->prev->next = memory->next;
        } else {
            head_ = memory->next;
        }
        if (memory->next != nullptr) memory->next->prev = memory->prev;
        memory->prev = memory->next = nullptr;
        --size_;
    }

    // Null when empty.
    CThreadQueryMemory* pop() {
        CThreadQueryMemory* memory = head_;
        if (memory != nullptr) remove(memory);
        return memory;
    }

    // Moves the memory whose owner has ended to `to`.
    void move_ended(CMemoryList& to) {
        CThreadQueryMemory* memory = head_;
        while (memory != nullptr) {
            CThreadQueryMemory* next = memory->next;
            if (memory->owner.owner_ended()) {
                remove(memory);
                to.push(memory);
            }
            memory = next;
        }
    }

private:
    CThreadQueryMemory* head_ = nullptr;
    std::size_t size_ = 0;
};

// The record of every thread's query memory, the owner of the memory that no
// thread holds, and the one rule of when an ended thread's memory goes: a
// query that begins after the thread ended gives it back; nothing else does.
// The query looks, as it begins, at which owners have ended by then.
//
// Each memory is in one of three lists:
// - taken: held by a thread whose exit has not handed it over (yet);
// - ending: handed over by the exit of its thread (end_thread_memory), the
//   thread ending or ended; a query that begins gives back those ended;
// - free: given back, trimmed, for the next thread that queries.
// A thread whose first query comes late in its exit may never hand its
// memory over: the system runs thread-specific destructors for a few rounds
// only, and a value set in the last round is dropped without its destructor.
// Such memory stays among the taken, so a query that begins looks for ended
// owners there too, once as many threads have taken memory since the last
// look as were among the taken after it (kTakesBetweenSweeps at least): the
// looks cost in proportion to the memory threads take, and what waits there
// stays in proportion to the threads that hold memory.
class CQueryMemoryRegistry {
public:
    void begin_query() {
        if (ended_waiting_.load() || sweep_due_.load()) release_memory_of_ended_threads();
    }

    // Around fork() (fork_state.h).
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

    // A thread took `memory` (claimed its owner mark).
    void taken(CThreadQueryMemory* memory) {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.push(memory);
        if (++takes_since_sweep_ >= std::max(kTakesBetweenSweeps, taken_after_sweep_)) sweep_due_.store(true);
    }

    // The exit of the thread that took `memory` hands it over: its
    // thread-specific destructors run.
    void thread_ending(CThreadQueryMemory* memory) {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.remove(memory);
        ending_.push(memory);
        ended_waiting_.store(true);
    }

    // Memory given back earlier, for a thread that queries for the first
    // time; null when there is none.
    CThreadQueryMemory* take_free() {
        std::lock_guard<std::mutex> lock(mutex_);
        return free_.pop();
    }

    std::size_t held_by_ended_threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t total = 0;
        for (CThreadQueryMemory* m = ending_.front(); m != nullptr; m = m->next) {
            // A thread still ending may query again: only ended ones are read.
            if (m->owner.owner_ended()) total += m->result.touched();
        }
        return total;
    }

    std::size_t memory_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_.size() + ending_.size() + free_.size();
    }

private:
    // Memories that the free list keeps for new threads (trimmed).
    static constexpr std::size_t kMaxFree = 16;
    // Takes of memory between two looks through the taken, at least.
    static constexpr std::size_t kTakesBetweenSweeps = 16;

    // Gives back the memory of the threads that have ended by now, as a
    // query begins (their results are no longer promised).
    void release_memory_of_ended_threads() {
        CMemoryList released = take_ended();
        while (CThreadQueryMemory* memory = released.pop()) {
            memory->trim();
            if (!keep_free(memory)) delete memory;
        }
    }

    CMemoryList take_ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        CMemoryList ended;
        ending_.move_ended(ended);
        ended_waiting_.store(ending_.size() != 0);
        if (sweep_due_.load()) {
            taken_.move_ended(ended);
            taken_after_sweep_ = taken_.size();
            takes_since_sweep_ = 0;
            sweep_due_.store(false);
        }
        return ended;
    }

    bool keep_free(CThreadQueryMemory* memory) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.size() >= kMaxFree) return false;
        free_.push(memory);
        return true;
    }

    std::atomic<bool> ended_waiting_{false};  // ending_ is not empty
    std::atomic<bool> sweep_due_{false};      // taken_ is to be looked through
    // Guards the lists and the counts; a leaf lock (nothing else is taken
    // while it is held; an owner mark is only ever tried under it, never
    // waited for).
    std::mutex mutex_;
    CMemoryList taken_;
    CMemoryList ending_;
    CMemoryList free_;
    std::size_t takes_since_sweep_ = 0;
    std::size_t taken_after_sweep_ = 0;
};

// Never destroyed (the rule for process-wide objects, vxcsdk.h): threads that
// end while the process exits still hand their memory over, and queries still
// under way then still begin. Made by the first query, as a plain pointer, so
// that the first query registers no exit work (fork_state.h).
CQueryMemoryRegistry& registry() {
    static CQueryMemoryRegistry* const registry = new CQueryMemoryRegistry;
    return *registry;
}

// The calling thread's query memory, from its first query until the thread
// has ended. A plain pointer stays readable through the whole exit of the
// thread, so a query made there (from a thread_local object's destructor or a
// thread-specific value's) finds the thread's memory, handed over already or
// not: the registry gives it back only once the thread has ended.
thread_local CThreadQueryMemory* t_memory = nullptr;
// How often end_thread_memory has run for the calling thread.
thread_local int t_end_runs = 0;

// Under ThreadSanitizer, end_thread_memory runs in this many rounds of the
// thread's thread-specific destructors: the first two for a thread that
// queried before its exit. ThreadSanitizer ends its record of a thread early
// in the system's last round, and anything that it watches (an annotation, a
// lock, an allocation) run after that finds the record gone; only a thread
// whose first query came in a destructor of a later round still runs there.
constexpr int kEndRunsUnderThreadSanitizer = 2;

const pthread_key_t* thread_end_key();

// Runs when a thread that has query memory ends, after its thread_local
// objects are gone, and hands its memory to the registry, which gives it back
// only once the thread has ended (COwnerMark). Under ThreadSanitizer it sets
// itself again once, so that it runs in the next round too and shows
// ThreadSanitizer what the thread did with its memory by then: the host's
// destructors that ran after it in the round before included.
void end_thread_memory(void* value) {
    auto* memory = static_cast<CThreadQueryMemory*>(value);
    if (++t_end_runs == 1) registry().thread_ending(memory);
    if (!under_thread_sanitizer()) return;
    memory->owner.show_uses();
    const pthread_key_t* key = thread_end_key();
    if (key != nullptr && t_end_runs < kEndRunsUnderThreadSanitizer) pthread_setspecific(*key, memory);
}

// The thread-specific key whose destructor hands a thread's memory over;
// nullptr when no key could be made (the memory of ended threads is then
// found among the taken).
const pthread_key_t* thread_end_key() {
    static pthread_key_t key;
    static const bool made = pthread_key_create(&key, &end_thread_memory) == 0;
    return made ? &key : nullptr;
}

// The calling thread's query memory, taken at its first query; null when
// memory ran out.
CThreadQueryMemory* this_thread_memory() {
    if (t_memory != nullptr) return t_memory;
    CThreadQueryMemory* memory = registry().take_free();
    if (memory == nullptr) memory = new (std::nothrow) CThreadQueryMemory;
    if (memory == nullptr) {
        log_error("query memory: out of memory for a thread's query memory");  // no line to build
        return nullptr;
    }
    const pthread_key_t* key = thread_end_key();
    if (!memory->owner.claim()) {
        delete memory;
        return nullptr;
    }
    if (key != nullptr && pthread_setspecific(*key, memory) != 0) {
        memory->owner.give_up();
        delete memory;
        return nullptr;
    }
    registry().taken(memory);
    t_memory = memory;
    return t_memory;
}

}  // namespace

void begin_query() { registry().begin_query(); }

void query_memory_lock_for_fork() { registry().lock_for_fork(); }

void query_memory_unlock_after_fork() { registry().unlock_after_fork(); }

char* get_returnbuf() {
    CThreadQueryMemory* memory = this_thread_memory();
    if (memory == nullptr || !memory->result.make_needed_room(0)) return nullptr;
    return memory->result.base();
}

char* reserve_result_space(std::size_t size) {
    CThreadQueryMemory* memory = this_thread_memory();
    if (memory == nullptr || !memory->result.make_needed_room(size)) return nullptr;
    memory->result.note_use(size);
    return memory->result.base();
}

std::size_t result_memory_touched() {
    CThreadQueryMemory* memory = this_thread_memory();
    return memory == nullptr ? 0 : memory->result.touched();
}

std::size_t result_buffer_capacity() {
    CThreadQueryMemory* memory = this_thread_memory();
    return memory == nullptr ? 0 : memory->result.capacity();
}

std::size_t result_memory_of_ended_threads() { return registry().held_by_ended_threads(); }

std::size_t thread_query_memory_count() { return registry().memory_count(); }

CReplyArenaScope::CReplyArenaScope() {
    CThreadQueryMemory* memory = this_thread_memory();
    arena_ = memory == nullptr ? nullptr : memory->arena.open();
    if (arena_ != nullptr) {
        owner_ = &memory->arena;
    } else {
        temporary_ = std::make_unique<google::protobuf::Arena>();
        arena_ = temporary_.get();
    }
}

CReplyArenaScope::~CReplyArenaScope() {
    if (owner_ != nullptr) owner_->close();  // throws nothing
}

CReplyArenaState reply_arena_state() {
    CThreadQueryMemory* memory = this_thread_memory();
    return memory == nullptr ? CReplyArenaState{} : memory->arena.state();
}
