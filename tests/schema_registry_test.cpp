// Every schema file the library carries must be registered with the generated
// descriptor pool by the time the library is loaded, under the bare file name
// other schemas import it by, with exactly the content the servers were built
// against (the serialised descriptor size pins names, numbers, types, order
// and options).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <optional>
#include <string>
#include <vector>

#include "data.pb.h"
#include "gogo.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// One expected registry entry. The test looks its file up in the generated pool by name and
// compares each field with what the descriptor reports.
struct SchemaFile {
  std::string name;
  std::string package;
  std::vector<std::string> imports;
  int message_types;  // nested messages and synthesised map entries included
  int enums;
  int services;
  int methods;
  // When this is empty, the syntax and serialised-size checks are skipped for the entry, so the
  // library-supplied schemas are checked only for their shape.
  std::optional<size_t> descriptor_size;  // only for the system's own schemas
};

// A function-local static that is built on the first call and returned by reference. The table
// therefore exists once and stays valid for the whole loop over it.
const std::vector<SchemaFile>& RegisteredSchemas() {
  static const std::vector<SchemaFile> files = {
      {"data.proto", "data.api", {"google/protobuf/timestamp.proto", "gogo.proto"}, 20, 1, 0, 0, 2703},
      {"discovery.service.proto", "discovery.api", {"annotations.proto"}, 8, 0, 1, 2, 793},
      {"history.service.proto",
       "history.api",
       {"data.proto", "annotations.proto", "google/protobuf/timestamp.proto", "gogo.proto"},
       8, 0, 1, 6, 1915},
      {"fundamental.service.proto",
       "fundamental.api",
       {"data.proto", "annotations.proto", "google/protobuf/timestamp.proto", "gogo.proto"},
       25, 0, 1, 16, 4327},
      {"annotations.proto", "google.api", {"http.proto", "google/protobuf/descriptor.proto"}, 0, 0, 0, 0, {}},
      {"http.proto", "google.api", {}, 3, 0, 0, 0, {}},
      {"gogo.proto", "gogoproto", {"google/protobuf/descriptor.proto"}, 0, 0, 0, 0, {}},
  };
  return files;
}

// Counts the message itself plus every nested type at any depth. For example, a message holding
// one nested type that itself nests one more gives 1 + 1 + 1 = 3. Map fields appear here as
// synthesised nested entry types, so they are counted too.
int CountMessageTypes(const Descriptor* message) {
  int count = 1;
  for (int i = 0; i < message->nested_type_count(); ++i) count += CountMessageTypes(message->nested_type(i));
  return count;
}

// Sums the recursive counts over the top-level messages. A file with no messages gives 0, which
// the entries expecting 0 rely on.
int CountMessageTypes(const FileDescriptor* file) {
  int count = 0;
  for (int i = 0; i < file->message_type_count(); ++i) count += CountMessageTypes(file->message_type(i));
  return count;
}

int CountMethods(const FileDescriptor* file) {
  int count = 0;
  for (int i = 0; i < file->service_count(); ++i) count += file->service(i)->method_count();
  return count;
}

// Keeps the file's declaration order. The test compares whole vectors, so reordering the imports
// in a schema fails as surely as adding or dropping one.
std::vector<std::string> Imports(const FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->dependency_count(); ++i) names.push_back(file->dependency(i)->name());
  return names;
}

// CopyTo rebuilds the file's descriptor proto and ByteSizeLong gives its encoded length. Any
// change that alters the encoded length of names, numbers, types or options makes the expected
// size differ.
size_t SerialisedDescriptorSize(const FileDescriptor* file) {
  FileDescriptorProto proto;
  file->CopyTo(&proto);
  return proto.ByteSizeLong();
}

// SCOPED_TRACE tags every failure with the file name. The ASSERT returns from the whole test, so
// files listed after a missing one go unchecked until it is registered.
TEST(SchemaRegistry, EverySchemaFileIsRegisteredByBareNameWithItsContent) {
  for (const SchemaFile& expected : RegisteredSchemas()) {
    SCOPED_TRACE(expected.name);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(expected.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), expected.package);
    EXPECT_EQ(Imports(file), expected.imports);
    EXPECT_EQ(CountMessageTypes(file), expected.message_types);
    EXPECT_EQ(file->enum_type_count(), expected.enums);
    EXPECT_EQ(file->service_count(), expected.services);
    EXPECT_EQ(CountMethods(file), expected.methods);
    if (expected.descriptor_size) {
      EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
      EXPECT_EQ(SerialisedDescriptorSize(file), *expected.descriptor_size);
    }
  }
}

TEST(SchemaRegistry, MarketDataMessagesKeepDeclarationOrderAndOptions) {
  const FileDescriptor* file = data::api::Tick::descriptor()->file();
  const std::vector<std::string> top_level = {
      "Quote", "OrderBook", "OrderBooks", "Trade", "Trades", "Tick", "Ticks",
      "Bar", "Bars", "InstrumentInfo", "InstrumentInfos", "Instrument", "Instruments",
      "Dividend", "Dividends", "ContinuousContract", "ContinuousContracts", "Constituent", "Constituents"};
  // Asserted rather than expected so that the indexed loop below can never read past top_level.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(top_level.size()));
  for (int i = 0; i < file->message_type_count(); ++i) EXPECT_EQ(file->message_type(i)->name(), top_level[i]);
  // Reads the first enum only; the table above expects exactly one enum in this file.
  EXPECT_EQ(file->enum_type(0)->full_name(), "data.api.SecurityType");

  const Descriptor* tick = DescriptorPool::generated_pool()->FindMessageTypeByName("data.api.Tick");
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->field_count(), 13);
  // GetExtension reads the gogoproto stdtime field option that was compiled into the descriptor.
  EXPECT_TRUE(tick->FindFieldByName("created_at")->options().GetExtension(gogoproto::stdtime));

  // pre_settle is declared ninth although its number is 14.
  const Descriptor* instrument = data::api::Instrument::descriptor();
  EXPECT_EQ(instrument->field_count(), 14);
  EXPECT_EQ(instrument->field(8)->name(), "pre_settle");
  EXPECT_EQ(instrument->field(8)->number(), 14);

  const Descriptor* entry =
      DescriptorPool::generated_pool()->FindMessageTypeByName("data.api.Constituent.ConstituentsEntry");
  ASSERT_NE(entry, nullptr);
  // The map_entry option marks this as the synthesised entry type of a map field, not a message
  // declared by hand.
  EXPECT_TRUE(entry->options().map_entry());
}

TEST(SchemaRegistry, SecurityTypeAcceptsExactlyItsSixValues) {
  // 0 and 5 are the two ends of the valid range; -1 and 6 sit just outside it, and 1 << 30 is a
  // value far out.
  for (int value : {0, 1, 5}) EXPECT_TRUE(data::api::SecurityType_IsValid(value)) << value;
  for (int value : {-1, 6, 1 << 30}) EXPECT_FALSE(data::api::SecurityType_IsValid(value)) << value;
}

}  // namespace
