/*
 * Checks the MD5 class against known digests, and shows that input fed whole, in pieces, after a
 * digest was taken, or after a reset gives the digest of the whole message. Other tests cover
 * lower-case hex text, null input and a bit count that passes 32 bits. The Md5Files fixture gives
 * the file tests a private temporary directory and records each file it writes so that TearDown
 * can remove them. Those tests read streams through the constructor and through update: a stream
 * is digested to its end, and a stream that fails is reported without an exception escaping.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string pattern_bytes(std::size_t length) {
    std::string bytes(length, '\0');
    // Because 7 is odd, any 256 consecutive bytes take every byte value once before the values
    // repeat; i = 0, 1 and 2 give 3, 10 and 17.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    return bytes;
}

// A private directory for the test's files, removed with everything in it.
class Md5Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs a writable buffer that ends in XXXXXX, so the pattern is copied into a
        // vector with a terminating nul.
        std::string pattern = ::testing::TempDir() + "md5_test.XXXXXX";
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        ASSERT_NE(mkdtemp(path.data()), nullptr);
        dir_ = path.data();
    }
    // Only the files made by write_file are unlinked; rmdir then fails if anything else was left
    // in the directory.
    void TearDown() override {
        for (const auto& file : files_) unlink(file.c_str());
        rmdir(dir_.c_str());
    }
    std::string write_file(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // Recorded here so that TearDown can unlink the file.
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST(Md5, MatchesTheReferenceDigests) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each text is hashed both as a std::string and as a pointer with a length, and both must give
    // the reference digest.
    for (const auto& c : cases) {
        EXPECT_EQ(MD5(std::string(c.text)).toString(), c.digest) << '"' << c.text << '"';
        EXPECT_EQ(MD5(c.text, std::strlen(c.text)).toString(), c.digest);
    }
    // An object that was given no input digests to the value of the empty message.
    EXPECT_EQ(MD5().toString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, TextKeepsItsEmbeddedNulBytes) {
    // The explicit length keeps the nul byte, so the string overload must hash all 3 bytes instead
    // of stopping at the nul.
    std::string with_nul("a\0b", 3);
    EXPECT_EQ(MD5(with_nul).toString(), MD5(with_nul.data(), 3).toString());
    EXPECT_NE(MD5(with_nul).toString(), MD5(std::string("a")).toString());
}

TEST(Md5, InputSplitIntoPiecesMatchesWholeInput) {
    const std::string data = pattern_bytes(300);
    const std::string whole = MD5(data).toString();
    // The sizes straddle the 64-byte block and byte 56 of it, where the padding no longer fits and
    // needs another block.
    const std::size_t piece_sizes[] = {1, 2, 3, 7, 55, 56, 57, 63, 64, 65, 127, 128, 129, 299};
    for (std::size_t piece : piece_sizes) {
        MD5 md5;
        for (std::size_t offset = 0; offset < data.size(); offset += piece) {
            md5.update(data.data() + offset, std::min(piece, data.size() - offset));
        }
        EXPECT_EQ(md5.toString(), whole) << "pieces of " << piece;
    }
    MD5 uneven;
    uneven.update(data.substr(0, 10));
    // The updates mix the std::string, unsigned char pointer and plain pointer forms, and include
    // a zero-length update that must change nothing.
    uneven.update(reinterpret_cast<const unsigned char*>(data.data()) + 10, 60);
    uneven.update(data.data() + 70, 0);
    uneven.update(data.substr(70));
    EXPECT_EQ(uneven.toString(), whole);
}

TEST(Md5, InputAfterADigestContinuesTheMessage) {
    const std::string data = pattern_bytes(200);
    // Every position in a block, including those where the padding fills the
    // buffer past the bytes still waiting in it (56 to 63).
    for (std::size_t split = 0; split <= 130; ++split) {
        // The split runs from 0 to 130, which covers more than two blocks, so taking a digest in
        // the middle must not end the message.
        MD5 md5(data.data(), split);
        EXPECT_EQ(md5.toString(), MD5(data.substr(0, split)).toString());
        md5.update(data.substr(split));
        EXPECT_EQ(md5.toString(), MD5(data).toString()) << "digest taken after " << split;
    }
}

TEST(Md5, RepeatedDigestGivesTheSameBytes) {
    MD5 md5(std::string("abc"));
    const unsigned char* first = md5.digest();
    unsigned char copy[16];
    std::memcpy(copy, first, sizeof copy);
    const unsigned char* second = md5.digest();
    // digest returns the same pointer on each call, and its bytes do not change when it is called
    // again.
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::memcmp(copy, second, sizeof copy), 0);
    EXPECT_EQ(MD5::bytesToHexString(second, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, ResetStartsANewMessage) {
    MD5 md5(std::string("something else"));
    md5.digest();
    // After reset, the earlier message and its finished digest are gone.
    md5.reset();
    md5.update(std::string("abc"));
    EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, NullInputAddsNothing) {
    MD5 md5;
    // A null pointer with a nonzero length counts as no input.
    md5.update(static_cast<const void*>(nullptr), 100);
    md5.update(static_cast<const unsigned char*>(nullptr), 5);
    EXPECT_EQ(md5.toString(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(MD5(nullptr, 42).toString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, HexTextIsLowerCaseHighHalfFirst) {
    const unsigned char bytes[] = {0x00, 0x01, 0x0f, 0x10, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(MD5::bytesToHexString(bytes, sizeof bytes), "00010f10abcdefff");
    EXPECT_EQ(MD5::bytesToHexString(bytes, 0), "");
    // A length of zero and a null pointer both give empty text.
    EXPECT_EQ(MD5::bytesToHexString(nullptr, 4), "");
}

TEST(Md5, BitCountCarriesPastThirtyTwoBits) {
    // 2^29 bytes are 2^32 bits: the low word of the bit count wraps here.
    const std::string chunk = pattern_bytes(1 << 20);
    // 512 chunks of 2^20 bytes make 2^29 bytes, or 2^32 bits, so the low word of the count wraps
    // to zero right after the loop; the 100 extra bytes then depend on the carry having reached
    // the high word.
    MD5 md5;
    for (int i = 0; i < 512; ++i) md5.update(chunk);
    md5.update(chunk.data(), 100);
    EXPECT_EQ(md5.toString(), "b1fd4d050aa9c7b1382117b85aeb40b0");
}

TEST_F(Md5Files, FileDigestEqualsDigestOfItsBytes) {
    // Sizes around the 64-byte block and the 1024-byte read chunk.
    const std::size_t sizes[] = {0, 1, 63, 64, 1023, 1024, 1025, 5000};
    for (std::size_t size : sizes) {
        const std::string bytes = pattern_bytes(size);
        const std::string path = write_file("data" + std::to_string(size), bytes);

        std::ifstream by_constructor(path, std::ios::binary);
        EXPECT_EQ(MD5(by_constructor).toString(), MD5(bytes).toString()) << size;
        // The constructor closes the stream once it has read it, and the end of the file does not
        // set badbit.
        EXPECT_FALSE(by_constructor.is_open());
        EXPECT_FALSE(by_constructor.bad());

        std::ifstream by_update(path, std::ios::binary);
        MD5 md5(std::string("prefix"));
        // On a good stream update returns true and adds the file's bytes after the prefix the
        // object already holds.
        EXPECT_TRUE(md5.update(by_update));
        EXPECT_EQ(md5.toString(), MD5(std::string("prefix") + bytes).toString()) << size;
    }
}

TEST_F(Md5Files, StreamAlreadyFailedAddsNothingAndStaysOpen) {
    const std::string path = write_file("data", "abc");
    std::ifstream in(path, std::ios::binary);
    // A stream that has already failed adds nothing, makes update return false, and is left open.
    in.setstate(std::ios::failbit);
    MD5 md5;
    EXPECT_FALSE(md5.update(in));
    EXPECT_TRUE(in.is_open());
    EXPECT_EQ(md5.toString(), "d41d8cd98f00b204e9800998ecf8427e");

    // A file that never opened behaves the same, and the digest is still that of the empty
    // message.
    std::ifstream missing(dir_ + "/no-such-file", std::ios::binary);
    EXPECT_FALSE(md5.update(missing));
    EXPECT_EQ(md5.toString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5Files, StreamWhoseReadFailsEndsWithAFailure) {
    // A directory opens as a file stream, but every read of it fails.
    std::ifstream directory(dir_, std::ios::binary);
    ASSERT_TRUE(directory.is_open());
    MD5 md5;
    EXPECT_FALSE(md5.update(directory));
    // The failed read leaves badbit set, and update closes the stream.
    EXPECT_TRUE(directory.bad());
    EXPECT_FALSE(directory.is_open());

    std::ifstream again(dir_, std::ios::binary);
    MD5 by_constructor(again);
    // The constructor leaves the same badbit behind.
    EXPECT_TRUE(again.bad());
}

TEST_F(Md5Files, StreamWithExceptionsEnabledDoesNotThrow) {
    const std::string path = write_file("data", "abc");
    std::ifstream file(path, std::ios::binary);
    file.exceptions(std::ios::failbit | std::ios::badbit);
    MD5 md5;
    EXPECT_NO_THROW(EXPECT_TRUE(md5.update(file)));
    EXPECT_EQ(md5.toString(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(file.exceptions(), std::ios::failbit | std::ios::badbit);

    std::ifstream directory(dir_, std::ios::binary);
    directory.exceptions(std::ios::badbit);
    EXPECT_NO_THROW(EXPECT_FALSE(md5.update(directory)));
}

}  // namespace
