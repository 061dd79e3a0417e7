// The bytes the library exchanges with the servers and the live broker: what
// the generated classes write for given values, and what they make of bytes
// received (defaults, presence, sign extension, map entries, unknown fields,
// repeated occurrences, invalid text).
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data.pb.h"
#include "discovery.service.pb.h"
#include "fundamental.service.pb.h"
#include "history.service.pb.h"

namespace {

using google::protobuf::Message;
using Bytes = std::vector<unsigned char>;

// One table row. make fixes the message type and any values set. When input is absent, the built
// message is serialised and compared with written. When input is present, those bytes are parsed
// into a fresh message of that type; if written is set, the result is serialised and compared with
// it, and otherwise the parse must fail.
struct WireCase {
  const char* name;
  // Builds the message through its setters; its type is also the type that
  // `input` is parsed into.
  std::function<std::unique_ptr<Message>()> make;
  // When set, these bytes are parsed into a fresh message instead of
  // serialising the built one.
  std::optional<Bytes> input;
  // Expected serialisation; std::nullopt when parsing `input` must fail.
  std::optional<Bytes> written;
  // Passed to SetSerializationDeterministic only when the built message is serialised. It is
  // needed where a map holds several entries, because without it the order of map entries in the
  // output is unspecified.
  bool deterministic = false;
};

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Produces upper-case hex pairs separated by single spaces, so the bytes 0x3F 0x10 become "3F 10",
// and a failed EXPECT_EQ shows readable bytes.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The inner block destroys the coded and string streams before out is returned; this flushes the
// coded buffer and trims out to the bytes actually written.
std::string Serialise(const Message& message, bool deterministic) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(deterministic);
    // A failure is recorded in the calling test, but whatever was written is still returned.
    EXPECT_TRUE(message.SerializeToCodedStream(&coded));
  }
  return out;
}

// Returns a factory rather than a message so the test can build a fresh instance; with no fill,
// the message keeps all its defaults.
template <typename T>
std::function<std::unique_ptr<Message>()> Make(std::function<void(T&)> fill = nullptr) {
  return [fill] {
    auto message = std::make_unique<T>();
    if (fill) fill(*message);
    // The upcast lets rows of different message types share one function type.
    return std::unique_ptr<Message>(std::move(message));
  };
}

// Shared by the cases whose names say a negative value takes a ten-byte varint; Concat puts each
// case's own tag byte in front.
const Bytes kMinusOneVarint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Rows come in three groups, in this order: built and written, parsed and written back, and parsed
// with failure expected. Which of input and written is set tells the groups apart.
std::vector<WireCase> Cases() {
  using namespace data::api;
  namespace fa = fundamental::api;
  namespace ha = history::api;
  namespace da = discovery::api;
  return {
      // What the serialiser writes.
      {"quote writes only its non-zero fields", Make<Quote>([](Quote& q) {
         // Only these two fields are set, so every other field stays at zero and must be absent
         // from the bytes.
         q.set_bid_p(1.5f);
         q.set_bid_v(100);
       }),
       {}, Bytes{0x0D, 0x00, 0x00, 0xC0, 0x3F, 0x10, 0x64}},
      {"default tick writes nothing", Make<Tick>(), {}, Bytes{}},
      {"empty bar list writes nothing", Make<Bars>(), {}, Bytes{}},
      {"empty current-ticks request writes nothing", Make<ha::GetCurrentTicksReq>(), {}, Bytes{}},
      {"tick price NaN is written", Make<Tick>([](Tick& t) { t.set_price(std::nanf("")); }), {},
       Bytes{0x2D, 0x00, 0x00, 0xC0, 0x7F}},
      {"negative int32 takes a ten-byte varint", Make<Tick>([](Tick& t) { t.set_last_volume(-1); }), {},
       Concat({{0x58}, kMinusOneVarint})},
      {"present empty timestamp is written", Make<Bar>([](Bar& b) { b.mutable_bob(); }), {}, Bytes{0x5A, 0x00}},
      {"present empty sub-message is written", Make<Instrument>([](Instrument& i) { i.mutable_info(); }), {},
       Bytes{0x62, 0x00}},
      {"fields go out in number order, not declaration order", Make<Instrument>([](Instrument& i) {
         // The fields are set in a different order from the expected bytes, so the row checks that
         // the serialiser orders by field number.
         i.set_pre_close(1.5f);
         i.set_upper_limit(3.0);
         i.set_pre_settle(2.5f);
       }),
       {},
       Bytes{0x45, 0x00, 0x00, 0xC0, 0x3F, 0x49, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40, 0x75, 0x00,
             0x00, 0x20, 0x40}},
      {"instrument sec_level -1 takes a ten-byte varint",
       Make<Instrument>([](Instrument& i) { i.set_sec_level(-1); }), {}, Concat({{0x10}, kMinusOneVarint})},
      {"map entry holds key and value", Make<Constituent>([](Constituent& c) {
         (*c.mutable_constituents())["A"] = 0.5f;
       }),
       {}, Bytes{0x0A, 0x08, 0x0A, 0x01, 0x41, 0x15, 0x00, 0x00, 0x00, 0x3F}},
      {"map entry with empty key and zero weight is written whole", Make<Constituent>([](Constituent& c) {
         (*c.mutable_constituents())[""] = 0.0f;
       }),
       {}, Bytes{0x0A, 0x07, 0x0A, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00}},
      {"deterministic map output is in key byte order", Make<Constituent>([](Constituent& c) {
         // Inserted as B, A, AB. In key byte order "A" comes before "AB", which comes before "B",
         // and that is the order of the three entries in the expected bytes.
         auto& map = *c.mutable_constituents();
         map["B"] = 0.0f;
         map["A"] = 0.0f;
         map["AB"] = 0.0f;
       }),
       {},
       Bytes{0x0A, 0x08, 0x0A, 0x01, 0x41, 0x15, 0x00, 0x00, 0x00, 0x00,  //
             0x0A, 0x09, 0x0A, 0x02, 0x41, 0x42, 0x15, 0x00, 0x00, 0x00, 0x00,  //
             0x0A, 0x08, 0x0A, 0x01, 0x42, 0x15, 0x00, 0x00, 0x00, 0x00},
       true},
      {"fundamental row map pair with empty key", Make<fa::GetFundamentalsRsp_Fundamental>(
                                                      [](fa::GetFundamentalsRsp_Fundamental& f) {
                                                        (*f.mutable_fields())[""] = 0.0f;
                                                      }),
       {}, Bytes{0x12, 0x07, 0x0A, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00}},
      {"present zero trading date is written", Make<fa::GetPreviousTradingDateRsp>(
                                                   [](fa::GetPreviousTradingDateRsp& r) { r.mutable_date(); }),
       {}, Bytes{0x0A, 0x00}},
      {"count alone", Make<ha::GetHistoryTicksNReq>([](ha::GetHistoryTicksNReq& r) { r.set_count(10); }), {},
       Bytes{0x10, 0x0A}},
      {"negative history adjust takes a ten-byte varint",
       Make<ha::GetHistoryBarsReq>([](ha::GetHistoryBarsReq& r) { r.set_adjust(-1); }), {},
       Concat({{0x40}, kMinusOneVarint})},
      {"fundamentals limit", Make<fa::GetFundamentalsReq>([](fa::GetFundamentalsReq& r) { r.set_limit(5); }), {},
       Bytes{0x40, 0x05}},
      {"negative fundamentals limit takes a ten-byte varint",
       Make<fa::GetFundamentalsReq>([](fa::GetFundamentalsReq& r) { r.set_limit(-1); }), {},
       Concat({{0x40}, kMinusOneVarint})},
      {"true flag is two bytes, false flag nothing", Make<fa::GetInstrumentsReq>([](fa::GetInstrumentsReq& r) {
         // Setting false is the same as leaving the flag at its default, so only the true flag
         // produces bytes.
         r.set_skip_suspended(false);
         r.set_skip_st(true);
       }),
       {}, Bytes{0x30, 0x01}},
      {"repeated text keeps order and empty elements",
       Make<fa::GetDividendsSnapshotReq>([](fa::GetDividendsSnapshotReq& r) {
         // The empty middle element is still written as its own record, and the elements keep the
         // order they were added in.
         r.add_symbols("A");
         r.add_symbols("");
         r.add_symbols("B");
       }),
       {}, Bytes{0x0A, 0x01, 0x41, 0x0A, 0x00, 0x0A, 0x01, 0x42}},
      {"service names go out one record each in order", Make<da::GetServicesReq>([](da::GetServicesReq& r) {
         // Added as b then a, and written in that same order; repeated fields are not sorted.
         r.add_names("b");
         r.add_names("a");
       }),
       {}, Bytes{0x0A, 0x01, 0x62, 0x0A, 0x01, 0x61}},

      // What the parser makes of received bytes (written back afterwards).
      {"fields in any order parse to the canonical form", Make<Instrument>(),
       Bytes{0x75, 0x00, 0x00, 0x20, 0x40, 0x49, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40, 0x45, 0x00, 0x00,
             0xC0, 0x3F},
       Bytes{0x45, 0x00, 0x00, 0xC0, 0x3F, 0x49, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x40, 0x75, 0x00,
             0x00, 0x20, 0x40}},
      {"zero bytes parse to the default message", Make<Ticks>(), Bytes{}, Bytes{}},
      {"present empty timestamp survives a round trip", Make<Bar>(), Bytes{0x5A, 0x00}, Bytes{0x5A, 0x00}},
      {"map entry with only a key gets weight zero", Make<Constituent>(), Bytes{0x0A, 0x03, 0x0A, 0x01, 0x41},
       Bytes{0x0A, 0x08, 0x0A, 0x01, 0x41, 0x15, 0x00, 0x00, 0x00, 0x00}},
      {"map entry with only a weight gets the empty key", Make<Constituent>(),
       Bytes{0x0A, 0x05, 0x15, 0x00, 0x00, 0x00, 0x3F},
       Bytes{0x0A, 0x07, 0x0A, 0x00, 0x15, 0x00, 0x00, 0x00, 0x3F}},
      {"repeated map key keeps the later weight", Make<Constituent>(),
       Bytes{0x0A, 0x08, 0x0A, 0x01, 0x41, 0x15, 0x00, 0x00, 0x80, 0x3E,  //
             0x0A, 0x08, 0x0A, 0x01, 0x41, 0x15, 0x00, 0x00, 0x00, 0x3F},
       Bytes{0x0A, 0x08, 0x0A, 0x01, 0x41, 0x15, 0x00, 0x00, 0x00, 0x3F}},
      {"repeated discovery key keeps the later service", Make<da::Services>(),
       Bytes{0x0A, 0x08, 0x0A, 0x01, 0x61, 0x12, 0x03, 0x22, 0x01, 0x31,  //
             0x0A, 0x08, 0x0A, 0x01, 0x61, 0x12, 0x03, 0x22, 0x01, 0x32},
       Bytes{0x0A, 0x08, 0x0A, 0x01, 0x61, 0x12, 0x03, 0x22, 0x01, 0x32}},
      {"wrong wire type is kept as an unknown field", Make<Tick>(), Bytes{0x10, 0x05}, Bytes{0x10, 0x05}},
      {"text in a number field is kept as an unknown field", Make<fa::GetFundamentalsReq>(),
       Bytes{0x42, 0x01, 0x41}, Bytes{0x42, 0x01, 0x41}},
      {"undeclared field is kept and written after the declared ones", Make<fa::GetFundamentalsReq>(),
       Bytes{0x48, 0x01, 0x0A, 0x01, 0x41}, Bytes{0x0A, 0x01, 0x41, 0x48, 0x01}},
      {"repeated singular text keeps the last", Make<fa::GetSectorReq>(),
       Bytes{0x0A, 0x01, 0x41, 0x0A, 0x01, 0x42}, Bytes{0x0A, 0x01, 0x42}},
      {"repeated timestamp merges field by field", Make<Tick>(),
       Bytes{0x6A, 0x02, 0x08, 0x05, 0x6A, 0x02, 0x10, 0x07}, Bytes{0x6A, 0x04, 0x08, 0x05, 0x10, 0x07}},
      {"list text elements parse in order", Make<fa::GetIndustryRsp>(),
       Bytes{0x0A, 0x01, 0x41, 0x0A, 0x01, 0x42}, Bytes{0x0A, 0x01, 0x41, 0x0A, 0x01, 0x42}},

      // Bytes that must not parse.
      {"invalid UTF-8 in tick symbol", Make<Tick>(), Bytes{0x0A, 0x01, 0xFF}, std::nullopt},
      {"invalid UTF-8 in instrument name", Make<InstrumentInfo>(), Bytes{0x2A, 0x01, 0xFF}, std::nullopt},
      {"invalid UTF-8 in map key", Make<Constituent>(), Bytes{0x0A, 0x03, 0x0A, 0x01, 0xFF}, std::nullopt},
      {"invalid UTF-8 in second list element", Make<fa::GetIndustryRsp>(),
       Bytes{0x0A, 0x01, 0x41, 0x0A, 0x01, 0xFF}, std::nullopt},
      {"invalid UTF-8 in request text", Make<ha::GetHistoryBarsReq>(), Bytes{0x12, 0x02, 0xC3, 0x28},
       std::nullopt},
      {"length past the end", Make<Tick>(), Bytes{0x0A, 0x05, 0x41}, std::nullopt},
      {"malformed varint", Make<fa::GetFundamentalsReq>(),
       Bytes{0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, std::nullopt},
  };
}

TEST(WireFormat, MessagesWriteAndReadTheExpectedBytes) {
  for (const WireCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // In the parse branches, the built message only supplies the type through New(); its values
    // are not used.
    std::unique_ptr<Message> built = c.make();
    if (!c.input) {
      ASSERT_TRUE(c.written);
      const std::string written = Serialise(*built, c.deterministic);
      EXPECT_EQ(Hex(written), Hex(AsString(*c.written)));
      // New() gives an empty message of the same concrete type to parse the written bytes back
      // into.
      std::unique_ptr<Message> reread(built->New());
      EXPECT_TRUE(reread->ParseFromString(written));
      // Both sides are serialised deterministically, so a reread map with several entries compares
      // equal whatever order its entries came back in.
      EXPECT_EQ(Hex(Serialise(*reread, true)), Hex(Serialise(*built, true)));
      continue;
    }
    std::unique_ptr<Message> parsed(built->New());
    // ParseFromString clears the fresh message first and returns false on bytes it cannot accept.
    const bool ok = parsed->ParseFromString(AsString(*c.input));
    // A written value of nullopt marks a row whose bytes must be rejected, so nothing is written
    // back.
    if (!c.written) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok);
    // Written back without deterministic ordering, unlike the built rows that set the flag.
    EXPECT_EQ(Hex(Serialise(*parsed, false)), Hex(AsString(*c.written)));
  }
}

TEST(WireFormat, ParsedValuesMatchTheBytes) {
  data::api::Tick tick;
  // The same bytes as the wrong-wire-type row; they are kept as unknown, so open() still reads its
  // default.
  ASSERT_TRUE(tick.ParseFromString(AsString({0x10, 0x05})));
  EXPECT_EQ(tick.open(), 0.0f);

  // Twelve ticks, each with a single quote, are serialised back to back. Parsing the concatenation
  // merges them, and a repeated field appends, so all twelve quotes must come out in order with
  // bid_v 1 to 12.
  std::string many_quotes;
  for (int level = 1; level <= 12; ++level) {
    data::api::Tick one;
    one.add_quotes()->set_bid_v(level);
    many_quotes += one.SerializeAsString();
  }
  // ParseFromString clears tick first, so nothing from the earlier parse is left.
  ASSERT_TRUE(tick.ParseFromString(many_quotes));
  ASSERT_EQ(tick.quotes_size(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(tick.quotes(i).bid_v(), i + 1);

  data::api::Bar bar;
  ASSERT_TRUE(bar.ParseFromString(AsString({0x5A, 0x00})));
  EXPECT_TRUE(bar.has_bob());
  EXPECT_EQ(bar.bob().seconds(), 0);
  // Parsing an empty string clears the message, so presence is lost, while the accessor still
  // returns a default timestamp with seconds 0.
  ASSERT_TRUE(bar.ParseFromString(std::string()));
  EXPECT_FALSE(bar.has_bob());
  EXPECT_EQ(bar.bob().seconds(), 0);

  fundamental::api::GetFundamentalsReq request;
  // Text in the number field's slot is kept as unknown and leaves limit at 0.
  ASSERT_TRUE(request.ParseFromString(AsString({0x42, 0x01, 0x41})));
  EXPECT_EQ(request.limit(), 0);

  discovery::api::Service service;
  // Only address and port are present in the bytes; name, id and tags are absent and read as
  // empty.
  ASSERT_TRUE(service.ParseFromString(AsString({0x22, 0x01, 0x68, 0x2A, 0x04, 0x37, 0x30, 0x36, 0x31})));
  EXPECT_EQ(service.address(), "h");
  EXPECT_EQ(service.port(), "7061");
  EXPECT_TRUE(service.name().empty());
  EXPECT_TRUE(service.id().empty());
  EXPECT_EQ(service.tags_size(), 0);
}

}  // namespace
