// Topic grammar of the live feed and the subscription book.
//
// A symbol list ("SHSE.600000,SZSE.000001") and a frequency ("tick", "60s",
// "1d", ...) turn into one MQTT topic per symbol:
//   ticks: "pb/data.api.Tick/<exchange>/<code>"
//   bars:  "pb/data.api.Bar/<frequency>/<exchange>/<code>"
// The book records every topic the caller subscribed: it is the one truth of
// what should be subscribed. Each successful connect of the broker client
// subscribes all of it again, and the requests sent to the broker converge on
// it (vxcsdk_live.h). The book is used from the caller's thread and from the
// MQTT client's threads; one mutex serialises every operation on it.
#pragma once

#include <list>
#include <mutex>
#include <set>
#include <string>

// A number of minutes in seconds, held at the limits of long long where the
// product would not fit (a caller's "99999999999999999999m" must not wrap).
long long minutes_in_seconds(long long minutes);

class CSubscribeManage {
public:
    // Every topic of a topic array lives in a buffer of this size; longer
    // topics are never made.
    static constexpr int kTopicBufferSize = 128;
    static constexpr size_t kMaxTopicLength = kTopicBufferSize - 1;

    CSubscribeManage() = default;
    ~CSubscribeManage() = default;
    CSubscribeManage(const CSubscribeManage&) = delete;
    CSubscribeManage& operator=(const CSubscribeManage&) = delete;

    // Clears `topics`, then appends the topic of every usable item of the
    // symbol list, in list order (duplicates kept). Items that are empty or do
    // not hold exactly one "." are skipped; a topic that is longer than
    // kMaxTopicLength or not a valid MQTT topic filter (not valid UTF-8, a
    // control character or a non-character, a wildcard that does not fill its
    // level or a "#" before the last level) is dropped with an ERROR line.
    // Whole-level wildcards ("SHSE.+", "+.600000") are kept. Returns 0.
    static int to_topics(const char* symbols, const char* frequency, std::list<std::string>& topics);
    // The same topics as a topic array (null when there are none); the
    // receiver releases it with free_topics.
    static char** to_topics_array(const char* symbols, const char* frequency, int& count);
    static char** to_topics_array(const std::list<std::string>& topics);
    static void free_topics(char** topics, int count);
    static void to_qos_list(int* list, int qos, int count);
    // "<exchange>.<code>" of a tick or bar topic; "" for any other shape.
    static std::string get_symbol_from_topic(const char* topic);

    // Records the topics of a symbol list (a topic already there stays once).
    void subscribe(const char* symbols, const char* frequency);
    // Records topics already made with to_topics.
    void subscribe(const std::list<std::string>& topics);
    // Forgets the topics of a symbol list; unknown topics are ignored.
    void unsubscribe(const char* symbols, const char* frequency);
    void unsubscribe(const std::list<std::string>& topics);
    void remove_all();
    // Every recorded topic in ascending byte order as a topic array (null and
    // count 0 when the book is empty).
    char** get_topics(int& count);
    // Every recorded topic in ascending byte order.
    std::list<std::string> topic_list();
    bool contains(const std::string& topic);
    size_t size();
    // A readable list of the book: "SHSE.600000.tick,SHSE.600000.bar.60," ...
    std::string get_string();

    // Around fork() (fork_state.h).
    void lock_for_fork() { mutex.lock(); }
    void unlock_after_fork() { mutex.unlock(); }

private:
    std::mutex mutex;
    // The book holds the topics and nothing else, so that it takes no more
    // memory than its topics however many calls changed it.
    std::set<std::string> topics;
};

extern CSubscribeManage& g_subscribe_manage;

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(const std::string& text);
