// The library's log: one rolling file per load, written through loggerA.
//
// Write lines with the log4cplus macros on loggerA, e.g.
//   LOG4CPLUS_ERROR(loggerA, name << ": " << code << ", " << message);
// or with log_info / log_error. The library writes INFO and ERROR lines only.
#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>
#include <vector>

extern log4cplus::Logger loggerA;

void log_info(const std::string& line);
void log_error(const std::string& line);

// Path of this load's log file.
const std::string& log_file_path();

// True when path is a directory this process can write into, making it
// (mode 0777 less the umask) when nothing exists there.
bool create_log_dir(const char* path);
// The first usable candidate (each ending in "/"), or "./" when none is.
std::string select_log_dir(const std::vector<std::string>& candidates);
// "/tmp/kestrel/", else "./log/", else "./".
std::string select_log_dir();
// Local time as "%Y%m%d-%H%M%S".
std::string nowstring();
// Full path of a new log file: <dir>vxdata.<local time>.<uuid>.log
std::string _get_linux_log_dir();
// Binds loggerA to "logA" with a rolling file appender on path.
void InitLog(const char* path);
// Before fork(): ends the logging library's thread pool, which this library
// never uses (it logs synchronously). The pool's destructor waits for its
// threads, and a child of fork() has none of them, so it could never end.
// Once per process; later calls do nothing.
void log_before_fork();
// len letters from "a" to "y"; "" for len <= 0, at most 255 letters.
std::string random_string(int len);
