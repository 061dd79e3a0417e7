// Lists the schema files that the library registered with the protobuf
// runtime when it was loaded: every file under its bare name, with its
// package and the number of message types (nested ones and map entries
// included), enums, services, RPCs and option extensions it declares.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// A call into one generated class keeps the library linked even with
// --as-needed; loading it registers every schema.
#include "data.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

int CountMessageTypes(const Descriptor* message) {
  int count = 1;
  for (int i = 0; i < message->nested_type_count(); ++i) count += CountMessageTypes(message->nested_type(i));
  return count;
}

void PrintFile(const FileDescriptor* file) {
  int messages = 0;
  for (int i = 0; i < file->message_type_count(); ++i) messages += CountMessageTypes(file->message_type(i));
  int methods = 0;
  for (int i = 0; i < file->service_count(); ++i) methods += file->service(i)->method_count();
  std::printf("%-28s %-16s %3d messages %2d enums %2d services %3d rpcs %3d extensions\n", file->name().c_str(),
              file->package().c_str(), messages, file->enum_type_count(), file->service_count(), methods,
              file->extension_count());
}

bool IsBareName(const std::string& name) { return name.find('/') == std::string::npos; }

}  // namespace

int main() {
  if (data::api::Tick::descriptor() == nullptr) {
    std::fprintf(stderr, "the market-data schema is not registered\n");
    return 1;
  }

  std::vector<std::string> names;
  if (!DescriptorPool::internal_generated_database()->FindAllFileNames(&names)) {
    std::fprintf(stderr, "the generated schema database cannot list its files\n");
    return 1;
  }
  std::sort(names.begin(), names.end());

  int bundled = 0;
  int runtime = 0;
  for (const std::string& name : names) {
    if (!IsBareName(name)) {
      ++runtime;
      continue;
    }
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(name);
    if (file == nullptr) {
      std::fprintf(stderr, "%s is registered but does not build\n", name.c_str());
      return 1;
    }
    PrintFile(file);
    ++bundled;
  }
  std::printf("%d schema files registered by the library, %d well-known types from the protobuf runtime\n",
              bundled, runtime);
  return bundled > 0 ? 0 : 1;
}
