// Helpers for tests of the queries: one stand-in platform server per test
// program (the library keeps its history and fundamental stubs for the life
// of the process, so every test of a program must talk to the same server)
// and a reader of the lines the library logs.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform_server.h"

namespace querytest {

// Started on first use on a port chosen then; the library's discovery
// endpoint is set to it at that moment. Stays up until the program ends.
vxstandin::PlatformServer& shared_server();

// Points the library at the shared server again and resets the server's
// handlers, scripts, gate, service table and call log.
void reset_shared_server();

// Replies whose records are large but whose wire form is small (only one
// field of each record set), so that the memory a test measures is the
// client's: n ticks, n bars.
std::string minimal_ticks(int n);
std::string minimal_bars(int n);

// The caller's metadata of a recorded call: every entry except gRPC's own
// ("user-agent", "grpc-..." and pseudo-headers).
std::vector<std::pair<std::string, std::string>> caller_metadata(
    const vxstandin::RecordedCall& call);

// Reads the lines the library logs after the reader was made.
class LogReader {
public:
    LogReader();
    // Every complete line written since construction (or the last mark()).
    std::vector<std::string> lines() const;
    // Lines with the level "[ERROR]", given from the message on.
    std::vector<std::string> error_messages() const;
    void mark();

private:
    std::string path_;
    std::size_t offset_ = 0;
};

}  // namespace querytest
