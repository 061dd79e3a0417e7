// Error texts, SDK identity and GB2312/UTF-8 conversion.
#include "vxcsdk.h"
#include "vxcsdk_query.h"

#include <boost/locale/encoding.hpp>

#include <cstring>
#include <mutex>
#include <string>

// ---- Error texts ------------------------------------------------------------

namespace {

struct ErrorText {
    int code;
    const char* text;
};

// Constant data, complete before any thread can look it up.
constexpr ErrorText kErrorTexts[] = {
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
};

}  // namespace

// ---- SDK identity -----------------------------------------------------------

const char* const g_sdk_c_version = "3.1.6";

namespace {

// Never destroyed (the rule for process-wide objects, vxcsdk.h): a query
// still under way on a thread the library cannot join reads the identity
// while the process ends.
std::mutex g_identity_mutex VXDATA_INIT_ORDER(VXDATA_ORDER_IDENTITY);  // guards g_identity; a leaf lock
CNeverDestroyed<CSdkIdentity> g_identity_storage VXDATA_INIT_ORDER(VXDATA_ORDER_IDENTITY);
CSdkIdentity& g_identity = g_identity_storage.object;

// ---- Text conversion ----------------------------------------------------------

constexpr size_t kIconvBufSize = 1024;
// Shared by both conversions; a result stays until the next conversion.
char g_iconv_buf[kIconvBufSize];

// Length of the longest prefix of s, at most limit bytes, that does not split
// a UTF-8 sequence.
size_t utf8_cut(const std::string& s, size_t limit) {
    if (s.size() <= limit) return s.size();
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Same for GB2312: bytes below 0x80 stand alone, others come in pairs.
size_t gb2312_cut(const std::string& s, size_t limit) {
    if (s.size() <= limit) return s.size();
    size_t n = 0;
    while (n < limit) {
        const size_t width = static_cast<unsigned char>(s[n]) < 0x80 ? 1 : 2;
        if (n + width > limit) break;
        n += width;
    }
    return n;
}

template <typename Convert, typename Cut>
const char* convert_into_buffer(const char* text, Convert convert, Cut cut) {
    g_iconv_buf[0] = '\0';
    if (text == nullptr) return g_iconv_buf;
    try {
        const std::string result = convert(text);
        const size_t n = cut(result, kIconvBufSize - 1);
        std::memcpy(g_iconv_buf, result.data(), n);
        g_iconv_buf[n] = '\0';
    } catch (...) {
        g_iconv_buf[0] = '\0';
    }
    return g_iconv_buf;
}

}  // namespace

CSdkIdentity get_sdk_identity() {
    std::lock_guard<std::mutex> lock(g_identity_mutex);
    return g_identity;
}

void identity_lock_for_fork() { g_identity_mutex.lock(); }

void identity_unlock_after_fork() { g_identity_mutex.unlock(); }

extern "C" {

VXDATA_API const char* vxi_strerror(int code) {
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == code) return entry.text;
    }
    return "";
}

VXDATA_API void vxi_set_version(const char* version, const char* lang, const char* arch,
                                const char* os) {
    try {
        // The identity travels as gRPC metadata, which carries printable ASCII
        // only; a text it cannot carry is refused and the old value kept.
        auto acceptable = [](const char* text) { return is_valid_metadata_value(text); };
        std::lock_guard<std::mutex> lock(g_identity_mutex);
        if (version != nullptr && acceptable(version)) g_identity.version = version;
        if (lang != nullptr && acceptable(lang)) g_identity.language = lang;
        if (arch != nullptr && arch[0] != '\0' && acceptable(arch)) g_identity.arch = arch;
        if (os != nullptr && os[0] != '\0' && acceptable(os)) g_identity.os = os;
    } catch (...) {
    }
}

VXDATA_API const char* vxi_get_c_version(void) { return g_sdk_c_version; }

VXDATA_API const char* vxi_gbk2utf(const char* text) {
    return convert_into_buffer(
        text,
        [](const char* in) {
            return boost::locale::conv::to_utf<char>(in, in + std::strlen(in), "GB2312",
                                                     boost::locale::conv::skip);
        },
        utf8_cut);
}

VXDATA_API const char* vxi_utf2gbk(const char* text) {
    return convert_into_buffer(
        text,
        [](const char* in) {
            return boost::locale::conv::from_utf<char>(in, in + std::strlen(in), "GB2312",
                                                       boost::locale::conv::skip);
        },
        gb2312_cut);
}

}  // extern "C"
