// The process-wide configuration: the caller's authorization value, the
// discovery endpoint and the service addresses that discovery found.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    // handed out. A discovery under way at the same endpoint goes on, and its
    // waiters take its result; one under way at another endpoint is stale:
    // it is cancelled, nothing of it is applied, and its waiters discover
    // again at the endpoint now set.
    void set_discovery_addr(const char* addr);
    std::string discovery_addr() const;
    bool discovered() const { return discovered_.load(); }

    // Asks the discovery service for every address, unless the last discovery
    // against the current endpoint succeeded. A discovery sends the current
    // endpoint and authorization value; threads that would send the same
    // while it is under way wait for that one call, whichever thread started
    // it. 0, or 1001 (unreachable), 1000 (token refused or not sendable),
    // 1010 (any other failure, a reply that lacks a required name included),
    // VXDATA_CUT_SHORT when the calling thread's idle hook cut its wait
    // short (the call goes on for the other threads that wait for it; the
    // last one to leave cancels it). On failure nothing changes. A change of
    // endpoint fails no call: a thread whose discovery it made stale
    // discovers again at once, its idle hook's turns going on across those
    // discoveries (each with a deadline of its own: without a hook, the call
    // waits as long as the endpoint keeps being set).
    int query_data_service_addr();
    // The same within a longer call of the caller's, whose idle hook's turns
    // `turns` holds.
    int query_data_service_addr(CIdleTurns& turns);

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
    // The address of a lookup name as the last discovery against the
    // current endpoint found it, never discovering: false (out unchanged)
    // when the addresses are not known for the current endpoint, or for a
    // name that is not a lookup name. For the steps that must not wait for
    // the network.
    bool known_data_server_addr(const char* name, std::string& out) const;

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

    // One round of query_data_service_addr: joins a discovery, waits for it
    // and leaves it. Its code, or nothing when the discovery was stale (the
    // caller goes round again, at the endpoint now set).
    std::optional<int> discover_once(CIdleTurns& turns);
    // The discovery under way that sends the current endpoint and
    // authorization value, with the calling thread counted among its
    // waiters, or a new one started for them; null when the addresses are
    // known already (rc 0) or the token cannot be sent (rc 1000, logged).
    std::shared_ptr<Discovery> join_discovery(int& rc);
    // The same for one under way alone (null: none); data_mutex_ held.
    std::shared_ptr<Discovery> join_discovery_under_way_locked();
    // A discovery of the endpoint with the authorization value, ready to
    // start: a channel of its own, its metadata and its deadline.
    static std::shared_ptr<Discovery> prepare_discovery(const std::string& endpoint,
                                                        const std::string& token);
    // Marks the discoveries of any other endpoint than the current one stale
    // and moves them from discoveries_ to `stale`, which has room for them
    // all; data_mutex_ held.
    void abandon_stale_discoveries_locked(std::vector<std::shared_ptr<Discovery>>& stale);
    // Takes it out of discoveries_ (if there): nobody joins it any more;
    // data_mutex_ held.
    void forget_discovery_locked(const Discovery& discovery);
    // The calling thread waits for it no more; the last to leave ends it.
    void leave_discovery(std::shared_ptr<Discovery> discovery);
    // Once its call has completed: its code, or nothing when it is stale,
    // decided by whichever waiter comes first, who applies its reply.
    std::optional<int> finish_discovery(Discovery& discovery);
    std::optional<int> apply_discovery(Discovery& discovery);
    static int read_discovery_reply(class CUnaryCall& call, const std::string& token,
                                    Addresses& found);
    // The member that holds a lookup name's address; null for any other name.
    static const std::string CConfig::*address_of(const char* name);

    // Lock order: a Discovery's finish_mutex, then data_mutex_.
    mutable std::mutex data_mutex_;  // guards the strings below and discoveries_; a leaf lock
    // The discoveries under way, each of which every thread that would send
    // the same request (endpoint and authorization value) meanwhile waits
    // for: one call serves them all. Several when the token changed while
    // one was under way; all of them to the current endpoint (the others are
    // stale, and out of it).
    std::vector<std::shared_ptr<Discovery>> discoveries_;
    std::string auth_token_;
    std::string term_rpc_addr_;
    std::string term_sub_addr_;
    std::string discovery_addr_;
    // True while the addresses below are those of discovery_addr_; changed
    // under data_mutex_, together with them or with discovery_addr_.
    std::atomic<bool> discovered_{false};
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
