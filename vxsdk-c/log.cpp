#include "log.h"

#include "sole.h"
#include "vxcsdk.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/log4cplus.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

namespace {

// The log's state, never destroyed (the rule for process-wide objects,
// vxcsdk.h): detached querying threads and the MQTT client's threads may
// still write lines while the process ends.
struct CLogState {
    log4cplus::Logger logger;
    // Held while a line is written, while the log closes at the end of the
    // process (so that log4cplus never sees a line after that) and across a
    // fork (by the thread that forks). A leaf lock: nothing else is taken
    // while it is held.
    std::mutex mutex;
    bool closed = false;  // the process is ending: lines are dropped
};
CNeverDestroyed<CLogState> g_log VXDATA_INIT_ORDER(VXDATA_ORDER_LOG);

}  // namespace

log4cplus::Logger& loggerA = g_log.object.logger;

namespace {

constexpr long kMaxLogFileSize = 10485760;
constexpr int kLogBackups = 1;
constexpr const char* kLogLayout = "[%D{%Y-%m-%d %X}][%p] %m%n";

std::string g_log_file_path VXDATA_INIT_ORDER(VXDATA_ORDER_LOG);

bool is_writable_directory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

// Whether the fork handler below took the log's lock: the thread that forks
// takes it before the fork and releases it after, in the parent and in the
// child (where that thread goes on).
thread_local bool t_log_locked_for_fork = false;

void lock_log_before_fork() {
    t_log_locked_for_fork = pthread_mutex_lock(g_log.object.mutex.native_handle()) == 0;
}

void unlock_log_after_fork() {
    if (t_log_locked_for_fork) pthread_mutex_unlock(g_log.object.mutex.native_handle());
    t_log_locked_for_fork = false;
}

// Made at load, after the other process-wide objects of the core: opens this
// load's log file and registers the fork handlers (a library that is unloaded
// takes them with it). Its destructor has a job at the end, so it runs (the
// exception to the rule for process-wide objects, vxcsdk.h): when the process
// ends (or the library is unloaded), before log4cplus's own objects go, it
// closes the log.
struct LogSetup {
    LogSetup() {
        pthread_atfork(lock_log_before_fork, unlock_log_after_fork, unlock_log_after_fork);
        try {
            g_log_file_path = _get_linux_log_dir();
            InitLog(g_log_file_path.c_str());
        } catch (...) {
            // Logging is best effort: a failure here must not stop the load.
        }
    }
    ~LogSetup() {
        std::lock_guard<std::mutex> lock(g_log.object.mutex);
        g_log.object.closed = true;
    }
} g_log_setup VXDATA_INIT_ORDER(VXDATA_ORDER_LOG);

void write_line(log4cplus::LogLevel level, const std::string& line) {
    CLogState& log = g_log.object;
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.closed || !log.logger.isEnabledFor(level)) return;
    log.logger.forcedLog(level, line);
}

}  // namespace

void log_info(const std::string& line) {
    try {
        write_line(log4cplus::INFO_LOG_LEVEL, line);
    } catch (...) {
        if (is_forced_unwinding()) throw;
    }
}

void log_error(const std::string& line) {
    try {
        write_line(log4cplus::ERROR_LOG_LEVEL, line);
    } catch (...) {
        if (is_forced_unwinding()) throw;
    }
}

namespace {

void write_text(log4cplus::LogLevel level, const char* line) {
    if (line == nullptr) return;
    try {
        write_line(level, std::string(line));
    } catch (...) {
        if (is_forced_unwinding()) throw;
    }
}

void write_formatted(log4cplus::LogLevel level, const char* format, va_list arguments) {
    char line[kLogLineMax];
    if (format == nullptr || std::vsnprintf(line, sizeof line, format, arguments) < 0) return;
    write_text(level, line);
}

}  // namespace

void log_info(const char* line) { write_text(log4cplus::INFO_LOG_LEVEL, line); }

void log_error(const char* line) { write_text(log4cplus::ERROR_LOG_LEVEL, line); }

void log_infof(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_formatted(log4cplus::INFO_LOG_LEVEL, format, arguments);
    va_end(arguments);
}

void log_errorf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_formatted(log4cplus::ERROR_LOG_LEVEL, format, arguments);
    va_end(arguments);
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
