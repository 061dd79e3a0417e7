// The local stand-in platform as the library sees it: deterministic history,
// live ticks that continue the history, and the token check.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "history.service.pb.h"
#include "standin_platform.h"
#include "time_convert.h"
#include "vxdata_csdk.h"

namespace {

// Both the platform and the library get this token; WrongTokenIsRefused switches the library away
// from it and must set it back, since every test in the suite shares one platform.
constexpr char kToken[] = "standin-test-token";

// g_mutex guards g_tick_payloads, which collect_ticks fills on whatever thread the library calls
// it from while the test thread waits on g_arrived and reads the vector afterwards.
std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<std::string> g_tick_payloads;

// Keeps only events of type "data.api.Tick" and copies their len bytes into a string, so the test
// can parse them after vxi_stop and the callback is cleared.
void collect_ticks(const char* type, void* data, int len) {
  if (std::string(type) != "data.api.Tick") return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tick_payloads.emplace_back(static_cast<const char*>(data), static_cast<size_t>(len));
  g_arrived.notify_all();
}

class StandinPlatformTest : public ::testing::Test {
 protected:
  // One platform serves the whole suite: the token and the discovery address are set on the
  // library before any test makes a call.
  static void SetUpTestSuite() {
    platform_ = new vxstandin::StandinPlatform(kToken);
    ASSERT_TRUE(platform_->start());
    vxi_set_token(kToken);
    vxi_set_serv_addr(platform_->discovery_address().c_str());
  }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }

  // Asks the library's protobuf entry point for the 5 one-minute bars ending at end_time and
  // returns the reply bytes unparsed, or an empty string if nothing came back, so callers can
  // compare replies byte for byte.
  static std::string bars_n(const std::string& end_time) {
    history::api::GetHistoryBarsNReq req;
    req.set_symbol("SHSE.600000");
    req.set_frequency("60s");
    req.set_count(5);
    req.set_end_time(end_time);
    const std::string bytes = req.SerializeAsString();
    void* out = nullptr;
    int len = 0;
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(vxi_history_bars_n_pb(bytes.data(), static_cast<int>(bytes.size()), &out, &len), 0);
    return out ? std::string(static_cast<const char*>(out), static_cast<size_t>(len)) : std::string();
  }

  static vxstandin::StandinPlatform* platform_;
};

vxstandin::StandinPlatform* StandinPlatformTest::platform_ = nullptr;

TEST_F(StandinPlatformTest, SameHistoryQueryGivesTheSameBars) {
  const std::string first = bars_n("2026-12-01 10:00:00");
  EXPECT_EQ(bars_n("2026-12-01 10:00:00"), first);

  data::api::Bars bars;
  ASSERT_TRUE(bars.ParseFromString(first));
  ASSERT_EQ(bars.data_size(), 5);
  // The last of the five bars (index 4) ends exactly at end_time, so the bars run back from the
  // requested end.
  EXPECT_EQ(bars.data(4).eob().seconds(), strtime2utc("2026-12-01 10:00:00"));
  for (int i = 0; i < bars.data_size(); ++i) {
    EXPECT_EQ(bars.data(i).eob().seconds() - bars.data(i).bob().seconds(), 60);
    EXPECT_EQ(bars.data(i).frequency(), "60s");
    EXPECT_LE(bars.data(i).low(), bars.data(i).close());
    EXPECT_GE(bars.data(i).high(), bars.data(i).open());
    if (i > 0) {
      // Each bar's pre_close is the previous bar's close, so the series is one continuous price
      // path.
      EXPECT_EQ(bars.data(i).pre_close(), bars.data(i - 1).close());
    }
  }
}

TEST_F(StandinPlatformTest, LiveTicksAreTheTicksOfTheHistory) {
  vxi_set_event_callback_pb(collect_ticks);
  ASSERT_EQ(vxi_start(), 0);
  ASSERT_EQ(vxi_subscribe("SHSE.600000", "tick", false), 0);
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    // Waits up to 10 seconds for at least three ticks; the predicate is checked under g_mutex, so
    // a notify that comes before the wait starts is not lost.
    ASSERT_TRUE(g_arrived.wait_for(lock, std::chrono::seconds(10), [] { return g_tick_payloads.size() >= 3; }));
  }
  vxi_stop();
  vxi_set_event_callback_pb(nullptr);

  const vxstandin::SymbolSpec* spec = platform_->market().find("SHSE.600000");
  ASSERT_NE(spec, nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const std::string& payload : g_tick_payloads) {
    data::api::Tick tick;
    ASSERT_TRUE(tick.ParseFromString(payload));
    // tick_at indexes ticks in half-second steps: created_at 100 s and 250,000,000 ns gives 100250
    // ms, and 100250 / 500 = step 200.
    const int64_t millis = tick.created_at().seconds() * 1000 + tick.created_at().nanos() / 1000000;
    EXPECT_EQ(payload, platform_->market().tick_at(*spec, millis / 500).SerializeAsString());
  }

  // The history service answers the same tick for the same time.
  data::api::Tick live;
  ASSERT_TRUE(live.ParseFromString(g_tick_payloads.front()));
  history::api::GetHistoryTicksNReq req;
  req.set_symbol("SHSE.600000");
  req.set_count(1);
  // utc2str keeps only whole seconds, so the history reply is the tick at step seconds * 2, e.g.
  // 100 s gives step 200, the step that begins that second.
  req.set_end_time(utc2str(live.created_at().seconds()));
  const std::string bytes = req.SerializeAsString();
  void* out = nullptr;
  int len = 0;
  ASSERT_EQ(vxi_history_ticks_n_pb(bytes.data(), static_cast<int>(bytes.size()), &out, &len), 0);
  data::api::Ticks history;
  ASSERT_TRUE(history.ParseFromArray(out, len));
  ASSERT_EQ(history.data_size(), 1);
  EXPECT_EQ(history.data(0).created_at().seconds(), live.created_at().seconds());
  EXPECT_EQ(history.data(0).SerializeAsString(),
            platform_->market().tick_at(*spec, live.created_at().seconds() * 2).SerializeAsString());
}

TEST_F(StandinPlatformTest, WrongTokenIsRefused) {
  vxi_set_token("not-the-token");
  Bar* bars = nullptr;
  int count = 0;
  // The platform refuses the wrong token, and the library returns 1000 as its error code.
  EXPECT_EQ(vxi_history_bars_n("SHSE.600000", "60s", 5, nullptr, false, nullptr, 0, &bars, &count), 1000);
  vxi_set_token(kToken);
  EXPECT_EQ(vxi_history_bars_n("SHSE.600000", "60s", 5, nullptr, false, nullptr, 0, &bars, &count), 0);
  EXPECT_EQ(count, 5);
}

}  // namespace
