#include "query_support.h"

#include <fstream>
#include <sstream>

#include "data.pb.h"
#include "log.h"
#include "vxdata_csdk.h"

namespace querytest {

std::string minimal_ticks(int n) {
    data::api::Ticks ticks;
    for (int i = 0; i < n; ++i) ticks.add_data()->set_last_volume(i);
    return ticks.SerializeAsString();
}

std::string minimal_bars(int n) {
    data::api::Bars bars;
    // Each bar sets only its eob seconds, 1 to n.
    for (int i = 0; i < n; ++i) bars.add_data()->mutable_eob()->set_seconds(i + 1);
    return bars.SerializeAsString();
}


vxstandin::PlatformServer& shared_server() {
    // The static is set up once, even across threads; if start() fails, the exception leaves it
    // unset, so a later call tries again. The server is never deleted.
    static vxstandin::PlatformServer* server = [] {
        auto* s = new vxstandin::PlatformServer;
        if (!s->start()) throw std::runtime_error("stand-in server did not start");
        vxi_set_serv_addr(s->address().c_str());
        return s;
    }();
    return *server;
}

void reset_shared_server() {
    vxstandin::PlatformServer& server = shared_server();
    server.reset();
    vxi_set_serv_addr(server.address().c_str());
}

std::vector<std::pair<std::string, std::string>> caller_metadata(
    const vxstandin::RecordedCall& call) {
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& entry : call.metadata) {
        const std::string& key = entry.first;
        if (key == "user-agent" || key.rfind("grpc-", 0) == 0 || key.rfind(":", 0) == 0) continue;
        mine.push_back(entry);
    }
    return mine;
}

namespace {

std::size_t file_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // A missing log gives 0, so the reader then starts at the file's beginning.
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

}  // namespace

LogReader::LogReader() : path_(log_file_path()), offset_(file_size(path_)) {}

void LogReader::mark() { offset_ = file_size(path_); }

std::vector<std::string> LogReader::lines() const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) {
        // getline sets eof only for a line with no newline, so a line still being written is left
        // out.
        if (in.eof()) break;  // an incomplete last line
        result.push_back(line);
    }
    return result;
}

std::vector<std::string> LogReader::error_messages() const {
    std::vector<std::string> result;
    const std::string level = "][ERROR] ";
    for (const std::string& line : lines()) {
        const auto at = line.find(level);
        if (at != std::string::npos) result.push_back(line.substr(at + level.size()));
    }
    return result;
}

}  // namespace querytest
