// The library's log: one rolling file per load, written through loggerA.
//
// Write lines with log_info / log_error, not with log4cplus's macros: the log
// outlives the end of the process (threads the library cannot join may still
// write), and from then on these drop the line instead of handing it to
// log4cplus, whose objects go after the library's. The library writes INFO and
// ERROR lines only.
//
// Logging never throws: a line that cannot be written (memory ran out) is
// dropped; only the forced unwinding of a cancelled thread passes. Building
// the std::string of a line can throw in the caller, though: where memory may
// have run out (out-of-memory paths, exception handlers, destructors), pass a
// C string, or a printf format whose line is built in a fixed buffer
// (log_infof, log_errorf: cut at kLogLineMax bytes).
//
// The log's lock is never held in a child of fork(): fork handlers registered
// at load take it before the fork and release it after, in the parent and in
// the child. A thread of the parent that was writing a line does not exist in
// the child, and the child's end closes the log under that lock.
#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>
#include <vector>

// Never destroyed (see above).
extern log4cplus::Logger& loggerA;

void log_info(const std::string& line);
void log_error(const std::string& line);
// The same for a C string (NULL: nothing).
void log_info(const char* line);
void log_error(const char* line);

// Longest line of log_infof and log_errorf, with its NUL.
constexpr int kLogLineMax = 2048;
void log_infof(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
