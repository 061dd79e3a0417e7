// The calling thread's result buffer and reply arena (see query_memory.h).
#include "query_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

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

// ---- Result buffers ----------------------------------------------------------------

namespace {

// One thread's result memory. A slot outlives its thread: a result stays
// valid until the next query, also when the thread that made it has ended,
// so the slot goes back to a pool and the next thread to query takes it.
struct CResultSlot {
    char* buffer = nullptr;  // kReturnBufferSize bytes, mapped at first use
    CPageKeeper pages;
    char* large = nullptr;  // the last result when it was larger than buffer
    std::size_t large_size = 0;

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
};

class CResultSlotPool {
public:
    CResultSlot* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                CResultSlot* slot = free_.back();
                free_.pop_back();
                return slot;
            }
        }
        return new CResultSlot;
    }

    void give_back(CResultSlot* slot) {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(slot);
        } catch (...) {
            // No room to keep it: its memory stays mapped, so a result that
            // another thread still reads stays valid.
        }
    }

private:
    std::mutex mutex_;
    std::vector<CResultSlot*> free_;
};

// Never destroyed: threads still running at exit may give their slots back.
CResultSlotPool& slot_pool() {
    static CResultSlotPool* const pool = new CResultSlotPool;
    return *pool;
}

// The calling thread's slot, taken from the pool at first use and given
// back when the thread ends.
struct CThreadSlot {
    CResultSlot* slot = nullptr;
    ~CThreadSlot() {
        if (slot != nullptr) slot_pool().give_back(slot);
    }
};

CResultSlot* this_thread_slot() {
    static thread_local CThreadSlot holder;
    if (holder.slot == nullptr) {
        try {
            holder.slot = slot_pool().take();
        } catch (...) {
            return nullptr;
        }
    }
    return holder.slot;
}

}  // namespace

char* get_returnbuf() {
    CResultSlot* slot = this_thread_slot();
    return slot == nullptr ? nullptr : slot->regular_buffer();
}

char* reserve_result_space(std::size_t size) {
    CResultSlot* slot = this_thread_slot();
    return slot == nullptr ? nullptr : slot->reserve(size);
}

std::size_t result_memory_touched() {
    CResultSlot* slot = this_thread_slot();
    if (slot == nullptr) return 0;
    return slot->pages.touched() + slot->large_size;
}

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
    static CThreadArena& current() {
        static thread_local CThreadArena arena;
        return arena;
    }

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
        arena_ = std::make_unique<google::protobuf::Arena>(options);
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

CReplyArenaScope::CReplyArenaScope() {
    CThreadArena& thread_arena = CThreadArena::current();
    arena_ = thread_arena.open();
    if (arena_ != nullptr) {
        owner_ = &thread_arena;
    } else {
        temporary_ = std::make_unique<google::protobuf::Arena>();
        arena_ = temporary_.get();
    }
}

CReplyArenaScope::~CReplyArenaScope() {
    if (owner_ != nullptr) owner_->close();
}

CReplyArenaState reply_arena_state() { return CThreadArena::current().state(); }
