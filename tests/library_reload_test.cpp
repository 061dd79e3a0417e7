// A host may load the library, unload it and load it again (plug-in hosts,
// Python re-imports). That must never abort the process, and the schemas
// must be usable after every load. Each scenario runs in a child process that
// does not link the library, so a crash fails the test instead of the suite.
#include <gtest/gtest.h>

#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ChildResult {
  bool started = false;
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;
};

ChildResult RunChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ChildResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return result;
  result.started = true;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Reads `size` bytes at `offset` of a file into `out`.
bool ReadAt(std::ifstream& in, uint64_t offset, void* out, size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(static_cast<char*>(out), static_cast<std::streamsize>(size)));
}

// The DT_FLAGS_1 entry of a 64-bit ELF file's dynamic segment; false when the
// file cannot be read as one or has no such entry.
bool ReadDynamicFlags1(const std::string& path, uint64_t& flags) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header;
  if (!ReadAt(in, 0, &header, sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!ReadAt(in, header.e_phoff + static_cast<uint64_t>(i) * header.e_phentsize, &segment, sizeof segment)) {
      return false;
    }
    if (segment.p_type != PT_DYNAMIC) continue;
    for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      if (!ReadAt(in, segment.p_offset + at, &entry, sizeof entry) || entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_FLAGS_1) {
        flags = entry.d_un.d_val;
        return true;
      }
    }
  }
  return false;
}

// The protobuf runtime aborts when a schema file is registered twice, so a
// reload only works because the library stays resident after its first load.
TEST(LibraryReload, TheLibraryIsMarkedToStayResident) {
  uint64_t flags = 0;
  ASSERT_TRUE(ReadDynamicFlags1(VXDATA_LIBRARY_PATH, flags)) << "no DT_FLAGS_1 in " << VXDATA_LIBRARY_PATH;
  EXPECT_NE(flags & DF_1_NODELETE, 0u);
}

struct ReloadScenario {
  const char* name;
  const char* helper;
  int cycles;
};

TEST(LibraryReload, LoadUnloadLoadKeepsTheHostAlive) {
  const std::vector<ReloadScenario> scenarios = {
      {"host without protobuf of its own, loaded once", VXDATA_RELOAD_HELPER, 1},
      {"host without protobuf of its own, reloaded", VXDATA_RELOAD_HELPER, 3},
      {"host that uses protobuf itself, reloaded", VXDATA_RELOAD_POOL_HELPER, 3},
  };
  for (const ReloadScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    ChildResult result = RunChild({scenario.helper, VXDATA_LIBRARY_PATH, std::to_string(scenario.cycles)});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 0);
  }
}

}  // namespace
