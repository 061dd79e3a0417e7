// The local stand-in platform: discovery, history and fundamental services
// answering from deterministic synthetic data, a mosquitto broker, and a
// publisher that streams the same synthetic ticks and bars to the broker.
//
//   vxstandin::StandinPlatform platform("demo-token");
//   if (!platform.start()) ...;
//   vxi_set_token("demo-token");
//   vxi_set_serv_addr(platform.discovery_address().c_str());
//
// Every call must carry "bearer " + the token; other calls are answered
// UNAUTHENTICATED, and the broker admits only the library's user with that
// password. Everything listens on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "platform_server.h"
#include "synthetic_market.h"

namespace vxstandin {

class StandinPlatform {
 public:
  // Frequencies published live, in seconds.
  static const std::vector<int>& live_bar_frequencies();

  explicit StandinPlatform(std::string token);
  ~StandinPlatform();  // stops everything it started
  StandinPlatform(const StandinPlatform&) = delete;
  StandinPlatform& operator=(const StandinPlatform&) = delete;

  // Starts the broker, the gRPC services (on `grpc_port`, 0 for a free one)
  // and the live publisher. False, with everything stopped, on failure.
  bool start(int grpc_port = 0);
  void stop();

  std::string discovery_address() const { return server_.address(); }
  std::string broker_address() const { return broker_.address(); }
  const std::string& token() const { return token_; }
  const SyntheticMarket& market() const { return market_; }
  PlatformServer& server() { return server_; }
  // Messages published so far (ticks and bars).
  long long published() const { return published_.load(); }

 private:
  void install_history_handlers();
  void install_fundamental_handlers();
  void publish_loop();

  std::string token_;
  SyntheticMarket market_;
  PlatformServer server_;
  MosquittoBroker broker_;
  std::thread publisher_;
  std::atomic<bool> publishing_{false};
  std::atomic<long long> published_{0};
};

}  // namespace vxstandin
