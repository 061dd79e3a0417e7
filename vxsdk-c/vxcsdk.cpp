// Events of the flat interface: the payload block pool, event building and
// posting, the two event callbacks and the poll of one event (the loops are
// in vxcsdk_session.cpp).
#include "vxcsdk.h"

#include "data.pb.h"
#include "vxdata_poll_pause.h"
#include "data_convert.h"
#include "log.h"
#include "vxcsdk_session.h"

#include <MQTTAsync.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <pthread.h>


// ---- Payload block pool -----------------------------------------------------

namespace {

// Blocks of kPayloadBlockSize bytes. A returned block goes to the head of a
// free list and is handed out first. When the list is empty the next block is
// carved from the newest region; a new region is made when that one is used
// up, the first for 32 blocks, each later one for twice as many as the one
// before. Carving as blocks are needed (rather than linking every block of a
// new region into the free list at once) means growing never touches a whole
// region in one go: the receive thread that takes blocks would stall on its
// pages while the broker keeps sending. The pool only grows while the library
// is loaded, and the pool is never destroyed.
class CMdPool {
public:
    CMdPool() = default;
    ~CMdPool() {
        for (size_t i = 0; i < region_count; ++i) std::free(regions[i].start);
    }
    CMdPool(const CMdPool&) = delete;
    CMdPool& operator=(const CMdPool&) = delete;

    void* take() {
        std::lock_guard<std::mutex> lock(mutex);
        if (free_head != nullptr) {
            FreeBlock* block = free_head;
            free_head = block->next;
            ++in_use;
            return block;
        }
        if (carve_at == carve_end && !grow()) return nullptr;
        void* block = carve_at;
        carve_at += kPayloadBlockSize;
        ++in_use;
        return block;
    }

    // False for a pointer that is not a block of this pool.
    bool give_back(void* block) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!owns(block)) return false;
        auto* freed = static_cast<FreeBlock*>(block);
        freed->next = free_head;
        free_head = freed;
        --in_use;
        return true;
    }
    size_t blocks_in_use() {
        std::lock_guard<std::mutex> lock(mutex);
        return in_use;
    }
    // Around fork() (fork_state.h).
    void lock_for_fork() { mutex.lock(); }
    void unlock_after_fork() { mutex.unlock(); }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    struct Region {
        char* start;
        char* end;
    };
    // Regions double, so this many can never be used up.
    static constexpr size_t kMaxRegions = 48;

    bool grow() {
        if (region_count == kMaxRegions) return false;
        const size_t bytes = next_blocks * static_cast<size_t>(kPayloadBlockSize);
        auto* start = static_cast<char*>(std::malloc(bytes));
        if (start == nullptr) return false;
        regions[region_count++] = Region{start, start + bytes};
        carve_at = start;
        carve_end = start + bytes;
        next_blocks *= 2;
        return true;
    }

    bool owns(const void* block) const {
        const char* at = static_cast<const char*>(block);
        for (size_t i = region_count; i-- > 0;) {
            const Region& r = regions[i];
            if (at >= r.start && at < r.end) {
                const bool handed_out = i + 1 < region_count || at < carve_at;
                return handed_out && (at - r.start) % kPayloadBlockSize == 0;
            }
        }
        return false;
    }

    std::mutex mutex;
    FreeBlock* free_head = nullptr;
    char* carve_at = nullptr;   // next block never handed out, in the newest region
    char* carve_end = nullptr;
    size_t next_blocks = 32;
    Region regions[kMaxRegions] = {};
    size_t region_count = 0;
    size_t in_use = 0;
};

// Never destroyed, like the event queue whose events hold its blocks.
CNeverDestroyed<CMdPool> g_mem_pool_storage VXDATA_INIT_ORDER(VXDATA_ORDER_MEM_POOL);
CMdPool& g_mem_pool = g_mem_pool_storage.object;

// Copies a type name into an event, cut to kEventNameMax characters.
void set_event_name(CLiveMessage& msg, const char* name) {
    std::memset(msg.name, 0, sizeof msg.name);
    if (name == nullptr) return;
    const size_t n = strnlen(name, kEventNameMax);
    std::memcpy(msg.name, name, n);
}

// Puts len bytes into a fresh block: a pool block when they fit, else a block
// of their own size with one NUL after them. A text (text_style) clears the
// remainder of a pool block and fits one only with room for its NUL: a text
// that fills a block exactly goes to a block of its own, so that it too ends
// in a NUL.
bool fill_payload(CLiveMessage& msg, const void* data, int len, bool text_style) {
    if (len < 0 || (len > 0 && data == nullptr)) len = 0;
    void* block = nullptr;
    bool own = false;
    if (len < kPayloadBlockSize || (len == kPayloadBlockSize && !text_style)) {
        block = MallocBuffer();
        if (block == nullptr) return false;
        if (text_style) std::memset(block, 0, kPayloadBlockSize);
    } else {
        block = std::malloc(static_cast<size_t>(len) + 1);
        if (block == nullptr) return false;
        static_cast<char*>(block)[len] = '\0';
        own = true;
    }
    if (len > 0) std::memcpy(block, data, static_cast<size_t>(len));
    msg.data = block;
    msg.len = len;
    msg.own_block = own;
    return true;
}

}  // namespace

void* MallocBuffer() {
    try {
        return g_mem_pool.take();
    } catch (...) {
        return nullptr;
    }
}

void FreeBuffer(void* block) {
    if (block == nullptr) return;
    g_mem_pool.give_back(block);
}

void payload_pool_lock_for_fork() { g_mem_pool.lock_for_fork(); }

void payload_pool_unlock_after_fork() { g_mem_pool.unlock_after_fork(); }

size_t payload_blocks_in_use() {
    try {
        return g_mem_pool.blocks_in_use();
    } catch (...) {
        return 0;
    }
}

void release_message_payload(CLiveMessage& msg) {
    if (msg.own_block) {
        std::free(msg.data);
    } else {
        FreeBuffer(msg.data);
    }
    msg.data = nullptr;
    msg.own_block = false;
}

// ---- Event building and posting ---------------------------------------------

bool convert_single_message(const char* name, const void* data, int len, CLiveMessage& msg) {
    CLiveMessage built;
    set_event_name(built, name);
    if (!fill_payload(built, data, len, true)) return false;
    msg = built;
    return true;
}

bool convert_live_message(const char* name, const void* data, int len, CLiveMessage& msg) {
    CLiveMessage built;
    set_event_name(built, name);
    if (!fill_payload(built, data, len, false)) return false;
    msg = built;
    return true;
}

bool convert_mqtt_message(MQTTAsync_message* message, CLiveMessage& msg) {
    if (message == nullptr) return false;
    CLiveMessage built = msg;
    if (!fill_payload(built, message->payload, message->payloadlen, false)) return false;
    msg = built;
    return true;
}

namespace {

template <typename Post>
bool build_and_post(bool text_style, const char* name, const void* data, int len, Post post) {
    try {
        CLiveMessage msg;
        const bool built = text_style ? convert_single_message(name, data, len, msg)
                                      : convert_live_message(name, data, len, msg);
        if (!built) return false;
        try {
            post(msg);
        } catch (...) {
            release_message_payload(msg);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool post_back_single_live_message(const char* name, const void* data, int len) {
    return build_and_post(true, name, data, len,
                          [](const CLiveMessage& m) { g_message_queue.post_back(m); });
}

bool post_front_single_live_message(const char* name, const void* data, int len) {
    return build_and_post(true, name, data, len,
                          [](const CLiveMessage& m) { g_message_queue.post_front(m); });
}

bool post_back_live_message(const char* name, const void* data, int len) {
    return build_and_post(false, name, data, len,
                          [](const CLiveMessage& m) { g_message_queue.post_back(m); });
}

bool post_error_event(int code, const std::string& text) {
    try {
        const std::string payload = std::to_string(code) + "|" + text;
        return post_back_single_live_message("error", payload.data(),
                                             static_cast<int>(payload.size()));
    } catch (...) {
        return false;
    }
}

bool post_error_code_event(int code) { return post_error_event(code, vxi_strerror(code)); }

// ---- Callbacks and the polling loop -----------------------------------------

namespace {

std::atomic<vxi_event_callback_t> g_data_cb{nullptr};
std::atomic<vxi_event_callback_t> g_data_pb_cb{nullptr};
// The protobuf callback that received this thread's last event.
thread_local vxi_event_callback_t t_last_pb_cb = nullptr;
// What this thread's polls run while they wait (vxdata_poll_pause.h).
thread_local vxdata_poll_idle_hook_t t_idle_hook = nullptr;
static_assert(CLiveMessageQueue::kIdlePeriod.count() == VXDATA_POLL_IDLE_PERIOD_MS,
              "the idle period the header promises");

// Calls a user callback; an exception thrown by it ends there. Thread
// cancellation is let through.
void call_guarded(vxi_event_callback_t cb, const char* type, void* data, int len) {
    try {
        cb(type, data, len);
    } catch (...) {
        // Only a C++ exception has a current exception here; the unwinding
        // of a cancelled thread has none and must go on. (Catching
        // abi::__forced_unwind by reference would bind a null reference.)
        if (!std::current_exception()) throw;
    }
}

bool is_type(const char* type, const char* expected) { return std::strcmp(type, expected) == 0; }

// Where the polling thread parses live payloads: an arena whose first block
// it keeps. Each parse starts by emptying it, so a tick or bar costs no heap
// allocation, and whatever an unusually large payload needed beyond the first
// block is freed at the next parse.
class ParseArena {
public:
    ParseArena() : block_(new char[kBlockSize]), arena_(options(block_.get())) {}

    template <typename Message>
    Message* fresh_message() {
        arena_.Reset();
        return google::protobuf::Arena::CreateMessage<Message>(&arena_);
    }

private:
    static constexpr size_t kBlockSize = 4096;
    static google::protobuf::ArenaOptions options(char* block) {
        google::protobuf::ArenaOptions options;
        options.initial_block = block;
        options.initial_block_size = kBlockSize;
        return options;
    }

    std::unique_ptr<char[]> block_;
    google::protobuf::Arena arena_;
};

// Parses a live payload and hands the record to the C callback; no call when
// the payload does not parse.
template <typename Message, typename Record, typename Convert>
void deliver_record(vxi_event_callback_t cb, const char* type, const void* data, int len,
                    Convert convert) {
    thread_local ParseArena parse_arena;
    if (len < 0 || (len > 0 && data == nullptr)) return;
    Message* message = parse_arena.fresh_message<Message>();
    if (!message->ParseFromArray(data, len)) return;
    Record record;
    convert(*message, record);
    call_guarded(cb, type, &record, static_cast<int>(sizeof record));
}

// Returns an event's payload when the poll is done with it, also when a
// callback unwinds the thread.
struct PayloadRelease {
    CLiveMessage& msg;
    ~PayloadRelease() { release_message_payload(msg); }
};

}  // namespace

vxdata_poll_idle_hook_t this_thread_idle_hook() { return t_idle_hook; }

namespace {
// The last CIdleHookLock made; each links to the one made before it.
std::atomic<CIdleHookLock*> g_last_idle_hook_lock{nullptr};
// The last of those that the forking thread locked (one made meanwhile by
// another thread is not among them). Used by the forking thread alone.
CIdleHookLock* g_last_locked_for_fork = nullptr;
}  // namespace

CIdleHookLock::CIdleHookLock() : next_(g_last_idle_hook_lock.load()) {
    while (!g_last_idle_hook_lock.compare_exchange_weak(next_, this)) {
    }
}

void CIdleHookLock::lock_all_for_fork() {
    g_last_locked_for_fork = g_last_idle_hook_lock.load();
    for (CIdleHookLock* l = g_last_locked_for_fork; l != nullptr; l = l->next_) l->mutex_.lock();
}

void CIdleHookLock::unlock_all_after_fork() {
    for (CIdleHookLock* l = g_last_locked_for_fork; l != nullptr; l = l->next_) l->mutex_.unlock();
}

bool CIdleHookLock::lock_unless_cut_short() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    if (!wait_unless_cut_short(released_, lock, t_idle_hook, [this] { return depth_ == 0; })) return false;
    owner_ = me;
    depth_ = 1;
    return true;
}

void CIdleHookLock::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--depth_ > 0) return;
        owner_ = std::thread::id();
    }
    released_.notify_one();
}

CIdleHookOff::CIdleHookOff() : kept_(t_idle_hook) { t_idle_hook = nullptr; }
CIdleHookOff::~CIdleHookOff() { t_idle_hook = kept_; }

void pause_polling_thread() {
    if (const CLiveMessageQueue::WaitHook hook = g_message_queue.wait_hook()) hook();
}

int poll_one_event(CLiveMessageQueue::WaitEnd end) {
    try {
        CLiveMessage msg;
        if (g_message_queue.pop_front(msg, 1000, t_idle_hook, end) != 0) return -1;
        PayloadRelease release{msg};
        const vxi_event_callback_t pb_cb = g_data_pb_cb.load();
        if (pb_cb != t_last_pb_cb) {
            // What the previous callback kept is not this one's to let go.
            pause_polling_thread();
            t_last_pb_cb = pb_cb;
        }
        if (pb_cb != nullptr) call_guarded(pb_cb, msg.name, msg.data, msg.len);
        if (g_data_cb.load() != nullptr) {
            if (pb_cb != nullptr) pause_polling_thread();
            handle_c_event(msg);
        }
        return 0;
    } catch (...) {
        if (!std::current_exception()) throw;  // thread cancellation
        return -1;
    }
}

void handle_c_event(const char* type, void* data, int len) {
    const vxi_event_callback_t cb = g_data_cb.load();
    if (cb == nullptr || type == nullptr) return;
    if (is_type(type, "data.api.Tick")) {
        deliver_record<data::api::Tick, Tick>(cb, type, data, len, copy_msg_to_tick);
        return;
    }
    if (is_type(type, "data.api.Bar")) {
        deliver_record<data::api::Bar, Bar>(cb, type, data, len, copy_msg_to_bar);
        return;
    }
    call_guarded(cb, type, data, len);
}

void handle_c_event(CLiveMessage& msg) { handle_c_event(msg.name, msg.data, msg.len); }

extern "C" {

VXDATA_API void vxi_set_event_callback(vxi_event_callback_t cb) { g_data_cb.store(cb); }

VXDATA_API void vxi_set_event_callback_pb(vxi_event_callback_t cb) { g_data_pb_cb.store(cb); }

// The queue runs the hook before it waits; the polling loops run it at their
// other pauses (pause_polling_thread).
VXDATA_API void vxdata_set_poll_pause_hook(vxdata_poll_pause_hook_t hook) { g_message_queue.set_wait_hook(hook); }

VXDATA_API vxdata_poll_idle_hook_t vxdata_set_poll_idle_hook(vxdata_poll_idle_hook_t hook) {
    const vxdata_poll_idle_hook_t previous = t_idle_hook;
    t_idle_hook = hook;
    return previous;
}

VXDATA_API int vxi_poll(void) {
    if (refused_in_child()) return kRefusedInChild;
    const int status = poll_one_event();
    pause_polling_thread();
    return status;
}

}  // extern "C"
