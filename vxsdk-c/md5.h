// MD5 message digest (RFC 1321) of bytes, texts and file contents, rendered
// as lower-case hexadecimal.
#ifndef VXDATA_MD5_H
#define VXDATA_MD5_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

class MD5 {
public:
    using uint32 = std::uint32_t;

    static const unsigned char PADDING[64];
    static const char HEX[16];

    MD5();
    MD5(const void* input, std::size_t length);
    MD5(const std::string& text);
    // Reads the stream to its end; check `in.bad()` afterwards to learn
    // whether a read failed (see update(std::ifstream&)).
    MD5(std::ifstream& in);

    void reset();

    // Adds bytes; a NULL input adds nothing. Input may follow a digest():
    // the next digest then covers everything given since the last reset().
    void update(const void* input, std::size_t length);
    void update(const unsigned char* input, std::size_t length);
    void update(const std::string& text);
    // Adds the stream's remaining bytes, read in chunks of up to 1024 bytes,
    // and closes it. Returns true when the stream was read to its end. A
    // stream already in a failed state, or not open, is left alone (false).
    // When a read fails, the bytes read before it stay added, the stream is
    // closed with its bad state set and the result is false. Never throws,
    // whatever the stream's exception mask.
    bool update(std::ifstream& in);

    // The 16 digest bytes of all input so far, valid while the object lives
    // and until its next update() or reset().
    const unsigned char* digest();
    // The digest as 32 lower-case hexadecimal digits.
    std::string toString();

    // Two lower-case hexadecimal digits per byte, the high half first.
    static std::string bytesToHexString(const unsigned char* input, std::size_t length);

private:
    bool read_to_end_and_close(std::ifstream& in);
    void final();
    void transform(const unsigned char block[64]);
    static void encode(const uint32* input, unsigned char* output, std::size_t length);
    static void decode(const unsigned char* input, uint32* output, std::size_t length);

    uint32 _state[4];
    uint32 _count[2];  // bits of input so far, modulo 2^64, low word first
    unsigned char _buffer[64];
    unsigned char _digest[16];
    bool _finished;
};

#endif  // VXDATA_MD5_H
