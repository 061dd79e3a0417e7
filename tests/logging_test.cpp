// The log file of a load: name, directory choice, line layout, rolling, and
// one new file per load.
#include "log.h"
#include "support/text_shape.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// <directory>vxdata.<8 digits>-<6 digits>.<uuid>.log in one of the three
// directories.
bool is_log_path(const std::string& path) {
    // Each directory is tried as a prefix. For "./log/…", the "./" branch leaves "log/vxdata…",
    // which fails the length check, so only the "./log/" branch can match it.
    for (const std::string dir : {"/tmp/kestrel/", "./log/", "./"}) {
        if (path.compare(0, dir.size(), dir) != 0) continue;
        const std::string name = path.substr(dir.size());
        // 7 for "vxdata." plus 15 for the time, 1 for the dot, 36 for the uuid and 4 for ".log"
        // gives 63 characters. The time check at offset 7 takes 16 characters, so the dot after
        // the time is checked as well; the uuid starts at 23 and ".log" at 59.
        if (name.size() == 7 + 15 + 1 + 36 + 4 &&
            name.compare(0, 7, "vxdata.") == 0 && shape::fits(name.substr(7, 16), "99999999-999999.") &&
            shape::is_uuid4_text(name.substr(23, 36)) && name.substr(59) == ".log") {
            return true;
        }
    }
    return false;
}

// True when some line of content is "[<date> <time>][<level>] <message>".
bool has_line(const std::string& content, const std::string& level, const std::string& message) {
    // A line counts only when its first 20 characters fit the date pattern and everything after
    // them equals this tail exactly, so extra text after the message does not match.
    const std::string tail = "][" + level + "] " + message;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // The last line may lack a newline, in which case it runs to the end of the content.
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(start, end - start);
        if (line.size() == 20 + tail.size() && shape::fits(line.substr(0, 20), "[9999-99-99 99:99:99") &&
            line.substr(20) == tail) {
            return true;
        }
        // This steps past the newline; after the last line start passes the size and the loop
        // ends.
        start = end + 1;
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A fresh directory under the system's temporary directory.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X's in place and creates the directory under that unique name.
        char pattern[] = "/tmp/vxdata-log-test-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // The quotes keep the path a single shell argument, and rm -rf removes the directory with
    // everything in it.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(LogFile, NameHasDirectoryLoadTimeAndUuidAndTheFileExistsFromLoad) {
    // The file must already exist before anything is logged, because the library makes it when it
    // loads.
    const std::string path = log_file_path();
    EXPECT_TRUE(is_log_path(path)) << path;
    EXPECT_TRUE(exists(path)) << path;
}

TEST(LogFile, LinesHaveDateLevelAndMessage) {
    // The process id makes the marker unique, so has_line cannot match a line that another test
    // wrote to this shared file.
    const std::string marker = "layout-check-" + std::to_string(::getpid());
    log_info(marker + " info");
    log_error(marker + " error");
    const std::string content = read_file(log_file_path());
    EXPECT_TRUE(has_line(content, "INFO", marker + " info")) << content;
    EXPECT_TRUE(has_line(content, "ERROR", marker + " error")) << content;
}

// The lines that are built in a fixed buffer (for places where memory may
// have run out) have the same layout; a longer one is cut at the buffer's end.
TEST(LogFile, LinesBuiltInAFixedBufferAreCutAtItsEnd) {
    const std::string marker = "fixed-buffer-" + std::to_string(::getpid());
    // Three times kLogLineMax ensures that the formatted error line overflows the fixed buffer.
    const std::string long_text(3 * kLogLineMax, 'x');
    log_infof("%s info %d", marker.c_str(), 7);
    log_errorf("%s error %s", marker.c_str(), long_text.c_str());
    // A null text writes no line, so it must not disturb the lines checked below.
    log_error(static_cast<const char*>(nullptr));  // nothing
    const std::string content = read_file(log_file_path());
    EXPECT_TRUE(has_line(content, "INFO", marker + " info 7")) << content;
    // The expected message is the first kLogLineMax - 1 characters of the formatted text.
    const std::string cut = (marker + " error " + long_text).substr(0, kLogLineMax - 1);
    EXPECT_TRUE(has_line(content, "ERROR", cut));
}

TEST(LogDirectory, FirstUsableCandidateWinsAndFilesOrUnmakeablePathsAreSkipped) {
    TempDir tmp;
    const std::string file = tmp.path() + "/plain-file";
    std::ofstream(file) << "x";
    const std::string existing = tmp.path() + "/existing";
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    const std::string to_make = tmp.path() + "/made";

    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::string expected;
    };
    // The first candidate that is a directory, or that can be made, wins. A path below a regular
    // file cannot be made. The third case expects "existing/" for the candidate "existing", so a
    // missing slash is added. When nothing is usable the result is "./".
    const Case table[] = {
        {"existing directory", {existing + "/", to_make + "/"}, existing + "/"},
        {"regular file is skipped", {file + "/", existing + "/"}, existing + "/"},
        {"below a regular file cannot be made", {file + "/sub/", existing}, existing + "/"},
        {"missing directory is made", {file + "/", to_make + "/"}, to_make + "/"},
        {"nothing usable", {file + "/", file + "/sub/"}, "./"},
    };
    for (const Case& c : table) {
        EXPECT_EQ(select_log_dir(c.candidates), c.expected) << c.name;
    }
    // The "missing directory is made" case must have created the directory on disk, not just
    // returned its name.
    struct stat st {};
    ASSERT_EQ(::stat(to_make.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(LogDirectory, TimeTextHasFifteenCharacters) {
    // 8 date digits, a dash and 6 time digits: the same 15 characters that is_log_path expects at
    // offset 7.
    EXPECT_TRUE(shape::fits(nowstring(), "99999999-999999")) << nowstring();
}

// Child side of the next test: reports the log path of its own load.
TEST(LogChildProcess, ReportsItsLogPath) {
    // Only run_child_and_read_report sets this variable, so in a normal run this test is skipped.
    const char* report = std::getenv("VXDATA_TEST_LOG_REPORT");
    if (report == nullptr) GTEST_SKIP() << "runs only as a child of EveryLoadStartsANewFile";
    std::ofstream(report) << log_file_path();
}

std::string run_child_and_read_report(const std::string& report) {
    // The child runs this same test binary again through /proc/self/exe, so the library loads
    // afresh and chooses its own log file; the filter runs only the child test.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("VXDATA_TEST_LOG_REPORT", report.c_str(), 1);
        ::execl("/proc/self/exe", "logging_test", "--gtest_filter=LogChildProcess.*",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child whose execl failed exits with 127, which fails this check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return read_file(report);
}

TEST(LogFile, EveryLoadStartsANewFile) {
    TempDir tmp;
    const std::string first = run_child_and_read_report(tmp.path() + "/first");
    const std::string second = run_child_and_read_report(tmp.path() + "/second");
    EXPECT_TRUE(is_log_path(first)) << first;
    EXPECT_TRUE(is_log_path(second)) << second;
    // Each load is a separate process, so the two names must differ from each other and from this
    // process's file.
    EXPECT_NE(first, second);
    EXPECT_NE(first, log_file_path());
    EXPECT_TRUE(exists(first));
    EXPECT_TRUE(exists(second));
    std::remove(first.c_str());
    std::remove(second.c_str());
}

TEST(LogLoad, LoadingTheLibraryStartsNoThreadOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized library cannot be loaded into an unsanitized interpreter";
#endif
    // The logging library starts its own idle pool when it is loaded; loading
    // this library afterwards must not add any thread.
    const std::string script =
        "import ctypes, os\n"
        "count = lambda: len(os.listdir('/proc/self/task'))\n"
        "ctypes.CDLL('liblog4cplus-2.0.so.3')\n"
        "before = count()\n"
        "ctypes.CDLL('" VXDATA_LIBRARY_PATH "')\n"
        "print(before, count())\n";
    // log4cplus is loaded first so that its own pool threads are already counted in before; the
    // thread count is the number of entries in /proc/self/task.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    int before = -1, after = -2;
    EXPECT_EQ(std::fscanf(out, "%d %d", &before, &after), 2);
    ::pclose(out);
    EXPECT_EQ(before, after);
}

TEST(LogFile, RollsOverPastTenMebibytesKeepingOneBackup) {
    const std::string path = log_file_path();
    const std::string line(1000, 'r');
    // The file already holds lines from earlier tests. 10600 lines of 1000 characters each, plus
    // their prefixes, exceed 10485760 bytes, so the file rolls over once.
    for (int i = 0; i < 10600; ++i) log_info(line);  // a little more than 10 MiB
    struct stat current {}, backup {};
    ASSERT_EQ(::stat((path + ".1").c_str(), &backup), 0);
    ASSERT_EQ(::stat(path.c_str(), &current), 0);
    EXPECT_GE(backup.st_size, 10485760);
    EXPECT_LT(current.st_size, 10485760);
    EXPECT_FALSE(exists(path + ".2"));
    // Only the backup is removed; the current file stays as this process's log.
    std::remove((path + ".1").c_str());
}

}  // namespace
