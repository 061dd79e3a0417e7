// The process-wide configuration: the caller's authorization value, the
// discovery endpoint and the service addresses that discovery found.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "vxcsdk.h"

// Discovery endpoint used until vxi_set_serv_addr names another one. The host
// lies in the reserved ".invalid" domain, so a library that nobody configured
// reaches no host at all; every deployment names its endpoint.
constexpr const char* kDefaultDiscoveryAddr = "discovery.kestrel.invalid:7061";

class CConfig {
public:
    CConfig();

    // The authorization value becomes "bearer " + token; NULL changes nothing.
    void set_token(const char* token);
    // A consistent copy of the authorization value ("" before any token);
    // safe on any thread, also while another thread sets a new token.
    std::string auth_token() const;

    // New discovery endpoint (NULL: nothing). The next call that needs an
    // address discovers again; the old addresses stay until then but are not
    // handed out.
    void set_discovery_addr(const char* addr);
    std::string discovery_addr() const;
    bool discovered() const { return discovered_.load(); }

    // Asks the discovery service for every address, unless the last discovery
    // against the current endpoint succeeded. Threads that need the addresses
    // while a discovery is under way wait for that one call, whichever
    // thread started it. 0, or 1001 (unreachable), 1000 (token refused or
    // not sendable), 1010 (any other failure, a reply that lacks a required
    // name included), VXDATA_CUT_SHORT when the calling thread's idle hook
    // cut its wait short (the call goes on for the other threads that wait
    // for it; the last one to leave cancels it). On failure nothing changes.
    int query_data_service_addr();

    // The address of a lookup name ("ds-history-rpc", "ds-fundamental-rpc",
    // ...), discovering first when needed. 0 with out set, the discovery's
    // code, or 1010 for a name that is not a lookup name (out unchanged).
    int get_data_server_addr(const char* name, std::string& out);
    // The same with the address generation the address belongs to, read
    // together with it.
    int get_data_server_addr(const char* name, std::string& out, unsigned long& generation);
    // The same two without discovering.
    int _get_data_server_addr(const char* name, std::string& out) const;
    int _get_data_server_addr(const char* name, std::string& out,
                              unsigned long& generation) const;

    // Counts the successful discoveries that changed a data service's
    // address: stubs made on an older count are made again.
    unsigned long address_generation() const { return address_generation_.load(); }

    // Around fork(): the lock of the strings (fork_state.h).
    void lock_for_fork() { data_mutex_.lock(); }
    void unlock_after_fork() { data_mutex_.unlock(); }

    // Addresses of the terminal service; "" until a discovery reply held them.
    std::string term_rpc_addr() const;
    std::string term_sub_addr() const;

private:
    struct Addresses;
    struct Discovery;

    // The discovery under way for the current endpoint, with the calling
    // thread counted among its waiters, or a new one started for it; null
    // when the addresses are known already (rc 0) or the token cannot be
    // sent (rc 1000, logged).
    std::shared_ptr<Discovery> join_discovery(int& rc);
    // The same for the one under way alone (null: none); data_mutex_ held.
    std::shared_ptr<Discovery> join_discovery_under_way_locked();
    // The calling thread waits for it no more; the last to leave ends it.
    void leave_discovery(std::shared_ptr<Discovery> discovery);
    // Once its call has completed: its code, the reply applied first by
    // whichever waiter comes first.
    int finish_discovery(Discovery& discovery);
    int apply_discovery(Discovery& discovery);
    static int read_discovery_reply(class CUnaryCall& call, const std::string& token,
                                    Addresses& found);

    // Lock order: a Discovery's finish_mutex, then data_mutex_.
    mutable std::mutex data_mutex_;  // guards the strings below and discovery_; a leaf lock
    // The discovery under way, which every thread that needs the addresses
    // meanwhile waits for (one call serves them all); null when none is.
    std::shared_ptr<Discovery> discovery_;
    std::string auth_token_;
    std::string term_rpc_addr_;
    std::string term_sub_addr_;
    std::string discovery_addr_;
    std::atomic<bool> discovered_{false};
    unsigned long endpoint_generation_ = 0;  // counts vxi_set_serv_addr calls
    std::atomic<unsigned long> address_generation_{0};
    std::string fundamental_addr_;
    std::string fundamental_gw_addr_;
    std::string history_addr_;
    std::string history_gw_addr_;
    std::string live_sub_addr_;
    std::string backtest_addr_;
    std::string backtest_gw_addr_;
};

// The configuration; never destroyed (see config1.cpp).
extern CConfig& g_config;
CConfig* get_config();

// "address:port", whole, whatever the lengths.
std::string make_uri(const std::string& address, const std::string& port);

// The text with every occurrence of the token inside an authorization value
// ("bearer " + token) replaced by "***": a server's status message may quote
// the value it refused, and the token must never reach the log.
std::string without_token(const std::string& text, const std::string& authorization);
// The text with every token a call could have carried masked: the one of
// sent_authorization (the value the call sent; may be "") and the current one.
std::string without_call_tokens(const std::string& text, const std::string& sent_authorization);
