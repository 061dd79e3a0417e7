// What the tests of whole programs read of a program's output: its own
// lines, with a sanitizer runtime's notes kept apart, and a sanitizer's
// report kept among its lines, where it fails a comparison of the whole.
#include "program_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace programtest;
using namespace std::chrono_literals;

TEST(ProgramOutput, SanitizerNotesAreKeptApartAndReportsStayWithTheProgramsLines) {
    const ProgramRun run = run_program({"/bin/sh", "-c",
                                        "echo 'child: init 0'; "
                                        "echo '==4242==Running thread 4243 was not suspended. False leaks are "
                                        "possible.' >&2; "
                                        "echo '==4242==ERROR: LeakSanitizer: detected memory leaks' >&2; "
                                        "echo 'Direct leak of 8 byte(s) in 1 object(s) allocated from:' >&2; "
                                        "echo '==17 is not a note'; echo 'child: stop 0'"},
                                       {30s, ""});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(run.texts(), (std::vector<std::string>{
                               "child: init 0",
                               "==4242==ERROR: LeakSanitizer: detected memory leaks",
                               "Direct leak of 8 byte(s) in 1 object(s) allocated from:",
                               "==17 is not a note",
                               "child: stop 0",
                           }));
    ASSERT_EQ(run.runtime_notes.size(), 1u);
    EXPECT_EQ(run.runtime_notes[0].text,
              "==4242==Running thread 4243 was not suspended. False leaks are possible.");
    EXPECT_NE(run.transcript().find("(sanitizer runtime) ==4242==Running thread"), std::string::npos);
}

}  // namespace
