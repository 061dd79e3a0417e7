// ctest-labels: tsan
// What the broker sees of the library's connects: client identifier, user
// name, password, clean session and keep-alive. Its own process, so that the
// user name is built here from the default identity.
#include "live_support.h"
#include "mqtt_peer.h"

#include <gtest/gtest.h>

#include <cctype>

namespace {

using namespace livetest;

bool is_lower_hex(const std::string& text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    }
    return true;
}

TEST(LiveConnectValues, AreTheProcessIdentityTheIdentityOfTheFirstAttemptAndTheCurrentToken) {
    vxstandin::ScriptedMqttPeer peer;
    ASSERT_TRUE(peer.start());
    vxstandin::PlatformServer platform;
    ASSERT_TRUE(point_library_at(platform, peer.address()));
    vxi_set_token("first-token");
    Recorder::get().install();

    ASSERT_EQ(vxi_init(), 0);
    ASSERT_TRUE(peer.wait_for_connects(1));
    // Set after the first attempt: reaches later gRPC calls, not the broker.
    vxi_set_version("9.9.9", "c++", "32", "other-os");
    vxi_set_token("second-token");
    peer.drop_connections();  // the client reconnects at once
    ASSERT_TRUE(peer.wait_for_connects(2));

    // A second client of the process, after a stop.
    ASSERT_TRUE(stop_and_settle());
    ASSERT_EQ(vxi_init(), 0);
    ASSERT_TRUE(peer.wait_for_connects(3));
    ASSERT_TRUE(stop_and_settle());

    const std::string default_user = "sdk-lang=C|sdk-version=3.0.0|sdk-arch=64|sdk-os=linux-x86_64";
    std::vector<vxstandin::MqttConnectRecord> connects = peer.connects();
    ASSERT_EQ(connects.size(), 3u);
    for (size_t i = 0; i < connects.size(); ++i) {
        const auto& c = connects[i];
        SCOPED_TRACE("connect " + std::to_string(i));
        EXPECT_EQ(c.client_id.size(), 32u);
        EXPECT_TRUE(is_lower_hex(c.client_id)) << c.client_id;
        EXPECT_EQ(c.client_id, connects[0].client_id);
        EXPECT_EQ(c.user_name, default_user);
        EXPECT_TRUE(c.has_user_name);
        EXPECT_TRUE(c.has_password);
        EXPECT_TRUE(c.clean_session);
        EXPECT_FALSE(c.has_will);
        EXPECT_EQ(c.keep_alive, 20);
        EXPECT_EQ(c.protocol_name, "MQTT");
        EXPECT_EQ(c.protocol_level, 4);
    }
    EXPECT_EQ(connects[0].password, "bearer first-token");
    EXPECT_EQ(connects[1].password, "bearer second-token");
    EXPECT_EQ(connects[2].password, "bearer second-token");
    EXPECT_EQ(get_mqtt_client_id(), connects[0].client_id);
    EXPECT_EQ(get_mqtt_user_name(), default_user);
}

}  // namespace
