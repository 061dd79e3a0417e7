/*
 * Turns symbol lists into MQTT topic filters, checks each filter against MQTT's rules and keeps
 * the subscribed ones in a process-wide book. to_topics splits the list at commas and dots, builds
 * each topic with make_topic and passes it through topic_fault, which relies on is_valid_utf8 and
 * code_points. The book methods then insert or erase those topics in a std::set under one mutex.
 * Topic arrays for the broker client are built from a snapshot taken under that lock and released
 * with free_topics. get_string maps each recorded topic back to a readable item through book_item
 * and leading_number.
 */
#include "subscribe_manage.h"

#include "log.h"
#include "vxcsdk.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Never destroyed (the rule at CNeverDestroyed, vxcsdk.h): a caller's thread
// may still subscribe while the process ends.
CNeverDestroyed<CSubscribeManage> g_subscribe_manage_storage VXDATA_INIT_ORDER(VXDATA_ORDER_SUBSCRIBE);
}  // namespace
CSubscribeManage& g_subscribe_manage = g_subscribe_manage_storage.object;

namespace {

const char kTickTopicHead[] = "pb/data.api.Tick/";
const char kBarTopicHead[] = "pb/data.api.Bar/";

// Splits at every separator; empty pieces are kept.
std::vector<std::string> split(const std::string& text, char separator) {
    // Example: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Printable ASCII as is, every other byte as \xNN, for log lines.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Four characters of "\xNN" plus the terminating NUL.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// The code points of a text that is valid UTF-8.
std::vector<char32_t> code_points(const std::string& text) {
    std::vector<char32_t> points;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = s[i];
        size_t extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
        // The lead byte keeps 0x3f >> extra of its bits: for "é" (C3 A9) extra is 1, the lead
        // gives 0xC3 & 0x1f = 3, and (3 << 6) | 0x29 gives U+00E9.
        char32_t point = extra == 0 ? c : c & (0x3f >> extra);
        for (size_t k = 1; k <= extra && i + k < text.size(); ++k) point = (point << 6) | (s[i + k] & 0x3f);
        points.push_back(point);
        i += extra + 1;
    }
    return points;
}

std::string make_topic(const std::string& exchange, const std::string& code, const char* frequency) {
    // strcasecmp makes "TICK" and "Tick" tick topics too; any other frequency, empty included,
    // becomes the bar level, so ("SHSE", "600000", "60s") gives "pb/data.api.Bar/60s/SHSE/600000".
    if (strcasecmp(frequency, "tick") == 0) return kTickTopicHead + exchange + "/" + code;
    return kBarTopicHead + std::string(frequency) + "/" + exchange + "/" + code;
}

// Why MQTT does not allow a topic filter; "" when it does. MQTT forbids the
// control characters U+0001-U+001F and U+007F-U+009F and the non-characters
// in topics, and a wildcard must fill its level ("+" any level, "#" only the
// last). The broker closes the connection on such a filter, and every
// reconnect would send it again, so one bad symbol would take the whole feed
// down.
std::string topic_fault(const std::string& topic) {
    if (topic.size() > CSubscribeManage::kMaxTopicLength) {
        return "its topic is longer than " + std::to_string(CSubscribeManage::kMaxTopicLength) + " characters";
    }
    // Must come before code_points, which decodes lengths from lead bytes and assumes well-formed
    // input.
    if (!is_valid_utf8(topic)) return "its topic is not valid UTF-8";
    for (char32_t c : code_points(topic)) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return "its topic holds a control character";
        // (c & 0xfffe) == 0xfffe catches the last two code points of every plane: U+1FFFF & 0xfffe
        // is 0xfffe.
        if ((c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe) return "its topic holds a non-character";
    }
    const std::vector<std::string> levels = split(topic, '/');
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& level = levels[i];
        const bool last = i + 1 == levels.size();
        // A "+" must be the whole level: "SHSE.+" gives the level "+" and passes, while "SHSE.60+"
        // gives "60+" and fails.
        if (level.find('+') != std::string::npos && level != "+") return "its topic holds a misplaced wildcard";
        if (level.find('#') != std::string::npos && (level != "#" || !last)) {
            return "its topic holds a misplaced wildcard";
        }
    }
    return std::string();
}

// Topics the broker client can send: valid MQTT topic filters that fit a
// topic buffer. Others are dropped with an ERROR line.
bool usable_topic(const std::string& topic, const std::string& item) {
    const std::string fault = topic_fault(topic);
    if (fault.empty()) return true;
    // The log names the caller's item rather than the built topic, escaped so control bytes cannot
    // break the line.
    log_error("subscription of \"" + printable(item) + "\" dropped: " + fault);
    return false;
}

// The leading decimal number of a text as strtol reads it (0 when none).
long long leading_number(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string book_item(const std::string& topic) {
    std::vector<std::string> seg = split(topic, '/');
    if (seg.size() < 4) return std::string();
    auto at = [&seg](size_t i) { return i < seg.size() ? seg[i] : std::string(); };
    if (seg[1] == "data.api.Tick") return seg[2] + "." + seg[3] + ".tick";
    if (seg[1] != "data.api.Bar") return std::string();
    const std::string& frequency = seg[2];
    // at() yields "" past the end, so a four-level bar topic such as "pb/data.api.Bar/60s/SHSE"
    // gives "SHSE.".
    std::string symbol = at(3) + "." + at(4);
    if (frequency.find('d') != std::string::npos) return symbol + ".bar.daily";
    // "60s" reads as 60 and "5m" as 5, converted to 300 below; "s" alone reads as 0.
    long long span = leading_number(frequency);
    if (frequency.find('m') != std::string::npos) span = minutes_in_seconds(span);
    return symbol + ".bar." + std::to_string(span);
}

}  // namespace

long long minutes_in_seconds(long long minutes) {
    long long seconds = 0;
    // Saturates rather than wraps: 2^62 minutes gives LLONG_MAX, and -2^62 gives LLONG_MIN.
    if (!__builtin_mul_overflow(minutes, 60LL, &seconds)) return seconds;
    return minutes < 0 ? LLONG_MIN : LLONG_MAX;
}

bool is_valid_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // Lead bytes C0, C1 and F5-FF, and a continuation byte 80-BF in lead position, all fall to
        // the final else and fail.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            if (c == 0xe0) lo = 0xa0;  // no overlong forms
            if (c == 0xed) hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            if (c == 0xf0) lo = 0x90;  // no overlong forms
            if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, which must be inside the text: a lone
        // "\xC3" has i 0, extra 1 and n 1, so it fails.
        if (i + extra >= n) return false;  // truncated sequence
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k <= extra; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
        }
        i += extra + 1;
    }
    return true;
}

int CSubscribeManage::to_topics(const char* symbols, const char* frequency, std::list<std::string>& topics) {
    topics.clear();
    if (symbols == nullptr) return 0;
    if (frequency == nullptr) frequency = "";
    for (const std::string& item : split(symbols, ',')) {
        if (item.empty()) continue;
        std::vector<std::string> parts = split(item, '.');
        // "SHSE.600000.x" gives three parts and "SHSE" one, and both are skipped silently, without
        // the ERROR line that usable_topic writes.
        if (parts.size() != 2) continue;
        std::string topic = make_topic(parts[0], parts[1], frequency);
        if (usable_topic(topic, item)) topics.push_back(std::move(topic));
    }
    return 0;
}

char** CSubscribeManage::to_topics_array(const char* symbols, const char* frequency, int& count) {
    std::list<std::string> topics;
    to_topics(symbols, frequency, topics);
    count = static_cast<int>(topics.size());
    return to_topics_array(topics);
}

char** CSubscribeManage::to_topics_array(const std::list<std::string>& topics) {
    if (topics.empty()) return nullptr;
    char** array = new char*[topics.size()];
    size_t i = 0;
    for (const std::string& topic : topics) {
        // The zero-initialised buffer with at most kMaxTopicLength bytes copied always keeps its
        // last byte as the terminator.
        array[i] = new char[kTopicBufferSize]();
        std::memcpy(array[i], topic.data(), std::min(topic.size(), kMaxTopicLength));
        ++i;
    }
    return array;
}

void CSubscribeManage::free_topics(char** topics, int count) {
    if (topics == nullptr) return;
    // count must be the one returned with the array, or buffers leak or are freed twice.
    for (int i = 0; i < count; ++i) delete[] topics[i];
    delete[] topics;
}

void CSubscribeManage::to_qos_list(int* list, int qos, int count) {
    for (int i = 0; i < count; ++i) list[i] = qos;
}

std::string CSubscribeManage::get_symbol_from_topic(const char* topic) {
    if (topic == nullptr) return std::string();
    std::vector<std::string> seg = split(topic, '/');
    if (seg.size() == 4) return seg[2] + "." + seg[3];
    if (seg.size() == 5) return seg[3] + "." + seg[4];
    return std::string();
}

void CSubscribeManage::subscribe(const char* symbols, const char* frequency) {
    std::list<std::string> made;
    // Topics are built and checked before the lock, so parsing and error logging never hold the
    // book's mutex.
    to_topics(symbols, frequency, made);
    subscribe(made);
}

void CSubscribeManage::subscribe(const std::list<std::string>& made) {
    std::lock_guard<std::mutex> lock(mutex);
    topics.insert(made.begin(), made.end());
}

void CSubscribeManage::unsubscribe(const char* symbols, const char* frequency) {
    std::list<std::string> made;
    to_topics(symbols, frequency, made);
    unsubscribe(made);
}

void CSubscribeManage::unsubscribe(const std::list<std::string>& made) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& topic : made) topics.erase(topic);
}

void CSubscribeManage::remove_all() {
    std::lock_guard<std::mutex> lock(mutex);
    topics.clear();
}

char** CSubscribeManage::get_topics(int& count) {
    // count and array come from one snapshot, so they agree even if another thread changes the
    // book meanwhile.
    std::list<std::string> all = topic_list();
    count = static_cast<int>(all.size());
    return to_topics_array(all);
}

std::list<std::string> CSubscribeManage::topic_list() {
    std::lock_guard<std::mutex> lock(mutex);
    // A copy, so callers iterate without the lock; a std::set hands topics out in ascending byte
    // order.
    return std::list<std::string>(topics.begin(), topics.end());
}

bool CSubscribeManage::contains(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex);
    return topics.count(topic) != 0;
}

size_t CSubscribeManage::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return topics.size();
}

std::string CSubscribeManage::get_string() {
    std::string text;
    for (const std::string& topic : topic_list()) {
        // Topics of fewer than four levels have no exchange and code to show; example:
        // "pb/data.api.Tick/SHSE/600000" adds "SHSE.600000.tick,".
        if (split(topic, '/').size() < 4) continue;
        text += book_item(topic) + ",";
    }
    return text;
}
