// The process-wide configuration and the flat functions that set and read it.
#include <cstring>
#include <string>

#include "config.h"
#include "vxcsdk.h"
#include "vxcsdk_query.h"

// Never destroyed (the rule for process-wide objects, vxcsdk.h): a query
// still under way on a thread the library cannot join reads the
// configuration while the process ends.
CNeverDestroyed<CConfig> g_config_storage VXDATA_INIT_ORDER(VXDATA_ORDER_CONFIG);
CConfig& g_config = g_config_storage.object;

CConfig* get_config() { return &g_config; }

extern "C" {

VXDATA_API int vxi_set_token(const char* token) {
    try {
        g_config.set_token(token);
    } catch (...) {
        // Out of memory: the old value stays.
    }
    return 0;
}

VXDATA_API void vxi_set_serv_addr(const char* addr) {
    try {
        g_config.set_discovery_addr(addr);
    } catch (...) {
    }
}

VXDATA_API int vxi_get_serv_addr(const char* name, char** addr) {
    if (addr == nullptr) return 1011;
    return run_query("GetServices", 1010, [&] {
        std::string found;
        const int rc = g_config.get_data_server_addr(name, found);
        if (rc != 0) return rc;
        char* space = reserve_result_space(found.size() + 1);
        if (space == nullptr) return 1010;
        std::memcpy(space, found.c_str(), found.size() + 1);
        *addr = space;
        return 0;
    });
}

}  // extern "C"
