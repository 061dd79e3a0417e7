// CConfig: the authorization value, the discovery endpoint, the discovery call
// and the lookup of service addresses.
#include "config.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "discovery.service.grpc.pb.h"
#include "log.h"
#include "vxcsdk.h"
#include "vxcsdk_query.h"

namespace {

// Names asked of discovery, in this order; the seven "ds-" names must be in
// the reply, the two "term-serv-" names may be missing.
const char* const kDiscoveryNames[] = {
    "ds-fundamental-rpc-utc",
    "ds-fundamental-rpc-utcgw",
    "ds-history-rpc",
    "ds-history-rpcgw",
    "ds-live-sub",
    "term-serv-rpc",
    "term-serv-sub",
    "ds-backtest-rpc",
    "ds-backtest-rpcgw",
};

}  // namespace

struct CConfig::Addresses {
    std::string fundamental;
    std::string fundamental_gw;
    std::string history;
    std::string history_gw;
    std::string live_sub;
    std::string backtest;
    std::string backtest_gw;
    bool has_term_rpc = false;
    std::string term_rpc;
    bool has_term_sub = false;
    std::string term_sub;
};

std::string make_uri(const std::string& address, const std::string& port) {
    return address + ":" + port;
}

namespace {

// The token inside an authorization value ("bearer " + token).
std::string token_of(const std::string& authorization) {
    // A literal, not a static std::string: that one would register its
    // destructor as exit work on the first thread to log a failure.
    constexpr char kScheme[] = "bearer ";
    constexpr size_t kSchemeLength = sizeof kScheme - 1;
    return authorization.compare(0, kSchemeLength, kScheme) == 0
               ? authorization.substr(kSchemeLength)
               : authorization;
}

}  // namespace

std::string without_token(const std::string& text, const std::string& authorization) {
    const std::string token = token_of(authorization);
    if (token.empty()) return text;
    std::string masked = text;
    for (size_t at = masked.find(token); at != std::string::npos; at = masked.find(token, at + 3)) {
        masked.replace(at, token.size(), "***");
    }
    return masked;
}

std::string without_call_tokens(const std::string& text, const std::string& sent_authorization) {
    const std::string current = g_config.auth_token();
    // The longer token first: masking a token that is part of the other one
    // first would leave the rest of that other one in the text.
    const bool sent_is_longer = token_of(sent_authorization).size() >= token_of(current).size();
    const std::string& longer = sent_is_longer ? sent_authorization : current;
    const std::string& shorter = sent_is_longer ? current : sent_authorization;
    return without_token(without_token(text, longer), shorter);
}

CConfig::CConfig() : discovery_addr_(kDefaultDiscoveryAddr) {}

void CConfig::set_token(const char* token) {
    if (token == nullptr) return;
    std::string value = std::string("bearer ") + token;
    std::lock_guard<std::mutex> lock(data_mutex_);
    auth_token_.swap(value);
}

std::string CConfig::auth_token() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return auth_token_;
}

std::string CConfig::discovery_addr() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return discovery_addr_;
}

std::string CConfig::term_rpc_addr() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return term_rpc_addr_;
}

std::string CConfig::term_sub_addr() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return term_sub_addr_;
}

// One discovery call and what came of it, shared by every thread that needs
// the addresses while it is under way and would send the same request: each
// waits for the call itself, never for the thread that started it, so that a
// thread whose idle hook runs (a signal handler of the caller's, which may
// wait for other threads) holds up no other thread. The first waiter to see
// the call completed decides what came of it, and applies the reply; the
// others take its decision.
struct CConfig::Discovery {
    CUnaryCall call;
    grpc::ChannelInterface* channel = nullptr;  // the call's own, which it keeps
    std::string endpoint;                       // the endpoint asked
    std::string token;  // the authorization value sent, masked in log lines
    int waiters = 0;    // threads that wait for it; guarded by data_mutex_
    // Another endpoint was set while it was under way: what it found is not
    // the current endpoint's, and its waiters discover again. Guarded by
    // data_mutex_.
    bool stale = false;
    std::mutex finish_mutex;  // guards finished and result; taken before data_mutex_
    bool finished = false;
    std::optional<int> result;  // nothing when stale
};

void CConfig::set_discovery_addr(const char* addr) {
    if (addr == nullptr) return;
    std::string value(addr);
    std::vector<std::shared_ptr<Discovery>> stale;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        stale.reserve(discoveries_.size());  // nothing below can fail
        discovery_addr_.swap(value);
        discovered_ = false;
        abandon_stale_discoveries_locked(stale);
    }
    // Their waiters go on at once, to discover at the endpoint now set.
    for (const std::shared_ptr<Discovery>& discovery : stale) discovery->call.request_cancel();
}

int CConfig::query_data_service_addr() {
    CIdleTurns turns;
    return query_data_service_addr(turns);
}

int CConfig::query_data_service_addr(CIdleTurns& turns) {
    for (;;) {
        if (discovered_) return 0;
        if (const std::optional<int> rc = discover_once(turns)) return *rc;
        // Stale: the endpoint changed while its discovery was under way.
    }
}

std::optional<int> CConfig::discover_once(CIdleTurns& turns) {
    int rc = 0;
    std::shared_ptr<Discovery> discovery = join_discovery(rc);
    if (discovery == nullptr) return rc;
    std::optional<int> outcome;
    switch (discovery->call.await(turns)) {
        case CUnaryCall::Wait::kCompleted:
            outcome = finish_discovery(*discovery);
            break;
        case CUnaryCall::Wait::kCutShort:
            outcome = VXDATA_CUT_SHORT;
            break;
        case CUnaryCall::Wait::kForked:
            // A child forked by the hook leaves the call, and the lock that
            // counts its waiters, as they are (unary_call.h).
            new std::shared_ptr<Discovery>(std::move(discovery));
            return VXDATA_CUT_SHORT;
    }
    leave_discovery(std::move(discovery));
    return outcome;
}

std::shared_ptr<CConfig::Discovery> CConfig::join_discovery(int& rc) {
    for (;;) {
        std::string endpoint;
        std::string token;
        {
            std::lock_guard<std::mutex> lock(data_mutex_);
            if (discovered_) return nullptr;
            if (std::shared_ptr<Discovery> under_way = join_discovery_under_way_locked()) return under_way;
            endpoint = discovery_addr_;
            token = auth_token_;
        }
        if (!is_valid_metadata_value(token)) {
            log_error("GetServices: the token holds characters that cannot be sent");
            rc = 1000;
            return nullptr;
        }
        std::shared_ptr<Discovery> fresh = prepare_discovery(endpoint, token);  // outside the lock
        {
            std::lock_guard<std::mutex> lock(data_mutex_);
            if (discovered_) return nullptr;
            // Another thread started one meanwhile: this one is never started.
            if (std::shared_ptr<Discovery> under_way = join_discovery_under_way_locked()) return under_way;
            // The endpoint or the token changed meanwhile: this one would
            // send what is no longer set.
            if (endpoint != discovery_addr_ || token != auth_token_) continue;
            discoveries_.push_back(fresh);
            fresh->waiters = 1;
        }
        discovery::api::GetServicesReq request;
        for (const char* name : kDiscoveryNames) request.add_names(name);
        fresh->call.start(fresh->channel, "/discovery.api.DiscoveryService/GetServices", request);
        return fresh;
    }
}

std::shared_ptr<CConfig::Discovery> CConfig::join_discovery_under_way_locked() {
    for (const std::shared_ptr<Discovery>& discovery : discoveries_) {
        if (discovery->endpoint == discovery_addr_ && discovery->token == auth_token_) {
            ++discovery->waiters;
            return discovery;
        }
    }
    return nullptr;
}

std::shared_ptr<CConfig::Discovery> CConfig::prepare_discovery(const std::string& endpoint,
                                                               const std::string& token) {
    auto discovery = std::make_shared<Discovery>();
    discovery->endpoint = endpoint;
    discovery->token = token;
    note_library_in_use();  // gRPC starts its threads with the channel's credentials
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
    discovery->channel = channel.get();
    discovery->call.keep(std::move(channel));
    discovery->call.context().AddMetadata("authorization", token);
    discovery->call.context().set_deadline(std::chrono::system_clock::now() +
                                           std::chrono::seconds(kCallDeadlineSeconds));
    return discovery;
}

void CConfig::abandon_stale_discoveries_locked(std::vector<std::shared_ptr<Discovery>>& stale) {
    for (const std::shared_ptr<Discovery>& discovery : discoveries_) {
        if (discovery->endpoint == discovery_addr_) continue;
        discovery->stale = true;
        stale.push_back(discovery);
    }
    discoveries_.erase(std::remove_if(discoveries_.begin(), discoveries_.end(),
                                      [](const std::shared_ptr<Discovery>& discovery) {
                                          return discovery->stale;
                                      }),
                       discoveries_.end());
}

void CConfig::leave_discovery(std::shared_ptr<Discovery> discovery) {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        last = --discovery->waiters == 0;
        if (last) forget_discovery_locked(*discovery);
    }
    // Nobody waits for the call any more: it ends now (at once when it has
    // completed already), before its objects go.
    if (last) discovery->call.cancel();
}

void CConfig::forget_discovery_locked(const Discovery& discovery) {
    discoveries_.erase(std::remove_if(discoveries_.begin(), discoveries_.end(),
                                      [&](const std::shared_ptr<Discovery>& under_way) {
                                          return under_way.get() == &discovery;
                                      }),
                       discoveries_.end());
}

std::optional<int> CConfig::finish_discovery(Discovery& discovery) {
    std::lock_guard<std::mutex> lock(discovery.finish_mutex);
    if (!discovery.finished) {
        discovery.result = apply_discovery(discovery);
        discovery.finished = true;
    }
    return discovery.result;
}

std::optional<int> CConfig::apply_discovery(Discovery& discovery) {
    {
        // A stale call's outcome (mostly its cancellation) says nothing of
        // the current endpoint: it is neither read nor logged.
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (discovery.stale) return std::nullopt;
    }
    Addresses found;
    const int rc = read_discovery_reply(discovery.call, discovery.token, found);

    std::lock_guard<std::mutex> lock(data_mutex_);
    if (discovery.stale) return std::nullopt;
    // Not stale, so discovery_addr_ is still the endpoint it asked. The next
    // thread that needs the addresses after a failure starts another one.
    forget_discovery_locked(discovery);
    if (rc != 0) return rc;
    const bool moved = fundamental_addr_ != found.fundamental ||
                       fundamental_gw_addr_ != found.fundamental_gw ||
                       history_addr_ != found.history || history_gw_addr_ != found.history_gw ||
                       live_sub_addr_ != found.live_sub || backtest_addr_ != found.backtest ||
                       backtest_gw_addr_ != found.backtest_gw;
    fundamental_addr_ = found.fundamental;
    fundamental_gw_addr_ = found.fundamental_gw;
    history_addr_ = found.history;
    history_gw_addr_ = found.history_gw;
    live_sub_addr_ = found.live_sub;
    backtest_addr_ = found.backtest;
    backtest_gw_addr_ = found.backtest_gw;
    if (found.has_term_rpc) term_rpc_addr_ = found.term_rpc;
    if (found.has_term_sub) term_sub_addr_ = found.term_sub;
    if (moved) address_generation_.fetch_add(1);
    discovered_ = true;
    return 0;
}

// The outcome of a completed GetServices call; fills found only from a
// complete reply.
int CConfig::read_discovery_reply(CUnaryCall& call, const std::string& token, Addresses& found) {
    discovery::api::Services reply;
    const grpc::Status status = !call.status().ok() || parse_reply(call.reply(), reply)
                                    ? call.status()
                                    : reply_does_not_parse_status();
    if (!status.ok()) {
        log_failed_call("GetServices", status, token);
        switch (status.error_code()) {
            case grpc::StatusCode::UNAVAILABLE:
                return 1001;
            case grpc::StatusCode::UNAUTHENTICATED:
                return 1000;
            default:
                return 1010;
        }
    }

    const auto& data = reply.data();
    struct Required {
        const char* name;
        std::string* field;
    } required[] = {
        {"ds-fundamental-rpc-utc", &found.fundamental},
        {"ds-fundamental-rpc-utcgw", &found.fundamental_gw},
        {"ds-history-rpc", &found.history},
        {"ds-history-rpcgw", &found.history_gw},
        {"ds-live-sub", &found.live_sub},
        {"ds-backtest-rpc", &found.backtest},
        {"ds-backtest-rpcgw", &found.backtest_gw},
    };
    for (const Required& entry : required) {
        auto it = data.find(entry.name);
        if (it == data.end()) {
            log_errorf("GetServices: the reply lacks %s", entry.name);
            return 1010;
        }
        *entry.field = make_uri(it->second.address(), it->second.port());
    }
    if (auto it = data.find("term-serv-rpc"); it != data.end()) {
        found.has_term_rpc = true;
        found.term_rpc = make_uri(it->second.address(), it->second.port());
    }
    if (auto it = data.find("term-serv-sub"); it != data.end()) {
        found.has_term_sub = true;
        found.term_sub = make_uri(it->second.address(), it->second.port());
    }
    return 0;
}

int CConfig::get_data_server_addr(const char* name, std::string& out) {
    if (!discovered_) {
        const int rc = query_data_service_addr();
        if (rc != 0) return rc;
    }
    return _get_data_server_addr(name, out);
}

int CConfig::get_data_server_addr(const char* name, std::string& out,
                                  unsigned long& generation) {
    if (!discovered_) {
        const int rc = query_data_service_addr();
        if (rc != 0) return rc;
    }
    return _get_data_server_addr(name, out, generation);
}

int CConfig::_get_data_server_addr(const char* name, std::string& out) const {
    unsigned long generation = 0;
    return _get_data_server_addr(name, out, generation);
}

int CConfig::_get_data_server_addr(const char* name, std::string& out,
                                   unsigned long& generation) const {
    const std::string CConfig::*const field = address_of(name);
    if (field == nullptr) return 1010;
    // Addresses and their generation change together under this lock.
    std::lock_guard<std::mutex> lock(data_mutex_);
    out = this->*field;
    generation = address_generation_.load();
    return 0;
}

bool CConfig::known_data_server_addr(const char* name, std::string& out) const {
    const std::string CConfig::*const field = address_of(name);
    if (field == nullptr) return false;
    // discovered_ and the addresses change together under this lock.
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (!discovered_) return false;
    out = this->*field;
    return true;
}

const std::string CConfig::*CConfig::address_of(const char* name) {
    if (name == nullptr) return nullptr;
    const struct {
        const char* name;
        const std::string CConfig::*field;
    } lookup[] = {
        {"ds-fundamental-rpc", &CConfig::fundamental_addr_},
        {"ds-fundamental-rpcgw", &CConfig::fundamental_gw_addr_},
        {"ds-history-rpc", &CConfig::history_addr_},
        {"ds-history-rpcgw", &CConfig::history_gw_addr_},
        {"ds-live-sub", &CConfig::live_sub_addr_},
        {"ds-backtest-rpc", &CConfig::backtest_addr_},
        {"ds-backtest-rpcgw", &CConfig::backtest_gw_addr_},
    };
    for (const auto& entry : lookup) {
        if (std::strcmp(entry.name, name) == 0) return entry.field;
    }
    return nullptr;
}
