// Wire forms of the trading, strategy, back-test and runtime-configuration
// messages as a peer sees them: packed number lists, map entries that always
// carry key and value, fields written by number whatever their declaration
// order, enum values outside their enumeration, and bytes fields that take what
// a text field refuses.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "account.pb.h"
#include "aclocal.service.pb.h"
#include "backtest.pb.h"
#include "backtest.stream.service.pb.h"
#include "common.pb.h"
#include "performance.pb.h"
#include "rtconf.pb.h"
#include "strategy.pb.h"
#include "strategy.service.pb.h"
#include "trade.service.pb.h"
#include "tradegw.service.pb.h"

namespace {

using google::protobuf::Message;

// Builds a byte string from integers, one char each. Values from 128 to 255 keep their bit pattern
// through the cast, so bytes({0x00, 0xFF}) is two bytes, the second with all bits set.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

// Copies the eight bytes of the double as they lie in memory. This is the form a double field
// takes on the wire whenever the host byte order matches the wire's.
std::string little_endian(double value) {
  std::string out(sizeof value, '\0');
  std::memcpy(&out[0], &value, sizeof value);  // x86-64 is little-endian, as the wire is
  return out;
}

// A ten-byte varint of -1: an int32 is sign-extended to 64 bits on the wire.
const std::string kMinusOne = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

// Spells each byte as two upper-case digits, separated by spaces; for example "\x0A\xFF" becomes
// "0A FF". A failed comparison then shows a readable diff, byte by byte.
std::string hex(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out.push_back(' ');
    // High nibble first, then low nibble: for 0xFF, both 0xFF >> 4 and 0xFF & 15 are 15, and each
    // picks 'F'.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Serialises with deterministic output switched on, which writes map entries sorted by key instead
// of in the map's internal order.
std::string deterministic(const Message& message) {
  std::string out;
  {
    // out is final only once the coded stream is destroyed at the end of this block, which is why
    // the streams are scoped here.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

// One write check: a readable name, a function that builds and fills a fresh message, and the
// exact bytes it must serialise to.
struct WriteCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string wire;
};

// Wraps a filler for a concrete message type into a builder that returns the message as a base
// Message. Each call creates a new default message and then fills it.
template <typename T>
std::function<std::unique_ptr<Message>()> make(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return std::unique_ptr<Message>(std::move(message));
  };
}

// Serialising gives exactly these bytes, and parsing them gives a message
// that serialises to the same bytes again.
TEST(TradingWireFormat, WritesFieldsAsPeersExpect) {
  // Every map in these cases holds at most one entry, so the plain, non-deterministic
  // serialisation below can write it in only one order.
  const WriteCase cases[] = {
      {"packed security types", make<core::api::AccountChannel>([](auto& m) {
         m.add_sec_types(1);
         m.add_sec_types(2);
       }),
       bytes({0x32, 0x02, 0x01, 0x02})},
      {"packed stages", make<strategy::api::GetStrategiesOfStageReq>([](auto& m) {
         m.add_stages(1);
         m.add_stages(3);
       }),
       bytes({0x12, 0x02, 0x01, 0x03})},
      {"packed negative stage", make<strategy::api::GetStrategiesOfStageReq>([](auto& m) { m.add_stages(-1); }),
       bytes({0x12, 0x0A}) + kMinusOne},
      {"order properties entry with empty key and value",
       make<core::api::Orders>([](auto& m) { (*m.mutable_properties())[""] = ""; }),
       bytes({0x1A, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"connection property entry with a default value",
       make<core::api::AccountConnection>([](auto& m) { (*m.mutable_conn_properties())[""]; }),
       bytes({0x22, 0x04, 0x0A, 0x00, 0x12, 0x00})},
      {"address entry with an empty value",
       make<core::api::ConnectionAddress>([](auto& m) { (*m.mutable_address())["a"] = ""; }),
       bytes({0x12, 0x05, 0x0A, 0x01, 0x61, 0x12, 0x00})},
      {"login request with one property", make<trade::api::LoginReq>([](auto& m) {
         m.set_account_id("a1");
         (*m.mutable_properties())["k"] = "v";
       }),
       bytes({0x0A, 0x02, 0x61, 0x31, 0x2A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76})},
      {"order commission declared before the time stamps is written last",
       make<core::api::Order>([](auto& m) {
         // The setters run in an order other than the field order. The expected bytes show that
         // output follows field numbers, not call order.
         m.set_filled_commission(1.5);
         // Calling a mutable_ accessor makes the message field present, so it is written with
         // length zero even though none of its fields is set.
         m.mutable_updated_at();
         m.mutable_created_at();
         m.set_filled_amount(2.0);
       }),
       bytes({0xE9, 0x01}) + little_endian(2.0) + bytes({0xF2, 0x01, 0x00, 0xFA, 0x01, 0x00, 0x81, 0x02}) +
           little_endian(1.5)},
      {"execution report time stamp between amount and commission", make<core::api::ExecRpt>([](auto& m) {
         m.set_commission(3.0);
         m.mutable_created_at();
         m.set_amount(2.0);
       }),
       bytes({0x89, 0x01}) + little_endian(2.0) + bytes({0x92, 0x01, 0x00, 0x99, 0x01}) + little_endian(3.0)},
      {"cash balance", make<core::api::Cash>([](auto& m) { m.set_balance(1.5); }),
       bytes({0xB1, 0x01}) + little_endian(1.5)},
      {"channel logo after the channel id", make<core::api::AccountChannel>([](auto& m) {
         m.set_logo("x");
         m.set_channel_id("a");
       }),
       bytes({0x0A, 0x01, 0x61, 0x6A, 0x01, 0x78})},
      {"intraday order query writes properties before order ids",
       make<trade::api::GetIntradayOrdersReq>([](auto& m) {
         m.set_account_id("a");
         m.add_cl_ord_ids("c");
         (*m.mutable_properties())["k"] = "v";
       }),
       bytes({0x12, 0x01, 0x61, 0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76, 0x22, 0x01, 0x63})},
      {"account ids under field 2", make<strategy::api::GetAccountsRsp>([](auto& m) {
         m.add_account_ids("a");
         m.add_account_ids("b");
       }),
       bytes({0x12, 0x01, 0x61, 0x12, 0x01, 0x62})},
      {"empty account id is written", make<tradegw::api::DelAccountConnectionsReq>([](auto& m) {
         // An empty string in a repeated field is still written as an element of its own.
         m.add_account_ids("");
         m.add_account_ids("a");
       }),
       bytes({0x0A, 0x00, 0x0A, 0x01, 0x61})},
      {"command outside its enumeration with a binary body", make<tradegw::api::PullMsgRsp>([](auto& m) {
         // The cast stores a number with no named enumerator; the expected bytes show that it is
         // written as it is.
         m.set_cmd_type(static_cast<tradegw::api::PullMsgRsp_CmdType>(7));
         m.set_msg_body(bytes({0x00, 0xFF}));
       }),
       bytes({0x08, 0x07, 0x1A, 0x02, 0x00, 0xFF})},
      {"binary configuration value", make<rtconf::api::RuntimeConfig>([](auto& m) { m.set_value(bytes({0x00, 0xFF})); }),
       bytes({0x1A, 0x02, 0x00, 0xFF})},
      {"parameter value and read-only flag", make<rtconf::api::Parameter>([](auto& m) {
         m.set_readonly(true);
         m.set_value(1.5);
       }),
       bytes({0x11}) + little_endian(1.5) + bytes({0x40, 0x01})},
      {"present but empty account status", make<trade::api::LoginRsp>([](auto& m) { m.mutable_status(); }),
       bytes({0x1A, 0x00})},
      {"negative error code", make<core::api::Error>([](auto& m) { m.set_code(-1); }), bytes({0x08}) + kMinusOne},
      {"back-test mode", make<backtest::api::BacktestReq>([](auto& m) {
         m.set_mode(2);
         m.set_strategy_id("abc");
       }),
       bytes({0x0A, 0x03, 0x61, 0x62, 0x63, 0x48, 0x02})},
      {"single-precision progress", make<backtest::api::Progress>([](auto& m) { m.set_progress(0.5f); }),
       bytes({0x0D, 0x00, 0x00, 0x00, 0x3F})},
      {"positions between field 6 and field 8", make<performance::api::IndicatorDuration>([](auto& m) {
         m.set_cum_pnl(2.0);
         // An added element with nothing set is still written, as a present but empty entry.
         m.add_positions();
         m.add_positions()->set_volume(1);
         m.set_pnl(1.0);
       }),
       bytes({0x19}) + little_endian(1.0) + bytes({0x3A, 0x00, 0x3A, 0x02, 0x38, 0x01, 0x41}) +
           little_endian(2.0)},
      {"end-of-day request with a zero date", make<backtest::api::EODReq>([](auto& m) {
         m.set_backtest_id("b1");
         m.set_exchange("X");
         m.mutable_date();
       }),
       bytes({0x0A, 0x02, 0x62, 0x31, 0x12, 0x01, 0x58, 0x1A, 0x00})},
      {"heartbeat time under field 5", make<core::api::Heartbeat>([](auto& m) { m.mutable_created_at(); }),
       bytes({0x2A, 0x00})},
  };
  // For each case, compares the bytes written. It then parses those bytes into a fresh message of
  // the same type and checks that they write back identically.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> built = c.build();
    EXPECT_EQ(hex(built->SerializeAsString()), hex(c.wire));

    // New() returns an empty message of the built message's concrete type, so parsing uses the
    // same schema.
    std::unique_ptr<Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(c.wire));
    EXPECT_EQ(hex(parsed->SerializeAsString()), hex(c.wire));
  }
}

// One read check: the type to parse into, the bytes received, a check on the parsed fields, and
// the bytes the message writes back afterwards, which may differ from the input.
struct ReadCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make_empty;
  std::string input;
  std::function<void(const Message&)> check;
  std::string written_back;
};

// Returns a maker of a fresh, default message of type T.
template <typename T>
std::function<std::unique_ptr<Message>()> empty() {
  return [] { return std::unique_ptr<Message>(new T); };
}

// Adapts a check on T so that it takes the base Message. The static_cast is valid only when the
// row's make_empty created a T, so each row must name the same type in both places.
template <typename T>
std::function<void(const Message&)> expect(std::function<void(const T&)> check) {
  return [check](const Message& message) { check(static_cast<const T&>(message)); };
}

// Peers may send what this side never writes: unpacked lists, declaration
// order, repeated map keys, entries without a value, undeclared fields.
TEST(TradingWireFormat, ReadsWhatPeersMaySend) {
  const ReadCase cases[] = {
      {"unpacked security types", empty<core::api::AccountChannel>(), bytes({0x30, 0x01, 0x30, 0x02}),
       expect<core::api::AccountChannel>([](const auto& m) {
         // Inside a lambda, an ASSERT returns from the lambda only. A failure here skips the index
         // checks below it but not the rest of the test.
         ASSERT_EQ(m.sec_types_size(), 2);
         EXPECT_EQ(m.sec_types(0), 1);
         EXPECT_EQ(m.sec_types(1), 2);
       }),
       bytes({0x32, 0x02, 0x01, 0x02})},
      {"single and packed stages mixed", empty<strategy::api::GetStrategiesOfStageReq>(),
       bytes({0x10, 0x01, 0x12, 0x02, 0x02, 0x03}),
       expect<strategy::api::GetStrategiesOfStageReq>([](const auto& m) {
         // The single value and the two packed ones are merged in arrival order into three
         // elements.
         ASSERT_EQ(m.stages_size(), 3);
         EXPECT_EQ(m.stages(0), 1);
         EXPECT_EQ(m.stages(2), 3);
       }),
       bytes({0x12, 0x03, 0x01, 0x02, 0x03})},
      {"intraday order query in declaration order", empty<trade::api::GetIntradayOrdersReq>(),
       bytes({0x12, 0x01, 0x61, 0x22, 0x01, 0x63, 0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76}),
       expect<trade::api::GetIntradayOrdersReq>([](const auto& m) {
         EXPECT_EQ(m.cl_ord_ids_size(), 1);
         EXPECT_EQ(m.properties().at("k"), "v");
       }),
       bytes({0x12, 0x01, 0x61, 0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x76, 0x22, 0x01, 0x63})},
      {"repeated property key keeps the later value", empty<core::api::Orders>(),
       bytes({0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x31, 0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x32}),
       expect<core::api::Orders>([](const auto& m) {
         // Two entries with the same key collapse into one entry holding the value parsed last.
         ASSERT_EQ(m.properties_size(), 1);
         EXPECT_EQ(m.properties().at("k"), "2");
       }),
       bytes({0x1A, 0x06, 0x0A, 0x01, 0x6B, 0x12, 0x01, 0x32})},
      {"address entry without a value", empty<core::api::ConnectionAddress>(), bytes({0x12, 0x03, 0x0A, 0x01, 0x61}),
       expect<core::api::ConnectionAddress>([](const auto& m) { EXPECT_EQ(m.address().at("a"), ""); }),
       bytes({0x12, 0x05, 0x0A, 0x01, 0x61, 0x12, 0x00})},
      {"undeclared field 8 of an execution report comes back last", empty<core::api::ExecRpt>(),
       bytes({0x40, 0x05, 0x0A, 0x01, 0x61}),
       expect<core::api::ExecRpt>([](const auto& m) { EXPECT_EQ(m.strategy_id(), "a"); }),
       bytes({0x0A, 0x01, 0x61, 0x40, 0x05})},
      {"order ids sent as a varint are kept aside", empty<trade::api::GetIntradayOrdersReq>(), bytes({0x20, 0x01}),
       expect<trade::api::GetIntradayOrdersReq>([](const auto& m) { EXPECT_EQ(m.cl_ord_ids_size(), 0); }),
       bytes({0x20, 0x01})},
      {"field 1 of the accounts reply is undeclared", empty<strategy::api::GetAccountsRsp>(),
       bytes({0x0A, 0x01, 0x61}),
       expect<strategy::api::GetAccountsRsp>([](const auto& m) { EXPECT_EQ(m.account_ids_size(), 0); }),
       bytes({0x0A, 0x01, 0x61})},
      {"any non-zero read-only flag is true", empty<rtconf::api::Parameter>(), bytes({0x40, 0x02}),
       expect<rtconf::api::Parameter>([](const auto& m) { EXPECT_TRUE(m.readonly()); }), bytes({0x40, 0x01})},
      {"a login of the local channel parses as a trade login", empty<trade::api::LoginReq>(),
       [] {
         // Parsing goes by field numbers and wire types only. The bytes of this other message type
         // are therefore read as a LoginReq wherever those coincide, and password comes through.
         tradegw::api::GetLoginRsp_LoginReq login;
         login.set_password("p");
         return login.SerializeAsString();
       }(),
       expect<trade::api::LoginReq>([](const auto& m) { EXPECT_EQ(m.password(), "p"); }),
       bytes({0x1A, 0x01, 0x70})},
  };
  // Parsing must succeed, the typed check must hold, and writing the message back must give
  // written_back.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> message = c.make_empty();
    ASSERT_TRUE(message->ParseFromString(c.input));
    c.check(*message);
    EXPECT_EQ(hex(message->SerializeAsString()), hex(c.written_back));
  }
}

// A text must be UTF-8 while bytes may hold anything: an invalid text fails the
// parse of its message; the same bytes in a bytes field pass unchanged.
TEST(TradingWireFormat, RefusesInvalidTextButCarriesAnyBytes) {
  // One parse check: the message type, the input bytes, and whether parsing must succeed.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Message>()> make_empty;
    std::string input;
    bool parses;
  };
  // Not valid UTF-8, so a text field refuses it.
  const std::string invalid = bytes({0x00, 0xFF});
  const Case cases[] = {
      {"command body", empty<tradegw::api::PullMsgRsp>(), bytes({0x1A, 0x02}) + invalid, true},
      {"command type name", empty<tradegw::api::PullMsgRsp>(), bytes({0x12, 0x02}) + invalid, false},
      {"configuration value", empty<rtconf::api::RuntimeConfig>(), bytes({0x1A, 0x02}) + invalid, true},
      {"configuration key", empty<rtconf::api::RuntimeConfig>(), bytes({0x12, 0x02}) + invalid, false},
      {"order property value", empty<core::api::Orders>(),
       bytes({0x1A, 0x06, 0x0A, 0x00, 0x12, 0x02}) + invalid, false},
      {"channel configuration value", empty<core::api::AccountChannel>(),
       bytes({0x4A, 0x06, 0x0A, 0x00, 0x12, 0x02}) + invalid, false},
      {"connection property key", empty<core::api::AccountConnection>(),
       bytes({0x22, 0x06, 0x0A, 0x02}) + invalid + bytes({0x12, 0x00}), false},
      {"local login property key", empty<tradegw::api::GetLoginRsp>(),
       bytes({0x0A, 0x08, 0x2A, 0x06, 0x0A, 0x02}) + invalid + bytes({0x12, 0x00}), false},
      {"strategy interpreter environment path", empty<strategy::api::StartCommand>(), bytes({0x32, 0x02}) + invalid, false},
      {"back-test comment", empty<backtest::api::BacktestRes>(), bytes({0x32, 0x02}) + invalid, false},
      {"second account id", empty<tradegw::api::GetAccountStatusesReq>(),
       bytes({0x12, 0x01, 0x61, 0x12, 0x02}) + invalid, false},
  };
  google::protobuf::LogSilencer quiet;  // the runtime logs each refused text
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> message = c.make_empty();
    // Invalid bytes in a text field fail the parse of the whole message, including text used as
    // map keys, map values and list elements. A bytes field accepts the same payload.
    EXPECT_EQ(message->ParseFromString(c.input), c.parses);
    if (c.parses) {
      // A bytes field that parsed must write back exactly the input.
      EXPECT_EQ(hex(message->SerializeAsString()), hex(c.input));
    }
  }

  // Writing an invalid text is not refused: its bytes go out unchanged.
  core::api::Property property;
  // Setting the invalid byte on a text field is accepted as it is.
  property.set_key(bytes({0xFF}));
  EXPECT_EQ(hex(property.SerializeAsString()), hex(bytes({0x0A, 0x01, 0xFF})));
}

// Deterministic serialisation writes map entries in key order, whatever order they were inserted
// in.
TEST(TradingWireFormat, WritesMapEntriesInKeyOrderWhenAskedToBeDeterministic) {
  core::api::ConnectionAddress address;
  (*address.mutable_address())["b"] = "2";
  (*address.mutable_address())["a"] = "1";
  // "b" was inserted first, yet the entry for "a" is expected first.
  EXPECT_EQ(hex(deterministic(address)),
            hex(bytes({0x12, 0x06, 0x0A, 0x01, 0x61, 0x12, 0x01, 0x31, 0x12, 0x06, 0x0A, 0x01, 0x62, 0x12, 0x01, 0x32})));

  // Two message fields are made present and empty, and two map entries get default values. The
  // expected bytes hold the entries in key order, x before y, and each empty message field is
  // still written.
  tradegw::api::GetLoginRsp login;
  login.mutable_conn_addr();
  login.mutable_instruments();
  (*login.mutable_conn_properties())["y"];
  (*login.mutable_conn_properties())["x"];
  EXPECT_EQ(hex(deterministic(login)),
            hex(bytes({0x12, 0x00, 0x1A, 0x05, 0x0A, 0x01, 0x78, 0x12, 0x00, 0x1A, 0x05, 0x0A, 0x01, 0x79, 0x12,
                       0x00, 0x22, 0x00})));
}

}  // namespace
