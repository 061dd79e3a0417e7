// A host may load the library, unload it and load it again (plug-in hosts,
// Python re-imports). That must never abort the process, and the schemas
// must be usable after every load. Each scenario runs in a child process that
// does not link the library, so a crash fails the test instead of the suite.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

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
