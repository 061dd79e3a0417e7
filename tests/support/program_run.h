// Runs a helper program as a child process with its output (both streams)
// read line by line, each line stamped when it arrived, and a bound on how
// long it may run: for the tests of whole programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace programtest {

using Clock = std::chrono::steady_clock;

struct Line {
    std::string text;
    Clock::time_point at;
};

struct ProgramRun {
    bool started = false;
    bool killed = false;  // still running at the time limit
    int status = -1;
    std::vector<Line> lines;
    Clock::time_point exited_at;
    std::string transcript() const;
    // Whether a line reads `text` exactly.
    bool printed(const std::string& text) const;
};

// The environment of this process with `setting` ("NAME=value") added at the
// end of NAME's value, after a ":".
std::vector<std::string> environment_with(const std::string& setting);

// How long a program may run: `whole` in all, and at most `after_marker`
// once it has printed a line that starts with `marker` (none: no such bound).
struct RunLimits {
    std::chrono::seconds whole;
    std::string marker;
    std::chrono::seconds after_marker{0};
};

// Runs the program (args[0], with the other arguments) and kills it when it
// overruns its limits. `env`: the program's environment (empty: this
// process's).
ProgramRun run_program(const std::vector<std::string>& args, const RunLimits& limits,
                       const std::vector<std::string>& env = {});

}  // namespace programtest
