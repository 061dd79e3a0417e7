// The public headers compile as strict C (with and without the layout checks
// of C11); C++ callers are covered by every other test.
#include "vxdata_csdk.h"
#include "vxdata_def.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

TEST(PublicHeaders, CompileAsStrictC) {
    // The process id in the name keeps two processes running this test at once from writing the
    // same file.
    const std::string source = "/tmp/vxdata-header-check-" + std::to_string(::getpid()) + ".c";
    // The source includes only vxdata_csdk.h yet uses `false`, so under -pedantic -Werror the
    // header itself must make it available to C.
    std::ofstream(source) << "#include \"vxdata_csdk.h\"\n"
                             "static void on_event(const char* type, void* data, int len) {\n"
                             "    (void)type; (void)data; (void)len;\n"
                             "}\n"
                             "int check(void) {\n"
                             "    Tick tick; Bar bar; char symbols[LEN_DATA_SYMBOL];\n"
                             "    (void)tick; (void)bar; (void)symbols;\n"
                             "    vxi_set_event_callback(on_event);\n"
                             "    return vxi_subscribe(\"SHSE.600000\", \"tick\", false) + VXI_OK;\n"
                             "}\n";
    for (const char* standard : {"c11", "c99", "c17"}) {
        const std::string command = std::string("cc -std=") + standard +
                                    " -Wall -Wextra -pedantic -Werror -fsyntax-only -I" +
                                    VXDATA_SOURCE_DIR "/include " + source;
        // std::system returns 0 only when cc exits 0. -fsyntax-only writes no object file.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The EXPECT checks above never return early, so the file is removed after every run.
    std::remove(source.c_str());
}

}  // namespace
