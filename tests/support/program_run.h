// Runs a helper program as a child process with its output (both streams)
// read line by line, each line stamped when it arrived, and a bound on how
// long it may run: for the tests of whole programs.
//
// What the program says and what a sanitizer's runtime notes in passing
// ("==PID==Running thread ... was not suspended", printed when a thread
// still ends as the process exits) are kept apart, so that a test can
// compare the program's whole output in any build. A sanitizer's report
// ("==PID==ERROR: ..." and every line after it) stays among the program's
// lines, where it fails such a comparison, and the report ends the program
// with a failing status besides.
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
    std::vector<Line> lines;          // what the program printed
    std::vector<Line> runtime_notes;  // a sanitizer runtime's notes (not its reports)
    Clock::time_point exited_at;
    // Everything printed, the notes marked, for a failure message.
    std::string transcript() const;
    // Whether a line reads `text` exactly.
    bool printed(const std::string& text) const;
    // The program's lines, in order.
    std::vector<std::string> texts() const;
};

// Whether a line of output is a sanitizer runtime's note rather than the
// program's: "==PID==" followed by anything but "ERROR:".
bool is_sanitizer_runtime_note(const std::string& line);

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
