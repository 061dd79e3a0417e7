/*
 * Computes MD5 digests incrementally. update() splits input into 64-byte blocks: each full block
 * goes through transform(), a partial tail waits in _buffer, and _count keeps the total bit
 * length. digest() runs final() once per batch of input; final() pads a saved copy of the context,
 * encodes the four state words into _digest, then restores the context so more input can follow.
 * _finished caches that result, and every update that adds bytes clears it. The stream overload
 * reads 1024-byte chunks into the same byte path and then closes the stream.
 */
#include "md5.h"

#include <cstring>

// Aggregate initialisation leaves the other 63 bytes zero, so padding is one 0x80 byte followed by
// as many zeros as final() asks for.
const unsigned char MD5::PADDING[64] = {0x80};
const char MD5::HEX[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

namespace {

using uint32 = MD5::uint32;

constexpr std::size_t BLOCK_SIZE = 64;
constexpr std::size_t LENGTH_OFFSET = 56;  // where the bit count starts in the last block
constexpr std::size_t READ_CHUNK = 1024;

// At every call site here n is between 4 and 23, so neither shift reaches 32.
inline uint32 rotate_left(uint32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Per bit, F takes y where x is 1 and z where x is 0; G takes x where z is 1 and y where z is 0.
inline uint32 F(uint32 x, uint32 y, uint32 z) { return (x & y) | (~x & z); }
inline uint32 G(uint32 x, uint32 y, uint32 z) { return (x & z) | (y & ~z); }
inline uint32 H(uint32 x, uint32 y, uint32 z) { return x ^ y ^ z; }
inline uint32 I(uint32 x, uint32 y, uint32 z) { return y ^ (x | ~z); }

// Each step adds the mixing function of the other three words, one message word and a constant to
// a, rotates left by s and adds b; the callers rotate which of a..d plays each role.
inline void FF(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, int s, uint32 ac) {
    a = rotate_left(a + F(b, c, d) + x + ac, s) + b;
}
inline void GG(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, int s, uint32 ac) {
    a = rotate_left(a + G(b, c, d) + x + ac, s) + b;
}
inline void HH(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, int s, uint32 ac) {
    a = rotate_left(a + H(b, c, d) + x + ac, s) + b;
}
inline void II(uint32& a, uint32 b, uint32 c, uint32 d, uint32 x, int s, uint32 ac) {
    a = rotate_left(a + I(b, c, d) + x + ac, s) + b;
}

}  // namespace

MD5::MD5() { reset(); }

// Each constructor calls reset() first, so the state is initialised before any bytes are added.
MD5::MD5(const void* input, std::size_t length) {
    reset();
    update(input, length);
}

MD5::MD5(const std::string& text) {
    reset();
    update(text);
}

MD5::MD5(std::ifstream& in) {
    reset();
    update(in);
}

void MD5::reset() {
    _state[0] = 0x67452301;
    _state[1] = 0xefcdab89;
    _state[2] = 0x98badcfe;
    _state[3] = 0x10325476;
    _count[0] = _count[1] = 0;
    std::memset(_buffer, 0, sizeof _buffer);
    std::memset(_digest, 0, sizeof _digest);
    _finished = false;
}

void MD5::update(const void* input, std::size_t length) {
    // The cast selects the unsigned char overload below rather than recursing into this one.
    update(static_cast<const unsigned char*>(input), length);
}

void MD5::update(const unsigned char* input, std::size_t length) {
    // Returning before _finished is cleared keeps an already computed digest valid across a null
    // or empty update.
    if (input == nullptr || length == 0) return;
    _finished = false;

    // Byte offset of the partial block in _buffer, taken before the count grows: after 70 bytes,
    // _count[0] is 560 and index is 6.
    std::size_t index = (_count[0] >> 3) % BLOCK_SIZE;
    // The two words are joined into one 64-bit value so that a carry out of the low word reaches
    // the high word.
    std::uint64_t bits = (static_cast<std::uint64_t>(_count[1]) << 32) | _count[0];
    bits += static_cast<std::uint64_t>(length) << 3;  // modulo 2^64 by definition
    _count[0] = static_cast<uint32>(bits);
    _count[1] = static_cast<uint32>(bits >> 32);

    std::size_t free_space = BLOCK_SIZE - index;
    std::size_t consumed = 0;
    // Continuing that example with 100 more bytes: 58 bytes fill the buffer, which is transformed;
    // 58+64 exceeds 100, so no whole block comes straight from input; the last 42 bytes are
    // buffered from index 0, matching 170 mod 64.
    if (length >= free_space) {
        std::memcpy(&_buffer[index], input, free_space);
        transform(_buffer);
        for (consumed = free_space; consumed + BLOCK_SIZE <= length; consumed += BLOCK_SIZE)
            transform(&input[consumed]);
        index = 0;
    }
    std::memcpy(&_buffer[index], &input[consumed], length - consumed);
}

void MD5::update(const std::string& text) {
    update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool MD5::update(std::ifstream& in) {
    // Failures are reported through the result and the stream's state, never
    // as exceptions, whatever exception mask the caller gave the stream.
    const std::ios::iostate saved_mask = in.exceptions();
    // With an empty mask the reads below cannot throw, even though reaching end of file always
    // sets failbit as well.
    in.exceptions(std::ios::goodbit);
    bool read_to_end = read_to_end_and_close(in);
    try {
        in.exceptions(saved_mask);  // throws when the state meets the mask
    } catch (...) {
    }
    return read_to_end;
}

bool MD5::read_to_end_and_close(std::ifstream& in) {
    if (in.fail() || !in.is_open()) return false;
    char chunk[READ_CHUNK];
    // The loop ends when a read comes up short; that read still sets gcount, so the final partial
    // chunk is hashed before the loop exits.
    while (in) {
        in.read(chunk, sizeof chunk);
        std::streamsize got = in.gcount();
        if (got > 0) update(chunk, static_cast<std::size_t>(got));
    }
    // Reaching the end sets eof and fail together. A failure without eof, or a bad stream, counts
    // as a read error and is marked bad so the caller can still see it after the close.
    bool reached_end = in.eof() && !in.bad();
    if (!reached_end) in.setstate(std::ios::badbit);
    in.close();
    return reached_end && !in.bad();
}

const unsigned char* MD5::digest() {
    // final() runs only once per batch of input; repeated digest() calls return the cached bytes.
    if (!_finished) {
        _finished = true;
        final();
    }
    return _digest;
}

std::string MD5::toString() { return bytesToHexString(digest(), sizeof _digest); }

std::string MD5::bytesToHexString(const unsigned char* input, std::size_t length) {
    std::string text;
    if (input == nullptr) return text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first: byte 0xa7 becomes "a7".
        text += HEX[input[i] >> 4];
        text += HEX[input[i] & 0x0f];
    }
    return text;
}

// Pads a copy of the running context, so input added after the digest was
// taken continues from exactly the bytes given so far.
void MD5::final() {
    // These copies let final() pad through update() and then put the running context back.
    uint32 saved_state[4];
    uint32 saved_count[2];
    unsigned char saved_buffer[BLOCK_SIZE];
    std::memcpy(saved_state, _state, sizeof _state);
    std::memcpy(saved_count, _count, sizeof _count);
    std::memcpy(saved_buffer, _buffer, sizeof _buffer);

    unsigned char bit_count[8];
    // The bit count is encoded before padding because the padding updates below also advance
    // _count.
    encode(_count, bit_count, sizeof bit_count);
    std::size_t index = (_count[0] >> 3) % BLOCK_SIZE;
    // Padding brings the length to 56 mod 64, so the 8-byte count completes the last block: index
    // 55 needs 1 byte, index 56 needs 64 and index 0 needs 56.
    std::size_t padding =
        index < LENGTH_OFFSET ? LENGTH_OFFSET - index : BLOCK_SIZE + LENGTH_OFFSET - index;
    update(PADDING, padding);
    update(bit_count, sizeof bit_count);
    // The four state words fill exactly the 16 digest bytes.
    encode(_state, _digest, sizeof _digest);

    std::memcpy(_state, saved_state, sizeof _state);
    std::memcpy(_count, saved_count, sizeof _count);
    std::memcpy(_buffer, saved_buffer, sizeof _buffer);
    _finished = true;  // the updates above cleared it
}

void MD5::transform(const unsigned char block[64]) {
    // The rounds work on copies of the four state words, which are added back at the end.
    uint32 a = _state[0], b = _state[1], c = _state[2], d = _state[3];
    uint32 x[16];
    // Sixteen little-endian words taken from the 64-byte block.
    decode(block, x, BLOCK_SIZE);

    // Round 1
    FF(a, b, c, d, x[0], 7, 0xd76aa478);
    FF(d, a, b, c, x[1], 12, 0xe8c7b756);
    FF(c, d, a, b, x[2], 17, 0x242070db);
    FF(b, c, d, a, x[3], 22, 0xc1bdceee);
    FF(a, b, c, d, x[4], 7, 0xf57c0faf);
    FF(d, a, b, c, x[5], 12, 0x4787c62a);
    FF(c, d, a, b, x[6], 17, 0xa8304613);
    FF(b, c, d, a, x[7], 22, 0xfd469501);
    FF(a, b, c, d, x[8], 7, 0x698098d8);
    FF(d, a, b, c, x[9], 12, 0x8b44f7af);
    FF(c, d, a, b, x[10], 17, 0xffff5bb1);
    FF(b, c, d, a, x[11], 22, 0x895cd7be);
    FF(a, b, c, d, x[12], 7, 0x6b901122);
    FF(d, a, b, c, x[13], 12, 0xfd987193);
    FF(c, d, a, b, x[14], 17, 0xa679438e);
    FF(b, c, d, a, x[15], 22, 0x49b40821);

    // Round 2
    GG(a, b, c, d, x[1], 5, 0xf61e2562);
    GG(d, a, b, c, x[6], 9, 0xc040b340);
    GG(c, d, a, b, x[11], 14, 0x265e5a51);
    GG(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], 5, 0xd62f105d);
    GG(d, a, b, c, x[10], 9, 0x02441453);
    GG(c, d, a, b, x[15], 14, 0xd8a1e681);
    GG(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], 5, 0x21e1cde6);
    GG(d, a, b, c, x[14], 9, 0xc33707d6);
    GG(c, d, a, b, x[3], 14, 0xf4d50d87);
    GG(b, c, d, a, x[8], 20, 0x455a14ed);
    GG(a, b, c, d, x[13], 5, 0xa9e3e905);
    GG(d, a, b, c, x[2], 9, 0xfcefa3f8);
    GG(c, d, a, b, x[7], 14, 0x676f02d9);
    GG(b, c, d, a, x[12], 20, 0x8d2a4c8a);

    // Round 3
    HH(a, b, c, d, x[5], 4, 0xfffa3942);
    HH(d, a, b, c, x[8], 11, 0x8771f681);
    HH(c, d, a, b, x[11], 16, 0x6d9d6122);
    HH(b, c, d, a, x[14], 23, 0xfde5380c);
    HH(a, b, c, d, x[1], 4, 0xa4beea44);
    HH(d, a, b, c, x[4], 11, 0x4bdecfa9);
    HH(c, d, a, b, x[7], 16, 0xf6bb4b60);
    HH(b, c, d, a, x[10], 23, 0xbebfbc70);
    HH(a, b, c, d, x[13], 4, 0x289b7ec6);
    HH(d, a, b, c, x[0], 11, 0xeaa127fa);
    HH(c, d, a, b, x[3], 16, 0xd4ef3085);
    HH(b, c, d, a, x[6], 23, 0x04881d05);
    HH(a, b, c, d, x[9], 4, 0xd9d4d039);
    HH(d, a, b, c, x[12], 11, 0xe6db99e5);
    HH(c, d, a, b, x[15], 16, 0x1fa27cf8);
    HH(b, c, d, a, x[2], 23, 0xc4ac5665);

    // Round 4
    II(a, b, c, d, x[0], 6, 0xf4292244);
    II(d, a, b, c, x[7], 10, 0x432aff97);
    II(c, d, a, b, x[14], 15, 0xab9423a7);
    II(b, c, d, a, x[5], 21, 0xfc93a039);
    II(a, b, c, d, x[12], 6, 0x655b59c3);
    II(d, a, b, c, x[3], 10, 0x8f0ccc92);
    II(c, d, a, b, x[10], 15, 0xffeff47d);
    II(b, c, d, a, x[1], 21, 0x85845dd1);
    II(a, b, c, d, x[8], 6, 0x6fa87e4f);
    II(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    II(c, d, a, b, x[6], 15, 0xa3014314);
    II(b, c, d, a, x[13], 21, 0x4e0811a1);
    II(a, b, c, d, x[4], 6, 0xf7537e82);
    II(d, a, b, c, x[11], 10, 0xbd3af235);
    II(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    II(b, c, d, a, x[9], 21, 0xeb86d391);

    // Adding rather than assigning chains this block onto the result of every earlier one.
    _state[0] += a;
    _state[1] += b;
    _state[2] += c;
    _state[3] += d;
}

// Little-endian: the word 0x67452301 is written as bytes 01 23 45 67; length counts output bytes,
// four per word.
void MD5::encode(const uint32* input, unsigned char* output, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// The inverse of encode: bytes 01 23 45 67 give the word 0x67452301.
void MD5::decode(const unsigned char* input, uint32* output, std::size_t length) {
    for (std::size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[i] = static_cast<uint32>(input[j]) | (static_cast<uint32>(input[j + 1]) << 8) |
                    (static_cast<uint32>(input[j + 2]) << 16) |
                    (static_cast<uint32>(input[j + 3]) << 24);
    }
}
