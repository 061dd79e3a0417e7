// The calling thread's result buffer and reply arena (see query_memory.h).
#include "query_memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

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

// Anonymous memory straight from the system, so that giving it back (unmap,
// or madvise on a part) really lowers the resident size; the C heap may keep
// freed memory. Pages are made resident by the first write to them.
char* map_pages(std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void unmap_pages(void* p, std::size_t size) {
    if (p != nullptr) munmap(p, size);
}

}  // namespace

// ---- Giving pages back -----------------------------------------------------------

std::size_t CPageKeeper::kept_for(std::size_t extent) const {
    const std::size_t wanted =
        std::max({extent, small_high_water_[0], small_high_water_[1], kAlwaysKept});
    return round_up_to_page(wanted);
}

std::size_t CPageKeeper::note_use(char* base, std::size_t size, std::size_t extent) {
    extent = std::min(extent, size);
    largest_ = std::max(largest_, extent);
    if (extent <= kSmallUse) small_high_water_[0] = std::max(small_high_water_[0], extent);
    if (++uses_in_window_ == kWindow) {
        small_high_water_[1] = small_high_water_[0];
        small_high_water_[0] = 0;
        uses_in_window_ = 0;
    }
    // Only a small use gives pages back: large uses of different sizes in
    // turn keep theirs instead of faulting them in again each time.
    if (extent > kSmallUse) return size;
    const std::size_t keep = std::min(kept_for(extent), size);
    if (largest_ < keep + kReleaseSlack) return size;
    // Everything beyond keep: the part that the large use touched and any
    // bookkeeping the owner put at the end of the mapping.
    if (madvise(base + keep, size - keep, MADV_DONTNEED) != 0) return size;
    largest_ = extent;
    return keep;
}

// ---- Result memory -----------------------------------------------------------------

namespace {

// One thread's result memory: the regular buffer and, while the last result
// was larger than that, a buffer of the result's own size.
struct CResultSlot {
    char* buffer = nullptr;  // kReturnBufferSize bytes, mapped at first use
    CPageKeeper pages;
    char* large = nullptr;  // the last result when it was larger than buffer
    std::size_t large_size = 0;

    CResultSlot() = default;
    CResultSlot(const CResultSlot&) = delete;
    CResultSlot& operator=(const CResultSlot&) = delete;
    ~CResultSlot() {
        release_large();
        unmap_pages(buffer, kReturnBufferSize);
    }

    char* regular_buffer() {
        if (buffer == nullptr) buffer = map_pages(kReturnBufferSize);
        return buffer;
    }

    void release_large() {
        unmap_pages(large, large_size);
        large = nullptr;
        large_size = 0;
    }

    // A buffer of at least size bytes for a result that does not fit the
    // regular one; reused for the next such result unless far too large.
    char* large_space(std::size_t size) {
        const std::size_t mapped = round_up_to_page(size);
        if (large != nullptr && large_size >= mapped && large_size / 2 <= mapped) return large;
        release_large();
        large = map_pages(mapped);
        if (large != nullptr) large_size = mapped;
        return large;
    }

    char* reserve(std::size_t size) {
        if (size <= kReturnBufferSize) {
            release_large();
            char* space = regular_buffer();
            if (space != nullptr) pages.note_use(space, kReturnBufferSize, size);
            return space;
        }
        // The regular buffer's contents are gone too: its pages may go back.
        if (buffer != nullptr) pages.note_use(buffer, kReturnBufferSize, 0);
        return large_space(size);
    }

    // Bytes that may be resident.
    std::size_t held() const { return pages.touched() + large_size; }
};

}  // namespace

// ---- Reply arenas --------------------------------------------------------------------

namespace {

// Blocks beyond the kept one come from the system too, so that they really
// leave the process when the arena is reset.
void* allocate_arena_block(std::size_t size) {
    void* block = map_pages(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void free_arena_block(void* block, std::size_t size) { unmap_pages(block, size); }

// Sizes of the blocks a reply gets beyond the kept one: few and large.
constexpr std::size_t kOverflowStartBlock = 1u << 20;
constexpr std::size_t kOverflowMaxBlock = 16u << 20;

}  // namespace

class CThreadArena {
public:
    CThreadArena() {
        google::protobuf::ArenaOptions options;
        options.start_block_size = kOverflowStartBlock;
        options.max_block_size = kOverflowMaxBlock;
        options.block_alloc = &allocate_arena_block;
        options.block_dealloc = &free_arena_block;
        block_ = map_pages(kReplyArenaBlock);
        if (block_ != nullptr) {
            options.initial_block = block_;
            options.initial_block_size = kReplyArenaBlock;
        }
        try {
            arena_ = std::make_unique<google::protobuf::Arena>(options);
        } catch (...) {
            unmap_pages(block_, kReplyArenaBlock);
            throw;
        }
    }

    ~CThreadArena() {
        arena_.reset();  // before the block it lives in
        unmap_pages(block_, kReplyArenaBlock);
    }

    CThreadArena(const CThreadArena&) = delete;
    CThreadArena& operator=(const CThreadArena&) = delete;

    // The arena for one scope, or null while another scope holds it.
    google::protobuf::Arena* open() {
        if (busy_) return nullptr;
        busy_ = true;
        return arena_.get();
    }

    // Frees what the scope made: the blocks beyond the kept one go, the kept
    // one is reused, and its pages go back after a large reply once a small
    // one follows.
    void close() {
        const std::size_t used = static_cast<std::size_t>(arena_->SpaceUsed());
        arena_->Reset();
        if (block_ != nullptr) pages_.note_use(block_, kReplyArenaBlock, used);
        busy_ = false;
    }

    CReplyArenaState state() const {
        CReplyArenaState s;
        s.block = block_;
        s.block_size = block_ != nullptr ? kReplyArenaBlock : 0;
        s.space_allocated = static_cast<std::size_t>(arena_->SpaceAllocated());
        s.touched = pages_.touched();
        return s;
    }

private:
    char* block_ = nullptr;
    std::unique_ptr<google::protobuf::Arena> arena_;
    CPageKeeper pages_;
    bool busy_ = false;
};

// ---- Each thread's query memory ----------------------------------------------------

namespace {

// What one thread queries with: its result memory and its reply arena. Made
// at the thread's first query and used by that thread alone, never handed to
// another. When the thread ends, the arena goes at once, while the result
// memory waits among the ended threads' until the next query of any thread.
struct CThreadQueryMemory {
    CResultSlot result;
    std::unique_ptr<CThreadArena> arena;  // made at the first query that parses a reply
    CThreadQueryMemory* next_ended = nullptr;

    // The thread's arena, made now if needed; null when it cannot be made.
    CThreadArena* reply_arena() {
        if (!arena) {
            try {
                arena = std::make_unique<CThreadArena>();
            } catch (...) {
                return nullptr;
            }
        }
        return arena.get();
    }
};

// The result memory of threads that have ended, kept until the next query.
class CEndedThreads {
public:
    void add(CThreadQueryMemory* memory) {
        std::lock_guard<std::mutex> lock(mutex_);
        memory->next_ended = head_;
        head_ = memory;
        pending_.store(true, std::memory_order_release);
    }

    void release_all() {
        if (!pending_.load(std::memory_order_acquire)) return;
        CThreadQueryMemory* list = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(list, head_);
            pending_.store(false, std::memory_order_relaxed);
        }
        while (list != nullptr) {
            CThreadQueryMemory* next = list->next_ended;
            delete list;
            list = next;
        }
    }

    std::size_t held() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t total = 0;
        for (CThreadQueryMemory* m = head_; m != nullptr; m = m->next_ended) {
            total += m->result.held();
        }
        return total;
    }

private:
    std::mutex mutex_;
    CThreadQueryMemory* head_ = nullptr;
    std::atomic<bool> pending_{false};
};

// Never destroyed: threads that end while the process exits still add to it.
CEndedThreads& ended_threads() {
    static CEndedThreads* const ended = new CEndedThreads;
    return *ended;
}

// The calling thread's query memory. A plain pointer stays readable through
// the whole exit of the thread, so a query made there (from a thread_local
// object's destructor or a thread-specific value's) finds the thread's memory
// or, once the thread has given it up, makes new memory of its own.
thread_local CThreadQueryMemory* t_memory = nullptr;

// Runs when a thread that has query memory ends, after its thread_local
// objects are gone, and hands its memory over.
void end_thread_memory(void* value) {
    auto* memory = static_cast<CThreadQueryMemory*>(value);
    if (t_memory == memory) t_memory = nullptr;
    memory->arena.reset();
    try {
        ended_threads().add(memory);
    } catch (...) {
        // The list cannot be locked: the memory stays with nobody, unused.
    }
}

// The thread-specific key whose destructor hands a thread's memory over;
// nullptr when no key could be made (memory of ended threads then stays).
const pthread_key_t* thread_end_key() {
    static pthread_key_t key;
    static const bool made = pthread_key_create(&key, &end_thread_memory) == 0;
    return made ? &key : nullptr;
}

// The calling thread's query memory, made at its first query; null when
// memory is exhausted. A thread that queries again after it gave its memory
// up at its end gets new memory, handed over by a later round of the thread's
// exit (the system runs a few).
CThreadQueryMemory* this_thread_memory() {
    if (t_memory != nullptr) return t_memory;
    try {
        auto memory = std::make_unique<CThreadQueryMemory>();
        const pthread_key_t* key = thread_end_key();
        if (key != nullptr && pthread_setspecific(*key, memory.get()) != 0) return nullptr;
        t_memory = memory.release();
    } catch (...) {
        return nullptr;
    }
    return t_memory;
}

}  // namespace

void release_results_of_ended_threads() {
    try {
        ended_threads().release_all();
    } catch (...) {
        // The list cannot be locked now: the next query tries again.
    }
}

char* get_returnbuf() {
    CThreadQueryMemory* memory = this_thread_memory();
    return memory == nullptr ? nullptr : memory->result.regular_buffer();
}

char* reserve_result_space(std::size_t size) {
    release_results_of_ended_threads();
    CThreadQueryMemory* memory = this_thread_memory();
    return memory == nullptr ? nullptr : memory->result.reserve(size);
}

std::size_t result_memory_touched() {
    CThreadQueryMemory* memory = this_thread_memory();
    return memory == nullptr ? 0 : memory->result.held();
}

std::size_t result_memory_of_ended_threads() { return ended_threads().held(); }

CReplyArenaScope::CReplyArenaScope() {
    release_results_of_ended_threads();
    CThreadQueryMemory* memory = this_thread_memory();
    CThreadArena* thread_arena = memory == nullptr ? nullptr : memory->reply_arena();
    arena_ = thread_arena == nullptr ? nullptr : thread_arena->open();
    if (arena_ != nullptr) {
        owner_ = thread_arena;
    } else {
        temporary_ = std::make_unique<google::protobuf::Arena>();
        arena_ = temporary_.get();
    }
}

CReplyArenaScope::~CReplyArenaScope() {
    if (owner_ != nullptr) owner_->close();
}

CReplyArenaState reply_arena_state() {
    CThreadQueryMemory* memory = this_thread_memory();
    CThreadArena* thread_arena = memory == nullptr ? nullptr : memory->reply_arena();
    return thread_arena == nullptr ? CReplyArenaState{} : thread_arena->state();
}
