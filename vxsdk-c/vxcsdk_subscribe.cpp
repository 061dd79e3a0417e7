// vxi_subscribe and vxi_unsubscribe: symbol lists become topics, recorded in
// the subscription book and requested on the live client.
//
// The book is the truth: a subscription is recorded whether or not the client
// is connected at the moment, and every successful connect subscribes the
// whole book, so no subscription is lost between vxi_init and the first
// connect or while the client reconnects.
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

// Asks the client to drop every recorded topic. 0 when that was sent, when no
// client exists, when the client is not connected (the broker keeps nothing
// of a clean session then) or when the book is empty; -1 when the client
// refused the request.
int unsubscribe_all_topic() {
    std::list<std::string> topics = g_subscribe_manage.topic_list();
    if (topics.empty()) return 0;
    return live_unsubscribe_topics(topics) == LiveRequest::refused ? -1 : 0;
}

extern "C" {

VXDATA_API int vxi_subscribe(const char* symbols, const char* frequency, bool unsubscribe_previous) {
    try {
        const std::string converted = convert_frequency_unit(frequency);
        if (unsubscribe_previous) {
            if (unsubscribe_all_topic() != 0) return -1;
            g_subscribe_manage.remove_all();
        }
        std::list<std::string> topics;
        CSubscribeManage::to_topics(symbols, converted.c_str(), topics);
        if (topics.empty()) return 0;
        // Recorded before the request: a connect completing meanwhile
        // subscribes them with the rest of the book.
        g_subscribe_manage.subscribe(topics, symbols, converted.c_str());
        live_subscribe_topics(topics);
        return 0;
    } catch (...) {
        return -1;
    }
}

VXDATA_API int vxi_unsubscribe(const char* symbols, const char* frequency) {
    try {
        const std::string converted = convert_frequency_unit(frequency);
        std::list<std::string> topics;
        CSubscribeManage::to_topics(symbols, converted.c_str(), topics);
        if (topics.empty()) return 0;
        // Forgotten before the request, so that a connect completing
        // meanwhile does not subscribe them again.
        g_subscribe_manage.unsubscribe(topics);
        live_unsubscribe_topics(topics);
    } catch (...) {
    }
    return 0;
}

}  // extern "C"
