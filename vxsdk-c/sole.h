// 128-bit identifiers: random (version 4), time-based (versions 0 and 1),
// their text forms and parsing.
#pragma once

#include <cstdint>
#include <string>

namespace sole {

struct uuid {
    uint64_t ab = 0;  // bits 127..64
    uint64_t cd = 0;  // bits 63..0

    // 36 lower-case characters: 8-4-4-4-12 hexadecimal digits.
    std::string str() const;
    // Both words in base 62 joined by "-".
    std::string base62() const;
    // Descriptive text of the version and its fields.
    std::string pretty() const;
};

bool operator==(const uuid& l, const uuid& r);
bool operator!=(const uuid& l, const uuid& r);
bool operator<(const uuid& l, const uuid& r);

// Random identifier of version 4 (variant bits 10). Never throws: when the
// random device cannot be used, a process-wide generator seeded from the clock,
// the process and a counter takes its place.
uuid uuid4();
// Time-and-process identifier (version field 0).
uuid uuid0();
// Time-based identifier of version 1.
uuid uuid1();

uuid rebuild(uint64_t ab, uint64_t cd);
// Parses a str() or base62() text; anything else gives the zero value.
uuid rebuild(const std::string& text);

// The version 4 generator used when the random device fails (exposed for
// tests): seeded from the clock, the process and a counter, and seeded again
// in a process forked from the one that seeded it.
uuid uuid4_fallback();

// For tests: makes uuid4 behave as if the random device failed.
void fail_random_device_for_tests(bool fail);

}  // namespace sole
