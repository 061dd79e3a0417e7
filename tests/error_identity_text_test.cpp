// Error texts, SDK identity, GB2312/UTF-8 conversion and the result buffer.
#include "query_memory.h"
#include "vxcsdk.h"
#include "vxdata_csdk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each listed code has its text. Codes outside the table (negative, 1, 1013, 1203, 99999) give a
// non-null empty string.
TEST(ErrorTexts, EveryCodeHasItsTextAndUnknownCodesGiveEmptyText) {
    struct Case {
        int code;
        const char* text;
    };
    const Case table[] = {
        {0, "成功"},
        {1000, "错误或无效的token"},
        {1001, "无法连接到终端服务"},
        {1002, "无法连接到历史行情服务"},
        {1010, "无法获取鹞石服务器地址列表"},
        {1011, "消息包解析错误"},
        {1012, "网络消息包解析错误"},
        {1014, "历史行情服务调用错误"},
        {1017, "基本面数据服务调用错误"},
        {1021, "非法日期格式"},
        {1022, "执行超时"},
        {1200, "实时行情服务连接失败"},
        {1201, "实时行情服务连接断开"},
        {1202, "订阅实时行情失败"},
        {-1, ""},
        {1, ""},
        {1013, ""},
        {1203, ""},
        {99999, ""},
    };
    for (const Case& c : table) {
        const char* text = vxi_strerror(c.code);
        ASSERT_NE(text, nullptr) << c.code;
        EXPECT_STREQ(text, c.text) << c.code;
    }
}

TEST(ErrorTexts, NamedCodesMatchTheTable) {
    EXPECT_EQ(VXI_OK, 0);
    EXPECT_EQ(VXI_ERR_NO_SERVER_LIST, 1010);
    EXPECT_EQ(VXI_ERR_LIVE_CONNECT, 1200);
    EXPECT_EQ(VXI_ERR_SUBSCRIBE, 1202);
}

TEST(SdkIdentity, SetVersionFollowsItsRulesAndLibraryVersionNeverChanges) {
    struct Step {
        const char* version;
        const char* lang;
        const char* arch;
        const char* os;
        CSdkIdentity expected;
    };
    // The steps run in order, and each expectation depends on the state the step before it left. A
    // null argument keeps the field as it was. An empty version or language is stored, but an
    // empty arch or os is ignored. A field holding a control or non-ASCII byte is refused on its
    // own while the others still apply. "6\x7f" "4" is split so that the hex escape does not
    // absorb the 4.
    const Step steps[] = {
        {nullptr, nullptr, nullptr, nullptr, {"3.0.0", "C", "64", "linux-x86_64"}},
        {"3.0.6", "c++", nullptr, nullptr, {"3.0.6", "c++", "64", "linux-x86_64"}},
        {nullptr, nullptr, "", "", {"3.0.6", "c++", "64", "linux-x86_64"}},
        {"", "", "32", "linux-arm", {"", "", "32", "linux-arm"}},
        {"3.0.0", "C", "64", "linux-x86_64", {"3.0.0", "C", "64", "linux-x86_64"}},
        // Texts that cannot travel as call metadata are refused, one by one.
        {"3.0.7\n", "c\x01", "6\x7f" "4", "linux\xe4\xb8\xad", {"3.0.0", "C", "64", "linux-x86_64"}},
        {"3.0.7", "c\r\n", nullptr, nullptr, {"3.0.7", "C", "64", "linux-x86_64"}},
        {"3.0.0", nullptr, nullptr, nullptr, {"3.0.0", "C", "64", "linux-x86_64"}},
    };
    for (const Step& step : steps) {
        vxi_set_version(step.version, step.lang, step.arch, step.os);
        const CSdkIdentity now = get_sdk_identity();
        EXPECT_EQ(now.version, step.expected.version);
        EXPECT_EQ(now.language, step.expected.language);
        EXPECT_EQ(now.arch, step.expected.arch);
        EXPECT_EQ(now.os, step.expected.os);
        // The library's own version stays "3.1.6" whatever vxi_set_version is given.
        EXPECT_STREQ(vxi_get_c_version(), "3.1.6");
    }
}

const std::string kChineseUtf8 = "中文";
// The table expects this byte sequence and kChineseUtf8 to convert into each other in both
// directions.
const std::string kChineseGb = "\xD6\xD0\xCE\xC4";

TEST(TextConversion, ConvertsBothWaysAndSkipsInvalidBytes) {
    struct Case {
        const char* name;
        const char* (*convert)(const char*);
        std::string input;
        std::string expected;
    };
    // Invalid bytes are dropped and their neighbours kept. The literals are split after \xFF so
    // that the hex escape ends there.
    const Case table[] = {
        {"empty gb", vxi_gbk2utf, "", ""},
        {"ascii utf", vxi_utf2gbk, "SHSE.600000", "SHSE.600000"},
        {"ascii gb", vxi_gbk2utf, "SHSE.600000", "SHSE.600000"},
        {"chinese to gb", vxi_utf2gbk, kChineseUtf8, kChineseGb},
        {"chinese to utf", vxi_gbk2utf, kChineseGb, kChineseUtf8},
        {"invalid gb byte", vxi_gbk2utf, "\xD6\xD0\xFF" "ab\xCE\xC4", "中ab文"},
        {"invalid utf byte", vxi_utf2gbk, "a\xFF" "b", "ab"},
    };
    for (const Case& c : table) {
        EXPECT_EQ(std::string(c.convert(c.input.c_str())), c.expected) << c.name;
    }
}

TEST(TextConversion, NullGivesEmptyText) {
    EXPECT_STREQ(vxi_gbk2utf(nullptr), "");
    EXPECT_STREQ(vxi_utf2gbk(nullptr), "");
}

// Results stop at 1023 bytes and never end in a partial character. 341 three-byte characters fill
// 1023 bytes, because a 342nd would need 1026. "ab" plus 510 two-byte characters is 1022 bytes,
// because one more would need 1024. Plain ASCII fills all 1023.
TEST(TextConversion, LongResultsAreCutAtACharacterWithinTheBuffer) {
    std::string gb;
    for (int i = 0; i < 2000; ++i) gb += kChineseGb.substr(0, 2);  // "中" x 2000
    const std::string utf = vxi_gbk2utf(gb.c_str());
    EXPECT_EQ(utf.size(), 1023u);  // 341 three-byte characters
    EXPECT_EQ(utf.substr(0, 3), "中");
    EXPECT_EQ(utf.substr(1020), "中");

    std::string utf_in;
    for (int i = 0; i < 1000; ++i) utf_in += "中";
    const std::string gb_out = vxi_utf2gbk(("ab" + utf_in).c_str());
    EXPECT_EQ(gb_out.size(), 1022u);  // "ab" and 510 two-byte characters; no half character
    EXPECT_EQ(gb_out.substr(1020), "\xD6\xD0");

    const std::string ascii(5000, 'x');
    EXPECT_EQ(std::string(vxi_utf2gbk(ascii.c_str())), std::string(1023, 'x'));
}

TEST(TextConversion, SecondCallOverwritesTheFirstResult) {
    // Both converters return the same buffer, so each call overwrites the last result.
    const char* first = vxi_gbk2utf("first");
    const char* second = vxi_utf2gbk("second");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "second");
}

TEST(ResultBuffer, IsOneBufferPerThreadThatHoldsWhatItIsAskedFor) {
    // On one thread the same buffer comes back from reserve_result_space and get_returnbuf. Its
    // size, 20971520, is 20 × 1048576 bytes, and a smaller request returns the same buffer.
    char* buffer = reserve_result_space(kReturnBufferSize);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(get_returnbuf(), buffer);
    EXPECT_EQ(kReturnBufferSize, 20971520u);
    buffer[0] = 'a';
    buffer[kReturnBufferSize - 1] = 'z';  // the whole size is usable
    EXPECT_EQ(buffer[kReturnBufferSize - 1], 'z');
    EXPECT_EQ(reserve_result_space(10), buffer);
}

}  // namespace
