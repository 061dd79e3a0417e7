// Reads the send time out of a serialised data.api.Tick without a protobuf
// runtime, so that the bare MQTT subscriber of the live benchmark stays bare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vxbench {

namespace wire {

inline bool read_varint(const uint8_t*& at, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
        const uint8_t byte = *at++;
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

// Skips one field of the given wire type; false on malformed input.
inline bool skip_field(const uint8_t*& at, const uint8_t* end, uint32_t wire_type) {
    uint64_t n = 0;
    switch (wire_type) {
        case 0: return read_varint(at, end, n);
        case 1: if (end - at < 8) return false; at += 8; return true;
        case 5: if (end - at < 4) return false; at += 4; return true;
        case 2:
            if (!read_varint(at, end, n) || n > static_cast<uint64_t>(end - at)) return false;
            at += n;
            return true;
        default: return false;
    }
}

}  // namespace wire

// created_at (field 13, a Timestamp of seconds and nanos) in nanoseconds
// since 1970; false when the payload holds none or does not parse.
inline bool tick_created_at_ns(const void* data, size_t len, int64_t& ns) {
    const uint8_t* at = static_cast<const uint8_t*>(data);
    const uint8_t* end = at + len;
    while (at < end) {
        uint64_t key = 0;
        if (!wire::read_varint(at, end, key)) return false;
        const uint32_t field = static_cast<uint32_t>(key >> 3), type = key & 7;
        if (field != 13 || type != 2) {
            if (!wire::skip_field(at, end, type)) return false;
            continue;
        }
        uint64_t size = 0;
        if (!wire::read_varint(at, end, size) || size > static_cast<uint64_t>(end - at)) return false;
        const uint8_t* stamp_end = at + size;
        uint64_t seconds = 0, nanos = 0;
        while (at < stamp_end) {
            uint64_t stamp_key = 0, value = 0;
            if (!wire::read_varint(at, stamp_end, stamp_key)) return false;
            if ((stamp_key & 7) != 0) {
                if (!wire::skip_field(at, stamp_end, stamp_key & 7)) return false;
                continue;
            }
            if (!wire::read_varint(at, stamp_end, value)) return false;
            if ((stamp_key >> 3) == 1) seconds = value;
            if ((stamp_key >> 3) == 2) nanos = value;
        }
        ns = static_cast<int64_t>(seconds) * 1000000000 + static_cast<int64_t>(nanos);
        return true;
    }
    return false;
}

}  // namespace vxbench
