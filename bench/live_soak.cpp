// Soak of the live feed's recovery from broker crashes. A real mosquitto on
// loopback is killed (SIGKILL) and restarted again and again while a
// publisher streams numbered ticks at a fixed rate. The library and a bare
// MQTT subscriber that retries every 10 ms receive the same stream, and the
// program prints for both, side by side:
//   - recoveries: windows of the broker in which a tick arrived,
//   - broker up -> first tick: median and maximum over the restarts,
//   - ticks lost while connected: numbers missing between two ticks of one
//     connection,
//   - ticks of the windows received: what arrived of the ticks published
//     while the broker was up (the rest went out before the subscriber had
//     subscribed again).
//
//   live_soak [restarts=10] [ticks per second=2000] [seed=1]
//
// Outages last 0.4 to 1.7 s and windows 2 to 6 s, drawn from the seed.
#include "data.pb.h"
#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "mqtt_wire.h"
#include "platform_server.h"
#include "vxdata_csdk.h"
#include "vxdata_def.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Allowed on the broker for the library and handed to it through vxi_set_token.
const char kToken[] = "soak-token";
const char kTopic[] = "pb/data.api.Tick/SHSE/600000";
// Registered with the broker in main and sent in the bare subscriber's CONNECT.
const char kBareUser[] = "vx-soak-bare";
const char kBarePassword[] = "bare-secret";

// What one subscriber saw: ticks (by number) and the starts and ends of its
// connections, in order.
struct Seen {
    // Connection events share the stream with ticks so that figures_of can reset its gap count at
    // each boundary.
    enum Kind { tick, connected, disconnected };
    Kind kind;
    int64_t number;
    Clock::time_point at;
};

// Guarded by a mutex because the library's callback and the bare subscriber's thread add entries
// while main may read them. all() returns a copy, taken under the lock.
class Recording {
public:
    void add(Seen::Kind kind, int64_t number = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(Seen{kind, number, Clock::now()});
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Globals, because the C callback receives no user pointer to reach a Recording through.
Recording g_library;
Recording g_bare;

// The tick's number travels in created_at.seconds. A payload that does not parse gives -1.
int64_t tick_number(const void* data, int len) {
    data::api::Tick tick;
    if (!tick.ParseFromArray(data, len)) return -1;
    return tick.created_at().seconds();
}

// The C callback: live ticks come as Tick records.
void on_library_event(const char* type, void* data, int len) {
    // The length is checked against sizeof(Tick) before the record is cast. Its created_at holds
    // the number the publisher put there. Event types other than these three are ignored.
    if (std::strcmp(type, "data.api.Tick") == 0 && len == static_cast<int>(sizeof(Tick))) {
        g_library.add(Seen::tick, static_cast<int64_t>(static_cast<const Tick*>(data)->created_at));
    } else if (std::strcmp(type, "md-connected") == 0) {
        g_library.add(Seen::connected);
    } else if (std::strcmp(type, "md-disconnected") == 0) {
        g_library.add(Seen::disconnected);
    }
}

// Only the fields the soak needs; the sequence number rides in created_at.seconds, matching
// tick_number.
std::string tick_payload(int64_t number) {
    data::api::Tick tick;
    tick.set_symbol("SHSE.600000");
    tick.set_price(10.5f);
    tick.mutable_created_at()->set_seconds(number);
    return tick.SerializeAsString();
}

// Publishes ticks numbered 1, 2, ... at a fixed rate; reconnects every 10 ms
// while the broker is down. Remembers when each successful publish was made.
class Publisher {
public:
    // Period in microseconds; for example, 2000 ticks/s gives 500 µs. The integer division gives 0
    // for rates above one million.
    Publisher(int port, std::string user, std::string password, int rate)
        : port_(port), user_(std::move(user)), password_(std::move(password)), period_(1000000 / rate) {}

    void start() { thread_ = std::thread([this] { run(); }); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Numbers published successfully within [from, to).
    size_t published_between(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(published_.begin(), published_.end(), [&](Clock::time_point at) {
            return at >= from && at < to;
        }));
    }

private:
    // A failed connect waits 10 ms and resets next, so there is no catch-up burst after
    // reconnecting. A failed publish still uses up its number but is not recorded, and it drops
    // the connection so the next pass reconnects.
    void run() {
        vxstandin::MqttPublisher publisher;
        int64_t number = 0;
        Clock::time_point next = Clock::now();
        while (!done_) {
            if (!publisher.connected() && !publisher.connect(port_, user_, password_, "vx-soak-publisher")) {
                std::this_thread::sleep_for(10ms);
                next = Clock::now();
                continue;
            }
            if (publisher.publish(kTopic, tick_payload(++number))) {
                std::lock_guard<std::mutex> lock(mutex_);
                published_.push_back(Clock::now());
            } else {
                publisher.disconnect();
            }
            next += period_;
            std::this_thread::sleep_until(next);
        }
    }

    const int port_;
    const std::string user_;
    const std::string password_;
    const std::chrono::microseconds period_;
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Clock::time_point> published_;
};

// The bare subscriber: MQTT 3.1.1 over a plain socket, one SUBSCRIBE, and a
// new connect every 10 ms while the broker is down.
class BareSubscriber {
public:
    explicit BareSubscriber(int port) : port_(port) {}
    void start() { thread_ = std::thread([this] { run(); }); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    // Each connect waits at most 100 ms. Polling every 100 ms lets stop() be noticed while no
    // traffic comes. A poll error or an unreadable packet ends the connection and records
    // "disconnected". Non-PUBLISH packets, including the SUBACK, are skipped. A QoS 0 PUBLISH body
    // is the topic string followed directly by the payload.
    void run() {
        namespace mqtt = vxstandin::mqtt;
        while (!done_) {
            const int fd = mqtt::connect_loopback(port_, 100ms);
            if (fd < 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (subscribe(fd)) {
                g_bare.add(Seen::connected);
                mqtt::Packet packet;
                while (!done_) {
                    pollfd pfd{fd, POLLIN, 0};
                    const int ready = ::poll(&pfd, 1, 100);
                    if (ready == 0) continue;
                    if (ready < 0 || !mqtt::read_packet(fd, packet, 2000ms)) break;
                    if (packet.type != mqtt::kPublish) continue;
                    mqtt::BodyReader in(packet.body);
                    std::string topic;
                    if (!in.string(topic)) continue;
                    const std::string payload = in.rest();
                    g_bare.add(Seen::tick, tick_number(payload.data(), static_cast<int>(payload.size())));
                }
                g_bare.add(Seen::disconnected);
            }
            ::close(fd);
            if (!done_) std::this_thread::sleep_for(10ms);
        }
    }

    // CONNECT for MQTT 3.1.1 (protocol level 4) with a keep-alive of 20 s, then the client id,
    // user and password in that order. It succeeds only on a two-byte CONNACK with return code 0.
    // SUBSCRIBE must carry fixed-header flags 2; here it uses packet id 1 and asks for QoS 0 (the
    // trailing zero byte). The SUBACK is not awaited; the read loop skips it.
    bool subscribe(int fd) {
        namespace mqtt = vxstandin::mqtt;
        std::string body;
        mqtt::put_string(body, "MQTT");
        body += static_cast<char>(4);
        body += static_cast<char>(0xc2);  // user name, password, clean session
        mqtt::put_u16(body, 20);
        mqtt::put_string(body, "vx-soak-bare");
        mqtt::put_string(body, kBareUser);
        mqtt::put_string(body, kBarePassword);
        mqtt::Packet reply;
        if (!mqtt::send_all(fd, mqtt::frame(mqtt::kConnect, 0, body)) || !mqtt::read_packet(fd, reply, 2000ms) ||
            reply.type != mqtt::kConnack || reply.body.size() != 2 || reply.body[1] != 0) {
            return false;
        }
        std::string sub;
        mqtt::put_u16(sub, 1);
        mqtt::put_string(sub, kTopic);
        sub += '\0';
        return mqtt::send_all(fd, mqtt::frame(mqtt::kSubscribe, 2, sub));
    }

    const int port_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// From the moment start_again returned to the end of the drawn up time.
struct Window {
    Clock::time_point up;
    Clock::time_point down;
};

struct Figures {
    size_t recoveries = 0;
    std::vector<double> first_tick_ms;  // per recovered window
    std::vector<double> per_window_ms;  // per window; -1 when no tick came
    size_t lost_while_connected = 0;
    size_t received_in_windows = 0;
};

// First pass: for each window, ticks that arrived within [up, down) are counted; the earliest
// gives the first-tick delay and one recovery. A window with no tick keeps -1. Second pass: gaps
// between consecutive ticks of one connection, with any connect or disconnect event resetting. For
// example, 5, 6, 9 adds 2. Repeated or lower numbers add nothing. Ticks outside windows still
// count in the second pass.
Figures figures_of(const std::vector<Seen>& seen, const std::vector<Window>& windows) {
    Figures f;
    for (const Window& w : windows) {
        bool first = true;
        f.per_window_ms.push_back(-1);
        for (const Seen& s : seen) {
            if (s.kind != Seen::tick || s.at < w.up || s.at >= w.down) continue;
            ++f.received_in_windows;
            if (first) {
                f.first_tick_ms.push_back(std::chrono::duration<double, std::milli>(s.at - w.up).count());
                f.per_window_ms.back() = f.first_tick_ms.back();
                ++f.recoveries;
                first = false;
            }
        }
    }
    int64_t last = -1;
    for (const Seen& s : seen) {
        if (s.kind != Seen::tick) {
            last = -1;  // a connection begins or ends
            continue;
        }
        if (last >= 0 && s.number > last + 1) f.lost_while_connected += static_cast<size_t>(s.number - last - 1);
        last = s.number;
    }
    return f;
}

// Returns 0 for no values, so the table shows 0 when no window recovered.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Gives 0 instead of dividing by zero or by a negative value.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
    // std::atoi yields 0 for text that is not a number, so a bad restart count or rate falls into
    // the usage message; a seed of 0 is accepted.
    const int restarts = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 2000;
    const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
    if (restarts <= 0 || rate <= 0) {
        std::fprintf(stderr, "usage: live_soak [restarts] [ticks per second] [seed]\n");
        return 2;
    }

    vxstandin::MosquittoBroker broker;
    broker.allow_library(kToken);
    broker.add_user(kBareUser, kBarePassword);
    vxstandin::PlatformServer platform;
    if (!broker.start() || !platform.start()) {
        std::fprintf(stderr, "cannot start mosquitto or the discovery stand-in\n");
        return 1;
    }
    platform.set_service_address("ds-live-sub", broker.address());
    // The library is pointed at the discovery server, given its token, callback and tick
    // subscription, and must start before the publisher begins.
    vxi_set_serv_addr(platform.address().c_str());
    vxi_set_token(kToken);
    vxi_set_event_callback(&on_library_event);
    vxi_subscribe("SHSE.600000", "tick", false);
    if (vxi_start() != 0) {
        std::fprintf(stderr, "the library did not connect\n");
        return 1;
    }

    Publisher publisher(broker.port(), broker.publisher_user(), broker.publisher_password(), rate);
    BareSubscriber bare(broker.port());
    publisher.start();
    bare.start();

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> outage_ms(400, 1700);
    std::uniform_int_distribution<int> window_ms(2000, 6000);
    std::vector<Window> windows;
    // A warm-up before the first kill. Ticks from it fall in no window but still count toward
    // gaps.
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < restarts; ++i) {
        broker.kill();
        const int outage = outage_ms(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(outage));
        // The window opens only after start_again returns, so the drawn outage plus restart time
        // is all counted as down.
        if (!broker.start_again()) {
            std::fprintf(stderr, "mosquitto did not come back\n");
            return 1;
        }
        Window w;
        w.up = Clock::now();
        const int up = window_ms(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(up));
        w.down = Clock::now();
        windows.push_back(w);
        std::printf("restart %2d: down %4d ms, up %4d ms\n", i + 1, outage, up);
        std::fflush(stdout);
    }
    // Publisher and bare subscriber stop first, so no new ticks arrive after the library stops.
    publisher.stop();
    bare.stop();
    vxi_stop();
    std::this_thread::sleep_for(1200ms);  // the polling thread ends

    size_t published = 0;
    // The denominator for the received percentages: only ticks published inside the windows.
    for (const Window& w : windows) published += publisher.published_between(w.up, w.down);
    const Figures lib = figures_of(g_library.all(), windows);
    const Figures ref = figures_of(g_bare.all(), windows);
    // Guards against dividing by zero when nothing was published inside the windows.
    auto percent = [&](size_t n) { return published ? 100.0 * static_cast<double>(n) / static_cast<double>(published) : 0; };

    std::printf("\nbroker up -> first tick per restart (ms), library / bare client:\n");
    for (size_t i = 0; i < windows.size(); ++i) {
        // A window with no tick prints -1.
        std::printf("  %2zu: %6.0f / %4.0f\n", i + 1, lib.per_window_ms[i], ref.per_window_ms[i]);
    }
    std::printf("\n%d restarts, %d ticks/s, %zu ticks published while the broker was up\n", restarts, rate, published);
    std::printf("%-34s %12s %12s %8s\n", "", "library", "bare client", "ratio");
    std::printf("%-34s %9zu/%-2d %9zu/%-2d\n", "recoveries", lib.recoveries, restarts, ref.recoveries, restarts);
    std::printf("%-34s %12.0f %12.0f %8.2f\n", "broker up -> first tick, median ms", median(lib.first_tick_ms),
                median(ref.first_tick_ms), ratio(median(lib.first_tick_ms), median(ref.first_tick_ms)));
    std::printf("%-34s %12.0f %12.0f %8.2f\n", "broker up -> first tick, max ms", maximum(lib.first_tick_ms),
                maximum(ref.first_tick_ms), ratio(maximum(lib.first_tick_ms), maximum(ref.first_tick_ms)));
    std::printf("%-34s %12zu %12zu\n", "ticks lost while connected", lib.lost_while_connected,
                ref.lost_while_connected);
    std::printf("%-34s %11.1f%% %11.1f%% %8.3f\n", "ticks of the windows received", percent(lib.received_in_windows),
                percent(ref.received_in_windows),
                ratio(static_cast<double>(lib.received_in_windows), static_cast<double>(ref.received_in_windows)));
    // Exit 0 only if the library recovered in every window and lost no tick while connected;
    // otherwise 3. The bare client's figures do not affect the status.
    return lib.recoveries == static_cast<size_t>(restarts) && lib.lost_while_connected == 0 ? 0 : 3;
}
