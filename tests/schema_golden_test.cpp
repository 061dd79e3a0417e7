// Every schema file in message/ as the library registers it: the text form of
// its FileDescriptorProto (names, numbers, types, labels, declaration order,
// imports and options such as the HTTP rules) must equal the checked-in
// expected text tests/golden/<file>.txt. Sizes alone cannot see two fields of
// one type swapping numbers, a field renamed to another name of the same
// length, or two methods swapping their HTTP rules; this comparison can.
//
// After an intended schema change, write the expected texts anew and review
// the difference before committing it:
//
//   VXDATA_UPDATE_GOLDEN=1 build/tests/schema_golden_test
//
// (writes tests/golden/ of the source tree; the run then passes).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vxdata_csdk.h"

namespace {

// A call into the library keeps it linked: loading it registers the schemas.
const char* const kLibraryVersion = vxi_get_c_version();

const std::string kSchemaDir = std::string(VXDATA_SOURCE_DIR) + "/message";
const std::string kGoldenDir = std::string(VXDATA_SOURCE_DIR) + "/tests/golden";

// Names in a directory that end with `suffix`, sorted.
std::vector<std::string> FilesEndingWith(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool UpdateRequested() {
  const char* update = std::getenv("VXDATA_UPDATE_GOLDEN");
  return update != nullptr && *update != '\0' && std::string(update) != "0";
}

std::string GoldenPath(const std::string& schema) { return kGoldenDir + "/" + schema + ".txt"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The registered descriptor of a schema file in protobuf's text format.
bool RegisteredText(const std::string& schema, std::string& text) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(schema);
  if (file == nullptr) return false;
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  return google::protobuf::TextFormat::PrintToString(proto, &text);
}

void WriteGolden(const std::string& schema, const std::string& text) {
  std::ofstream(GoldenPath(schema)) << text;
}

class SchemaGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(SchemaGolden, RegisteredDescriptorMatchesTheExpectedText) {
  const std::string& schema = GetParam();
  ASSERT_NE(kLibraryVersion, nullptr);
  std::string actual;
  ASSERT_TRUE(RegisteredText(schema, actual)) << schema << " is not registered";
  if (UpdateRequested()) WriteGolden(schema, actual);
  const std::string expected = ReadFile(GoldenPath(schema));
  ASSERT_FALSE(expected.empty()) << "no expected text " << GoldenPath(schema)
                                 << " (VXDATA_UPDATE_GOLDEN=1 writes it)";
  EXPECT_EQ(actual, expected) << "the registered " << schema << " differs from " << GoldenPath(schema);
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(MessageFolder, SchemaGolden,
                         ::testing::ValuesIn(FilesEndingWith(kSchemaDir, ".proto")), TestName);

TEST(SchemaGoldenFiles, EverySchemaHasOneAndThereAreNoOthers) {
  const std::vector<std::string> schemas = FilesEndingWith(kSchemaDir, ".proto");
  EXPECT_EQ(schemas.size(), 16u);
  if (UpdateRequested()) {
    for (const std::string& schema : schemas) {
      std::string text;
      if (RegisteredText(schema, text)) WriteGolden(schema, text);
    }
  }
  std::vector<std::string> expected_goldens;
  for (const std::string& schema : schemas) expected_goldens.push_back(schema + ".txt");
  EXPECT_EQ(FilesEndingWith(kGoldenDir, ".txt"), expected_goldens);
}

}  // namespace
