// A real mosquitto broker for tests, on 127.0.0.1 and a port chosen at run
// time, in a temporary directory of its own.
//
//   vxstandin::MosquittoBroker broker;
//   broker.allow_library("token-1");     // the library's user, "bearer token-1"
//   ASSERT_TRUE(broker.start());         // waits until it listens on its port
//   server.set_service_address("ds-live-sub", broker.address());
//   vxstandin::MqttPublisher pub;
//   ASSERT_TRUE(pub.connect(broker.port(), broker.publisher_user(), broker.publisher_password()));
//   broker.stop(); broker.start_again(); // an outage on the same port
//   broker.kill(); broker.start_again(); // a crash and a restart
//
// Anonymous clients are refused; every user is in a password file made with
// mosquitto_passwd. The broker logs everything ("log_type all") into a file
// that log_text() reads. It runs as the current user ("user root" is written
// when that is root). The destructor kills it and removes the directory; the
// broker also dies with the thread that started it, so a crashed test leaves
// nothing running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vxstandin {

class MosquittoBroker {
public:
    // The user name the library presents with its default identity.
    static const char* default_library_user();

    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Users take effect at the next start.
    void add_user(const std::string& name, const std::string& password);
    // The library's user name with the password "bearer " + token.
    void allow_library(const std::string& token, const std::string& user_name = default_library_user());
    // A user that may publish, added by the constructor.
    const std::string& publisher_user() const { return publisher_user_; }
    const std::string& publisher_password() const { return publisher_password_; }
    // What the broker logs ("all" by default, which the tests read); a
    // benchmark asks for less so that logging does not slow the broker.
    void set_log_types(const std::vector<std::string>& types) { log_types_ = types; }
    // One more line of broker configuration, in effect from the next start.
    void add_config_line(const std::string& line) { extra_config_.push_back(line); }

    // Starts on port (0: a free port chosen now) and waits until the broker
    // process listens on it. False when it exited (a port that is taken, also
    // by a program that took it after its choice, or a bad configuration) or
    // did not come up within kStartBound: a broker comes up in milliseconds,
    // but many that start side by side on a small, busy machine may take
    // seconds. A chosen port that turns out to be taken is chosen anew.
    bool start(int port = 0);
    static constexpr std::chrono::seconds kStartBound{60};
    // Starts again on the port of the last start.
    bool start_again();
    // SIGTERM, then waits for the process (SIGKILL after 5 s).
    void stop();
    // SIGKILL, then waits for the process: a crash, nothing said to clients.
    void kill();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    std::string address() const;  // "127.0.0.1:<port>"
    const std::string& directory() const { return dir_; }

    // The broker's log so far.
    std::string log_text() const;
    // Waits until `needle` occurs at least `times` times in the log.
    bool wait_for_log(const std::string& needle, size_t times = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    bool write_files() const;
    bool spawn();
    bool wait_until_accepting(std::chrono::milliseconds timeout);
    void reap(std::chrono::milliseconds grace);

    std::string dir_;
    std::vector<std::pair<std::string, std::string>> users_;
    std::string publisher_user_ = "vx-test-publisher";
    std::string publisher_password_ = "publisher-secret";
    std::vector<std::string> log_types_{"all"};
    std::vector<std::string> extra_config_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vxstandin
