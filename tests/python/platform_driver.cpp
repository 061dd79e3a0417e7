// The stand-in platform for the Python tests, as a process: the discovery,
// history and fundamental stand-in on one loopback port and a real mosquitto
// broker, driven one command per line on standard input.
//
//   platform_driver [TOKEN]      (the library's token, default "py-token")
//
// Prints "ready <discovery host:port> <broker port>", then answers each
// command with one line ("ok", a number, or "error <why>"):
//   publish TOPIC HEX           publishes the payload (QoS 0) and flushes
//   burst TOPIC FIRST COUNT     publishes COUNT payloads back to back, the
//                               decimal numbers FIRST, FIRST+1, ... as text,
//                               and flushes
//   current DELAY_MS HEX        GetCurrentTicks answers these reply bytes
//   current-once DELAY_MS HEX   the next GetCurrentTicks call alone answers
//                               these, the later ones as before
//   discovery-once DELAY_MS     the next GetServices call alone answers after
//                               DELAY_MS, the later ones at once
//   service NAME HOST:PORT      discovery announces NAME at HOST:PORT
//   broker-stop | broker-start  stops the broker / starts it on its port
//   wait-log TIMES TEXT         waits until the broker log holds TEXT TIMES times
//   calls METHOD                number of calls of a full gRPC method name
//   metadata METHOD KEY         a metadata value of the method's last call
//   quit                        ends (so does the end of the input)
// Everything stops when the process ends. The broker never drops a QoS 0
// message for a subscriber that reads slowly, so that a burst arrives whole.
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "mosquitto_broker.h"
#include "mqtt_publisher.h"
#include "platform_server.h"

namespace {

bool decode_hex(const std::string& hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      char c = hex[j];
      int digit = (c >= '0' && c <= '9') ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes->push_back(static_cast<char>(value));
  }
  return true;
}

// "-" stands for an empty payload.
bool payload_argument(std::istringstream& words, std::string* bytes) {
  std::string hex;
  words >> hex;
  if (hex == "-") {
    bytes->clear();
    return true;
  }
  return decode_hex(hex, bytes);
}

std::string rest_of(std::istringstream& words) {
  std::string rest;
  std::getline(words >> std::ws, rest);
  return rest;
}

class Driver {
 public:
  explicit Driver(std::string token) : token_(std::move(token)) {}

  // Empty when everything started, else what did not.
  std::string start() {
    broker_.allow_library(token_);
    broker_.add_config_line("max_queued_messages 0");
    if (!server_.start()) return "server";
    if (!broker_.start()) return "broker";
    server_.set_service_address("ds-live-sub", broker_.address());
    return connect_publisher() ? "" : "publisher";
  }

  std::string ready_line() const {
    return "ready " + server_.address() + " " + std::to_string(broker_.port());
  }

  // Returns false on "quit".
  bool run(const std::string& line, std::string* answer) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    *answer = "ok";
    if (command == "quit") return false;
    if (command == "publish") {
      std::string topic, payload;
      words >> topic;
      if (!payload_argument(words, &payload)) *answer = "error bad payload";
      else if (!publisher_.connected() && !connect_publisher()) *answer = "error publisher";
      else if (!publisher_.publish(topic, payload) || !flush()) *answer = "error publish";
    } else if (command == "burst") {
      std::string topic;
      long first = 0, count = -1;
      words >> topic >> first >> count;
      if (!words || count < 0) *answer = "error bad burst";
      else if (!publisher_.connected() && !connect_publisher()) *answer = "error publisher";
      else if (!publish_numbers(topic, first, count)) *answer = "error publish";
    } else if (command == "current") {
      long delay_ms = 0;
      std::string reply;
      words >> delay_ms;
      if (!payload_argument(words, &reply)) {
        *answer = "error bad reply";
      } else {
        server_.set_handler(vxstandin::method::kGetCurrentTicks,
                            [reply, delay_ms](const vxstandin::RecordedCall&) {
                              return vxstandin::Reply::raw(reply).after(
                                  std::chrono::milliseconds(delay_ms));
                            });
      }
    } else if (command == "current-once") {
      long delay_ms = 0;
      std::string reply;
      words >> delay_ms;
      if (!payload_argument(words, &reply)) {
        *answer = "error bad reply";
      } else {
        server_.push_reply(vxstandin::method::kGetCurrentTicks,
                           vxstandin::Reply::raw(reply).after(std::chrono::milliseconds(delay_ms)));
      }
    } else if (command == "discovery-once") {
      long delay_ms = -1;
      words >> delay_ms;
      if (!words || delay_ms < 0) {
        *answer = "error bad delay";
      } else {
        auto pending = std::make_shared<std::atomic<bool>>(true);
        server_.set_gate([pending, delay_ms](const vxstandin::RecordedCall& call)
                             -> std::optional<vxstandin::Reply> {
          if (call.method == vxstandin::method::kGetServices && pending->exchange(false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
          }
          return std::nullopt;
        });
      }
    } else if (command == "service") {
      std::string name, address;
      words >> name >> address;
      server_.set_service_address(name, address);
    } else if (command == "broker-stop") {
      publisher_.disconnect();
      broker_.stop();
    } else if (command == "broker-start") {
      if (!broker_.start_again()) *answer = "error broker";
      else if (!connect_publisher()) *answer = "error publisher";
    } else if (command == "wait-log") {
      std::size_t times = 1;
      words >> times;
      if (!broker_.wait_for_log(rest_of(words), times)) *answer = "error timeout";
    } else if (command == "calls") {
      std::string method;
      words >> method;
      *answer = std::to_string(server_.call_count(method));
    } else if (command == "metadata") {
      std::string method, key;
      words >> method >> key;
      auto calls = server_.calls(method);
      *answer = calls.empty() ? "error no call" : "value " + calls.back().metadata_value(key);
    } else {
      *answer = "error unknown command";
    }
    return true;
  }

 private:
  bool publish_numbers(const std::string& topic, long first, long count) {
    for (long n = first; n < first + count; ++n) {
      if (!publisher_.publish(topic, std::to_string(n))) return false;
    }
    return flush();
  }

  // Returns once the broker has read every publish made so far: it answers a
  // ping only then, which on a busy machine may take longer than one flush
  // waits. After a late answer the publisher connects anew, so that the
  // answers to the pings sent meanwhile are not taken for a later flush's.
  bool flush() {
    for (int pings = 1; pings <= kFlushAttempts; ++pings) {
      if (publisher_.flush()) return pings == 1 || connect_publisher();
      if (!publisher_.connected()) return false;
    }
    return false;
  }
  static constexpr int kFlushAttempts = 12;

  // A broker that has just started again may be too busy to answer the
  // first connect on a loaded machine: tries again until kConnectFor has
  // passed.
  bool connect_publisher() {
    const auto deadline = std::chrono::steady_clock::now() + kConnectFor;
    for (;;) {
      publisher_.disconnect();
      if (publisher_.connect(broker_.port(), broker_.publisher_user(),
                             broker_.publisher_password())) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static constexpr std::chrono::seconds kConnectFor{30};

  std::string token_;
  vxstandin::PlatformServer server_;
  vxstandin::MosquittoBroker broker_;
  vxstandin::MqttPublisher publisher_;
};

}  // namespace

int main(int argc, char** argv) {
  Driver driver(argc > 1 ? argv[1] : "py-token");
  const std::string failed = driver.start();
  if (!failed.empty()) {
    std::cout << "error start " << failed << std::endl;
    return 1;
  }
  std::cout << driver.ready_line() << std::endl;
  std::string line, answer;
  while (std::getline(std::cin, line)) {
    bool go_on = driver.run(line, &answer);
    std::cout << answer << std::endl;
    if (!go_on) break;
  }
  return 0;
}
