// vxi_subscribe and vxi_unsubscribe: symbol lists become topics, recorded in
// the subscription book and requested on the live client.
//
// The book is the truth: a subscription is recorded whether or not the client
// is connected at the moment, and every successful connect subscribes the
// whole book, so no subscription is lost between vxi_init and the first
// connect or while the client reconnects. A change of the book and the
// requests it needs are ordered with the connect callback's read of the book
// (live_subscribe, live_unsubscribe), so the broker ends up holding the book.
#include "log.h"
#include "subscribe_manage.h"
#include "vxcsdk.h"
#include "vxcsdk_live.h"

#include <cstdlib>
#include <list>
#include <string>

// A number of minutes followed by "m" becomes the same span in seconds
// followed by "s" ("1m" -> "60s"); any other text stays as it is. A count
// beyond the range of seconds is held at its limit.
std::string convert_frequency_unit(const char* frequency) {
    if (frequency == nullptr) return std::string();
    std::string text(frequency);
    if (text.find('m') == std::string::npos) return text;
    return std::to_string(minutes_in_seconds(std::strtoll(frequency, nullptr, 10))) + "s";
}

extern "C" {

VXDATA_API int vxi_subscribe(const char* symbols, const char* frequency, bool unsubscribe_previous) {
    if (refused_in_child()) return kRefusedInChild;
    try {
        const std::string converted = convert_frequency_unit(frequency);
        std::list<std::string> topics;
        CSubscribeManage::to_topics(symbols, converted.c_str(), topics);
        live_subscribe(topics, unsubscribe_previous);
        return 0;
    } catch (...) {
        return -1;
    }
}

VXDATA_API int vxi_unsubscribe(const char* symbols, const char* frequency) {
    if (refused_in_child()) return kRefusedInChild;
    try {
        const std::string converted = convert_frequency_unit(frequency);
        std::list<std::string> topics;
        CSubscribeManage::to_topics(symbols, converted.c_str(), topics);
        if (!topics.empty()) live_unsubscribe(topics);
    } catch (...) {
    }
    return 0;
}

}  // extern "C"
