// Runs helper programs for the tests of whole programs (program_run.h).
#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

// Declared here because POSIX leaves declaring it to the program; environment_with reads it, and
// run_program passes it when given no environment.
extern char** environ;

namespace programtest {

using namespace std::chrono_literals;

// Runtime notes are added after every program line, so the transcript does not show where a note
// fell among the program's lines.
std::string ProgramRun::transcript() const {
    std::string all;
    for (const Line& line : lines) all += line.text + "\n";
    for (const Line& note : runtime_notes) all += "(sanitizer runtime) " + note.text + "\n";
    return all;
}

std::vector<std::string> ProgramRun::texts() const {
    std::vector<std::string> all;
    for (const Line& line : lines) all.push_back(line.text);
    return all;
}

// Example: "==1234==Running thread..." is a note, "==1234==ERROR: ..." is not, and "====x" is not,
// since at least one digit must sit between the two "==".
bool is_sanitizer_runtime_note(const std::string& line) {
    if (line.rfind("==", 0) != 0) return false;
    size_t end = 2;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == 2 || line.compare(end, 2, "==") != 0) return false;
    return line.compare(end + 2, 6, "ERROR:") != 0;
}

bool ProgramRun::printed(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const Line& line) { return line.text == text; });
}

std::vector<std::string> environment_with(const std::string& setting) {
    // The name keeps its '=', so "PATH=" cannot match "PATHEXT=..."; the split needs a '=' in
    // setting. Example: "OPT=b" with "OPT=a" already set gives "OPT=a:b", moved to the end; with
    // no OPT it gives "OPT=b" and no colon.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::string value = setting.substr(name.size());
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind(name, 0) == 0) {
            value = text.substr(name.size()) + ":" + value;
        } else {
            env.push_back(text);
        }
    }
    env.push_back(name + value);
    return env;
}

ProgramRun run_program(const std::vector<std::string>& args, const RunLimits& limits,
                       const std::vector<std::string>& env) {
    ProgramRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share one pipe, so lines arrive in the order the program wrote them; the pipe's
    // own ends are close-on-exec, so only these copies reach the program.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is taken as a path, with no PATH search; a failure leaves started false and no
    // lines.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return run;
    }
    run.started = true;
    Clock::time_point deadline = Clock::now() + limits.whole;
    std::string pending;
    for (;;) {
        pollfd fd{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A poll that times out or fails kills the program and marks it killed; reading stops
        // here, so any later output is dropped.
        if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            run.killed = true;
            break;
        }
        char chunk[4096];
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;  // the program (and everything it started) closed its output
        pending.append(chunk, static_cast<size_t>(n));
        // Only complete lines are recorded; text after the last newline stays in pending and is
        // never kept.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            Line line{pending.substr(0, end), Clock::now()};
            if (is_sanitizer_runtime_note(line.text)) {
                run.runtime_notes.push_back(std::move(line));
                continue;
            }
            run.lines.push_back(std::move(line));
            // The marker bound counts from the marker line's arrival and can only shorten the
            // deadline, never extend it.
            if (!limits.marker.empty() && run.lines.back().text.rfind(limits.marker, 0) == 0) {
                deadline = std::min(deadline, run.lines.back().at + limits.after_marker);
            }
        }
    }
    ::close(out[0]);
    int status = 0;
    // status holds the raw wait status, and stays -1 if waitpid fails.
    if (::waitpid(pid, &status, 0) == pid) run.status = status;
    run.exited_at = Clock::now();
    return run;
}

}  // namespace programtest
