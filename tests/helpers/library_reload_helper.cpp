// Loads the library with dlopen, unloads it and loads it again a given number
// of times, as a host that loads plug-ins on demand would. Exits 0 when every
// cycle worked; a crash or abort during a reload shows as a signal.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#ifdef VXDATA_RELOAD_CHECK_POOL
#include <google/protobuf/descriptor.h>
#endif

namespace {

bool SchemasAreRegistered() {
#ifdef VXDATA_RELOAD_CHECK_POOL
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  return pool->FindFileByName("data.proto") != nullptr &&
         pool->FindMessageTypeByName("data.api.Tick") != nullptr &&
         pool->FindServiceByName("fundamental.api.FundamentalService") != nullptr;
#else
  return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY CYCLES\n", argv[0]);
    return 2;
  }
  const int cycles = std::atoi(argv[2]);
  for (int i = 0; i < cycles; ++i) {
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "load %d failed: %s\n", i + 1, dlerror());
      return 3;
    }
    if (!SchemasAreRegistered()) {
      std::fprintf(stderr, "load %d: schemas are not registered\n", i + 1);
      return 4;
    }
    if (dlclose(handle) != 0) {
      std::fprintf(stderr, "unload %d failed: %s\n", i + 1, dlerror());
      return 5;
    }
  }
  return 0;
}
