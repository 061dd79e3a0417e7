/*
 * Makes 128-bit identifiers as two 64-bit words, ab the high half and cd the low, and turns them
 * into and out of text. uuid4 takes four draws from std::random_device and falls back to a
 * per-process Mersenne twister when that throws. uuid0 and uuid1 place a strictly increasing
 * 100-nanosecond clock reading into ab with time_fields, and fill cd with the process id or clock
 * bits and the eth0 address. pretty reads the version nibble and time fields back, and rebuild
 * parses the str and base62 forms. The clock history and the fallback generator each sit behind
 * their own mutex.
 */
#include "sole.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace sole {
namespace {

const std::string base62_alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

std::mutex g_time_mutex;
// The time last handed out, per offset: version 0 and version 1 identifiers
// count from different epochs, so each keeps its own strictly increasing
// value.
std::map<uint64_t, uint64_t> last_uuid_time;

// Forces the version nibble (bits 12-15 of ab) to 4 and the top two bits of cd to 10, keeping the
// other 122 bits: ab ending 0xF123 ends 0x4123, and cd starting 0xFF starts 0xBF.
uuid with_version4_bits(uint64_t ab, uint64_t cd) {
    uuid u;
    u.ab = (ab & ~uint64_t{0xF000}) | 0x4000;
    u.cd = (cd & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return u;
}

// Clock reading in 100-nanosecond units plus offset; strictly increasing
// within the process for each offset.
uint64_t get_time(uint64_t offset) {
    timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t t = static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
                 static_cast<uint64_t>(ts.tv_nsec) / 100 + offset;
    std::lock_guard<std::mutex> lock(g_time_mutex);
    uint64_t& last = last_uuid_time[offset];
    // Example: two calls that read the same clock value 1000 return 1000 and 1001, and a clock
    // stepped backwards still yields last + 1, so readings for one offset never repeat in this
    // process.
    if (t <= last) t = last + 1;
    last = t;
    return t;
}

// Hardware address of "eth0" as a 48-bit number, 0 when unavailable.
uint64_t get_any_mac48() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    ifreq request {};
    std::strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, SIOCGIFHWADDR, &request);
    ::close(fd);
    if (rc != 0) return 0;
    uint64_t mac = 0;
    // Address bytes go in most significant first, so 00:11:22:33:44:55 becomes 0x001122334455,
    // filling the low 48 bits that uuid0 and uuid1 OR into cd.
    for (int i = 0; i < 6; ++i) {
        mac = (mac << 8) | static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]);
    }
    return mac;
}

// Lays a 60-bit time into ab: bits 0-31 go to the top 32 bits, bits 32-47 to bits 16-31 and bits
// 48-59 to bits 0-11, leaving bits 12-15 for the version. Example: t 0x0123456789ABCDEF gives ab
// 0x89ABCDEF45670123.
uint64_t time_fields(uint64_t t) {
    return ((t & 0xFFFFFFFFULL) << 32) | (((t >> 32) & 0xFFFFULL) << 16) | ((t >> 48) & 0x0FFFULL);
}

// Inverse of time_fields that ignores the version nibble, so ab 0x89ABCDEF45671123 gives back
// 0x0123456789ABCDEF.
uint64_t time_from_fields(uint64_t ab) {
    return ((ab & 0x0FFFULL) << 48) | (((ab >> 16) & 0xFFFFULL) << 32) | (ab >> 32);
}

// Most significant digit first; the do-while makes 0 come out as "0" rather than empty, and 62
// gives "10".
std::string rebase(uint64_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), base62_alphabet[value % 62]);
        value /= 62;
    } while (value != 0);
    return digits;
}

bool unbase(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        const size_t digit = base62_alphabet.find(c);
        if (digit == std::string::npos) return false;
        value = value * 62 + digit;
    }
    return true;
}

// Scrambles all 64 bits so that close inputs such as thread hashes or stack addresses still differ
// in the low 32 bits the seed keeps.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

std::string uuid::str() const {
    std::ostringstream out;
    out << std::hex << std::nouppercase << std::setfill('0');
    // setw covers one insertion only, so it precedes each field while hex and the zero fill
    // persist; the last 4-digit and 8-digit fields are written with no dash, forming the 12-digit
    // group that rebuild reads as e.
    out << std::setw(8) << (ab >> 32) << '-' << std::setw(4) << ((ab >> 16) & 0xFFFF) << '-'
        << std::setw(4) << (ab & 0xFFFF) << '-' << std::setw(4) << (cd >> 48) << '-'
        << std::setw(4) << ((cd >> 32) & 0xFFFF) << std::setw(8) << (cd & 0xFFFFFFFFULL);
    return out.str();
}

std::string uuid::base62() const { return rebase(ab) + "-" + rebase(cd); }

std::string uuid::pretty() const {
    std::ostringstream out;
    const unsigned version = static_cast<unsigned>((ab >> 12) & 0xF);
    out << "version=" << version << ',';
    if (version == 0 || version == 1) {
        uint64_t t = time_from_fields(ab);
        if (version == 1) t -= kGregorianOffset;
        const std::time_t seconds = static_cast<std::time_t>(t / 10000000ULL);
        std::string date = "\"\"";
        try {
            std::ostringstream when;
            // The environment's locale picks the %c layout; constructing it throws when that
            // locale is unknown, and the catch then leaves the timestamp as two quotes.
            when.imbue(std::locale(""));
            std::tm local {};
            if (::localtime_r(&seconds, &local) != nullptr) {
                when << '"' << std::put_time(&local, "%c") << '"';
                date = when.str();
            }
        } catch (...) {
        }
        out << "timestamp=" << date << ',';
        out << "mac=" << std::hex << std::setfill('0') << std::setw(4) << ((cd >> 32) & 0xFFFF)
            << std::setw(8) << (cd & 0xFFFFFFFFULL) << std::dec << ',';
    }
    if (version == 4) {
        out << "randbits=" << std::hex << std::setfill('0') << std::setw(8)
            << (ab & ~uint64_t{0xF000}) << ',' << std::setw(8) << (cd & 0x3FFFFFFFFFFFFFFFULL)
            << std::dec << ',';
    }
    if (version == 0) {
        // The top 16 bits of cd, where uuid0 puts the process id, printed in decimal because the
        // mac field switched the stream back to dec.
        out << "pid=" << std::setfill('0') << std::setw(4) << (cd >> 48) << ',';
    }
    if (version == 1) {
        out << "clock_seq=" << std::setfill('0') << std::setw(4) << ((cd >> 48) & 0x3FFF) << ',';
    }
    return out.str();
}

bool operator==(const uuid& l, const uuid& r) { return l.ab == r.ab && l.cd == r.cd; }
bool operator!=(const uuid& l, const uuid& r) { return !(l == r); }
bool operator<(const uuid& l, const uuid& r) {
    return l.ab < r.ab || (l.ab == r.ab && l.cd < r.cd);
}

namespace {

std::mt19937_64 seeded_fallback_generator() {
    const uint64_t wall = static_cast<uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
    const uint64_t steady = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t pid = static_cast<uint64_t>(::getpid());
    const uint64_t tid = std::hash<std::thread::id>()(std::this_thread::get_id());
    const uint64_t where = reinterpret_cast<uintptr_t>(&wall);
    std::seed_seq seed{static_cast<uint32_t>(wall), static_cast<uint32_t>(wall >> 32),
                       static_cast<uint32_t>(steady), static_cast<uint32_t>(steady >> 32),
                       static_cast<uint32_t>(pid), static_cast<uint32_t>(mix64(tid)),
                       static_cast<uint32_t>(mix64(where)),
                       static_cast<uint32_t>(mix64(where) >> 32)};
    return std::mt19937_64(seed);
}

}  // namespace

uuid uuid4_fallback() {
    // Seeded from everything that tells this process and moment apart; the
    // 64-bit Mersenne twister does not repeat within a process. A child made
    // by fork inherits the generator's state, so it seeds its own.
    static std::mutex mutex;
    static std::mt19937_64 generator;
    // Starts at 0, which getpid never returns for a process, so the first call seeds; a forked
    // child sees a new pid and reseeds instead of repeating its parent's sequence.
    static pid_t seeded_in = 0;
    std::lock_guard<std::mutex> lock(mutex);
    const pid_t pid = ::getpid();
    if (pid != seeded_in) {
        generator = seeded_fallback_generator();
        seeded_in = pid;
    }
    const uint64_t ab = generator();
    const uint64_t cd = generator();
    return with_version4_bits(ab, cd);
}

namespace {
std::atomic<bool> g_random_device_fails{false};
}  // namespace

void fail_random_device_for_tests(bool fail) { g_random_device_fails.store(fail); }

uuid uuid4() {
    try {
        // Throwing here takes the same catch path as a real device failure, so tests reach the
        // fallback through uuid4 itself.
        if (g_random_device_fails.load()) throw std::runtime_error("random device failure");
        std::random_device device("default");
        // Each draw returns an unsigned int, so pairs are joined with a 32-bit shift; an exception
        // from construction or any draw goes to the fallback.
        const uint64_t a = device(), b = device(), c = device(), d = device();
        return with_version4_bits((a << 32) | b, (c << 32) | d);
    } catch (...) {
        return uuid4_fallback();
    }
}

uuid uuid0() {
    const uint64_t t = get_time(0);
    uuid u;
    u.ab = time_fields(t);
    // Process id bits above 15 are shifted out; the address fills the low 48 bits and is 0 when
    // eth0 cannot be read.
    u.cd = (static_cast<uint64_t>(::getpid()) << 48) | get_any_mac48();
    return u;
}

uuid uuid1() {
    const uint64_t t = get_time(kGregorianOffset);
    uuid u;
    u.ab = time_fields(t) | 0x1000;
    const uint64_t clock_seq = t & 0x3FFF;
    // Bits 48-61 take the 14-bit clock sequence and bits 0-47 the address; the mask and bit 63
    // then set variant 10.
    u.cd = (((clock_seq << 48) | get_any_mac48()) & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return u;
}

uuid rebuild(uint64_t ab, uint64_t cd) {
    uuid u;
    u.ab = ab;
    u.cd = cd;
    return u;
}

uuid rebuild(const std::string& text) {
    const size_t dashes = static_cast<size_t>(std::count(text.begin(), text.end(), '-'));
    if (dashes == 0) return uuid{};
    // A single dash marks the base62 form; both halves must be non-empty base62, so "abc-" gives
    // the zero value.
    if (dashes == 1) {
        const size_t at = text.find('-');
        uint64_t ab = 0, cd = 0;
        if (!unbase(text.substr(0, at), ab) || !unbase(text.substr(at + 1), cd)) return uuid{};
        return rebuild(ab, cd);
    }
    unsigned long long a = 0, b = 0, c = 0, d = 0, e = 0;
    char s1, s2, s3, s4;
    // %c takes whatever single character follows each hex group, and all nine conversions must
    // succeed; str() text yields groups of 8, 4, 4, 4 and 12 digits placed below.
    if (std::sscanf(text.c_str(), "%llx%c%llx%c%llx%c%llx%c%llx", &a, &s1, &b, &s2, &c, &s3, &d,
                    &s4, &e) != 9) {
        return uuid{};
    }
    return rebuild((a << 32) | (b << 16) | c, (d << 48) | e);
}

}  // namespace sole
