#include "log.h"

#include "sole.h"
#include "vxcsdk.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/log4cplus.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

log4cplus::Logger loggerA VXDATA_INIT_ORDER(VXDATA_ORDER_LOG);

namespace {

constexpr long kMaxLogFileSize = 10485760;
constexpr int kLogBackups = 1;
constexpr const char* kLogLayout = "[%D{%Y-%m-%d %X}][%p] %m%n";

std::string g_log_file_path VXDATA_INIT_ORDER(VXDATA_ORDER_LOG);

bool is_writable_directory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

// Made at load, after the other process-wide objects of the core: opens this
// load's log file.
struct LogSetup {
    LogSetup() {
        try {
            g_log_file_path = _get_linux_log_dir();
            InitLog(g_log_file_path.c_str());
        } catch (...) {
            // Logging is best effort: a failure here must not stop the load.
        }
    }
} g_log_setup VXDATA_INIT_ORDER(VXDATA_ORDER_LOG);

}  // namespace

void log_info(const std::string& line) {
    try {
        LOG4CPLUS_INFO(loggerA, line);
    } catch (...) {
    }
}

void log_error(const std::string& line) {
    try {
        LOG4CPLUS_ERROR(loggerA, line);
    } catch (...) {
    }
}

const std::string& log_file_path() { return g_log_file_path; }

bool create_log_dir(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        if (errno != ENOENT) return false;
        if (::mkdir(path, 0777) != 0 && errno != EEXIST) return false;
    }
    return is_writable_directory(path);
}

std::string select_log_dir(const std::vector<std::string>& candidates) {
    for (const std::string& dir : candidates) {
        std::string tested = dir;
        while (tested.size() > 1 && tested.back() == '/') tested.pop_back();
        if (create_log_dir(tested.c_str())) return tested == "/" ? tested : tested + "/";
    }
    return "./";
}

std::string select_log_dir() { return select_log_dir({"/tmp/kestrel/", "./log/"}); }

std::string nowstring() {
    char text[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    if (::localtime_r(&now, &local) == nullptr) return "00000000-000000";
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::string _get_linux_log_dir() {
    const std::string uuid = sole::uuid4().str();
    const std::string now = nowstring();
    const std::string dir = select_log_dir();
    return dir + "vxdata." + now + "." + uuid + ".log";
}

void InitLog(const char* path) {
    log4cplus::initialize();
    loggerA = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("logA"));
    log4cplus::SharedAppenderPtr appender(
        new log4cplus::RollingFileAppender(path, kMaxLogFileSize, kLogBackups, true));
    appender->setName(LOG4CPLUS_TEXT("vx3-sdk"));
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(kLogLayout)));
    loggerA.addAppender(appender);
    loggerA.setLogLevel(log4cplus::INFO_LOG_LEVEL);
}

// Exported by the logging library, not declared in its headers.
namespace log4cplus {
void shutdownThreadPool();
}  // namespace log4cplus

void log_before_fork() {
    static std::once_flag once;
    std::call_once(once, [] { log4cplus::shutdownThreadPool(); });
}

std::string random_string(int len) {
    if (len <= 0) return "";
    if (len > 255) len = 255;
    std::minstd_rand generator(static_cast<unsigned>(std::time(nullptr)));
    std::string text(static_cast<size_t>(len), 'a');
    for (char& c : text) c = static_cast<char>('a' + generator() % 25);
    return text;
}
