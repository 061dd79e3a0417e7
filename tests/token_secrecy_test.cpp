// The caller's token never appears in the log file or on standard output or
// standard error, whatever goes wrong: a server that refuses it (and quotes
// it back in its status message), a token that cannot travel as call
// metadata, a failed discovery, a broker that refuses the connection.
#include "config.h"
#include "live_support.h"
#include "message_queue.h"
#include "mosquitto_broker.h"
#include "mqtt_wire.h"
#include "vxcsdk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace livetest;

// Assembled at run time, so that the marker is in no string of the program.
const std::string kMarker = std::string("tok") + "-SECRET-" + std::to_string(4200 + 17) + "-q7";

// Sends standard output and standard error of the whole process (the
// library, gRPC and the MQTT client included) into a file while it lives.
class CapturedOutput {
public:
    CapturedOutput() {
        char path[] = "/tmp/vxdata-token-test-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(STDOUT_FILENO);
        saved_err_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDOUT_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~CapturedOutput() {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    // Restores both streams and returns what was written meanwhile.
    std::string finish() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_out_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_out_);
        ::close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }

    int fd_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string path_;
};

size_t drain_errors() {
    size_t errors = 0;
    CLiveMessage msg;
    while (g_message_queue.pop_front(msg, 0) == 0) {
        errors += std::string(msg.name) == "error";
        release_message_payload(msg);
    }
    return errors;
}

// A status message that quotes the authorization value it refused, as some
// servers' authentication layers do.
vxstandin::Reply refusal_quoting(const vxstandin::RecordedCall& call) {
    return vxstandin::Reply::status(grpc::StatusCode::UNAUTHENTICATED,
                                    "invalid token: " + call.metadata_value("authorization"));
}

TEST(TokenSecrecy, TheTokenIsNeverLoggedOrPrinted) {
    const std::string log_before = library_log();
    CapturedOutput output;
    vxi_set_event_callback(nullptr);
    vxi_set_event_callback_pb(nullptr);
    drain_errors();

    vxstandin::MosquittoBroker broker;  // admits no library user: refuses the token
    ASSERT_TRUE(broker.start());
    vxstandin::PlatformServer platform;
    ASSERT_TRUE(point_library_at(platform, broker.address()));
    vxi_set_token(kMarker.c_str());
    void* reply = nullptr;
    int reply_len = 0;
    Bar* bars = nullptr;
    int count = 0;

    // A history server that refuses the token and quotes it back.
    platform.set_gate([](const vxstandin::RecordedCall& call) -> std::optional<vxstandin::Reply> {
        if (call.method == vxstandin::method::kGetServices) return std::nullopt;
        return refusal_quoting(call);
    });
    EXPECT_EQ(vxi_history_bars_n("SHSE.600000", "60s", 1, nullptr, false, nullptr, 0, &bars, &count), 1000);
    EXPECT_EQ(vxi_get_sector(nullptr, 0, &reply, &reply_len), 1000);

    // A broker that refuses the connection.
    ASSERT_EQ(vxi_init(), 0);
    EXPECT_TRUE(Recorder::get().wait_for([] { return g_message_queue.size() >= 1; }));
    EXPECT_TRUE(broker.wait_for_log("not authorised"));
    vxi_stop();
    EXPECT_GE(drain_errors(), 1u);

    // A discovery that refuses the token and quotes it back.
    platform.set_gate(refusal_quoting);
    vxi_set_serv_addr(platform.address().c_str());
    EXPECT_EQ(vxi_init(), 1000);
    EXPECT_EQ(vxi_history_bars_n_pb(nullptr, 0, &reply, &reply_len), 1010);

    // A discovery endpoint that cannot be reached.
    {
        const vxstandin::mqtt::RefusingPort closed;
        vxi_set_serv_addr(("127.0.0.1:" + std::to_string(closed.port())).c_str());
        EXPECT_EQ(vxi_init(), 1001);
    }

    // A token that cannot travel as metadata, before and after a discovery.
    const std::string unsendable = kMarker + "\n";
    platform.set_gate({});
    vxi_set_serv_addr(platform.address().c_str());
    vxi_set_token(unsendable.c_str());
    EXPECT_EQ(vxi_init(), 1000);
    vxi_set_token(kMarker.c_str());
    ASSERT_EQ(g_config.query_data_service_addr(), 0);
    vxi_set_token(unsendable.c_str());
    EXPECT_EQ(vxi_history_bars_n("SHSE.600000", "60s", 1, nullptr, false, nullptr, 0, &bars, &count), 1000);
    EXPECT_EQ(vxi_current_pb("SHSE.600000", "", &reply, &reply_len), 1000);
    vxi_stop();
    drain_errors();
    vxi_set_token("");

    const std::string printed = output.finish();
    ASSERT_TRUE(live_wait_idle(std::chrono::seconds(10)));
    const std::string logged = library_log().substr(log_before.size());
    // Make sure the failures were logged at all, then that no line holds the token.
    EXPECT_NE(logged.find("GetServices: 16"), std::string::npos) << logged;
    EXPECT_NE(logged.find("GetHistoryBarsN: 16"), std::string::npos) << logged;
    EXPECT_NE(logged.find("connect live server fail"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(kMarker), std::string::npos) << "the log holds the token:\n" << logged;
    EXPECT_EQ(printed.find(kMarker), std::string::npos) << "the output holds the token:\n" << printed;
}

TEST(TokenSecrecy, ATokenReplacedWhileARefusedCallIsUnderWayIsNeverLogged) {
    const std::string log_before = library_log();
    vxstandin::PlatformServer platform;
    ASSERT_TRUE(platform.start());
    vxi_set_serv_addr(platform.address().c_str());
    vxi_set_token((kMarker + "-0").c_str());
    ASSERT_EQ(g_config.query_data_service_addr(), 0);

    // Every refused call quotes the token it carried, and the caller replaces
    // its token while the call is under way, as it does when it learns that
    // the old one expired.
    std::atomic<int> replacements{0};
    platform.set_gate([&](const vxstandin::RecordedCall& call) -> std::optional<vxstandin::Reply> {
        if (call.method == vxstandin::method::kGetServices) return std::nullopt;
        vxi_set_token((kMarker + "-" + std::to_string(++replacements)).c_str());
        return refusal_quoting(call);
    });
    Bar* bars = nullptr;
    int count = 0;
    void* reply = nullptr;
    int reply_len = 0;
    EXPECT_EQ(vxi_history_bars_n("SHSE.600000", "60s", 1, nullptr, false, nullptr, 0, &bars,
                                 &count),
              1000);
    EXPECT_EQ(vxi_get_sector(nullptr, 0, &reply, &reply_len), 1000);  // five attempts
    platform.set_gate({});
    vxi_set_token("");

    const std::string logged = library_log().substr(log_before.size());
    EXPECT_EQ(count_of(logged, "GetHistoryBarsN: 16"), 1u) << logged;
    EXPECT_EQ(count_of(logged, "GetSector: 16"), 5u) << logged;
    EXPECT_EQ(logged.find(kMarker), std::string::npos) << "the log holds a token:\n" << logged;
}

TEST(TokenSecrecy, AServerMessageQuotingTheTokenIsMaskedBeforeItIsLogged) {
    struct Case {
        const char* text;
        const char* authorization;
        const char* expected;
    };
    const Case cases[] = {
        {"invalid token: bearer abc123", "bearer abc123", "invalid token: bearer ***"},
        {"abc123 then abc123", "bearer abc123", "*** then ***"},
        {"no token here", "bearer abc123", "no token here"},
        {"anything", "", "anything"},
        {"anything", "bearer ", "anything"},
        {"a*b", "bearer *", "a***b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(without_token(c.text, c.authorization), c.expected) << c.text;
    }
}

TEST(TokenSecrecy, EveryTokenACallCouldHaveCarriedIsMasked) {
    struct Case {
        const char* text;
        const char* sent;     // authorization value the call sent
        const char* current;  // token set now
        const char* expected;
    };
    const Case cases[] = {
        {"refused: bearer old1", "bearer old1", "new22", "refused: bearer ***"},
        {"refused: bearer new22", "bearer old1", "new22", "refused: bearer ***"},
        {"old1 and new22", "bearer old1", "new22", "*** and ***"},
        // One token inside the other: the longer is masked first, whole.
        {"refused: abc-longer", "bearer abc", "abc-longer", "refused: ***"},
        {"refused: abc-longer", "bearer abc-longer", "abc", "refused: ***"},
        {"refused: abc", "", "abc", "refused: ***"},
    };
    for (const Case& c : cases) {
        vxi_set_token(c.current);
        EXPECT_EQ(without_call_tokens(c.text, c.sent), c.expected) << c.text;
    }
    vxi_set_token("");
}

}  // namespace
