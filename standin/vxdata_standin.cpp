// vxdata_standin: plays the platform's servers on 127.0.0.1 for the examples
// and the integration tests.
//
//   vxdata_standin [--token TOKEN] [--port PORT] [--ready-file PATH]
//
// Prints where it listens, writes the same lines to the ready file (once
// everything accepts connections), and runs until SIGINT or SIGTERM, when it
// stops the broker it started.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "standin_platform.h"

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;

void request_stop(int) { g_stop_requested = 1; }

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--token TOKEN] [--port PORT] [--ready-file PATH]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string token = "demo-token";
  std::string ready_file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(argv[0]);
    if (arg == "--token") {
      token = argv[++i];
    } else if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--ready-file") {
      ready_file = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }

  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  std::signal(SIGPIPE, SIG_IGN);

  vxstandin::StandinPlatform platform(token);
  if (!platform.start(port)) {
    std::fprintf(stderr, "vxdata_standin: could not start the broker or the services\n");
    return 1;
  }
  const std::string lines = "discovery " + platform.discovery_address() + "\n" +
                            "broker " + platform.broker_address() + "\n";
  std::printf("%s", lines.c_str());
  std::printf("stand-in platform ready; Ctrl-C stops it\n");
  std::fflush(stdout);
  if (!ready_file.empty()) {
    const std::string partial = ready_file + ".part";
    std::ofstream(partial) << lines;
    std::rename(partial.c_str(), ready_file.c_str());
  }

  while (!g_stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::printf("stopping: %lld messages published\n", platform.published());
  platform.stop();
  return 0;
}
