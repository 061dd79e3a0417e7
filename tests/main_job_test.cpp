// The README's main job, end to end: the first program against the local
// stand-in platform (its gRPC services, its mosquitto broker and its live
// publisher), both as built, through the script the README runs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct RunResult {
  int exit_code = -1;
  std::vector<std::string> lines;
};

RunResult run_main_job(int seconds) {
  const std::string command = std::string("bash ") + VXDATA_SOURCE_DIR + "/scripts/run-main-job.sh " +
                              VXDATA_BINARY_DIR + " " + std::to_string(seconds) + " 2>&1";
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

size_t count_matching(const std::vector<std::string>& lines, const std::regex& pattern) {
  size_t n = 0;
  for (const auto& line : lines) n += std::regex_search(line, pattern);
  return n;
}

TEST(MainJob, FirstProgramShowsLiveTicksHistoryBarsAndTradingDates) {
  const RunResult run = run_main_job(3);
  std::string transcript;
  for (const auto& line : run.lines) transcript += line + "\n";
  SCOPED_TRACE(transcript);

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(count_matching(run.lines, std::regex("^event: md-connected$")), 1u);

  // Live ticks of both subscribed symbols, with UTC+8 times and quotes.
  const std::regex tick_row(
      R"(^tick  (SHSE\.600000|SZSE\.000001) +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  price +\d+\.\d\d  volume +\d+  bid +\d+\.\d\d x \d+ +ask +\d+\.\d\d x \d+$)");
  EXPECT_GT(count_matching(run.lines, std::regex(R"(^tick  SHSE\.600000 )")), 0u);
  EXPECT_GT(count_matching(run.lines, std::regex(R"(^tick  SZSE\.000001 )")), 0u);
  EXPECT_EQ(count_matching(run.lines, tick_row), count_matching(run.lines, std::regex("^tick ")));

  // Twenty history bars, one a minute, as table rows.
  EXPECT_EQ(count_matching(run.lines, std::regex("^last 20 one-minute bars of SHSE\\.600519")), 1u);
  EXPECT_EQ(count_matching(run.lines, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:00 ( +\d+\.\d\d){4} +\d+$)")), 20u);

  // This week's five weekdays.
  EXPECT_EQ(count_matching(run.lines,
                           std::regex(R"(^trading dates of SHSE from \S+ to \S+: (\d{4}-\d\d-\d\d ){4}\d{4}-\d\d-\d\d$)")),
            1u);
  EXPECT_EQ(count_matching(run.lines, std::regex("^error event")), 0u);
  EXPECT_EQ(count_matching(run.lines, std::regex(R"(^summary: [1-9]\d* live ticks)")), 1u);
}

}  // namespace
