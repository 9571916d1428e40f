// tarvel-bridge-sim: a simulated Hue bridge on the loopback interface, for tests and demos.
// The first line on standard output is "listening on <host>:<port>"; nothing else goes there.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <httplib.h>

#include "tools/sim_bridge.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvel-bridge-sim [--port N] [--host ADDR] [--fixture FILE] [--bridge-id ID]\n"
    "                         [--user NAME]... [--search-delay-ms N] [--link-window-ms N]\n"
    "  --port 0 (default) picks a free port; --host defaults to 127.0.0.1;\n"
    "  --fixture defaults to the shipped tools/fixtures/default.json ('' for an empty bridge).\n";

int usageError(const std::string& text) {
  std::cerr << "tarvel-bridge-sim: " << text << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  std::string host = "127.0.0.1";
  std::string fixturePath = TARVEL_SIM_DEFAULT_FIXTURE;
  tarvel::sim::SimOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usageError("missing value for " + std::string(arg));
    const std::string value = argv[++i];
    try {
      if (arg == "--port") {
        port = std::stoi(value);
      } else if (arg == "--host") {
        host = value;
      } else if (arg == "--fixture") {
        fixturePath = value;
      } else if (arg == "--bridge-id") {
        options.bridgeId = value;
      } else if (arg == "--user") {
        options.users.push_back(value);
      } else if (arg == "--search-delay-ms") {
        options.searchDelayMs = std::stoi(value);
      } else if (arg == "--link-window-ms") {
        options.linkWindow = std::chrono::milliseconds(std::stoi(value));
      } else {
        return usageError("unknown option " + std::string(arg));
      }
    } catch (const std::exception&) {
      return usageError("bad value for " + std::string(arg) + ": " + value);
    }
  }

  nlohmann::ordered_json fixture;
  try {
    fixture = tarvel::sim::LoadFixture(fixturePath);
  } catch (const std::exception& e) {
    std::cerr << "tarvel-bridge-sim: " << e.what() << "\n";
    return 2;
  }
  tarvel::sim::BridgeSimulator simulator(std::move(fixture), options);
  httplib::Server server;
  // Clients such as the service keep their connection open between polls.
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(30);
  // Without it a reply on a reused connection waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // Each open connection holds a worker, and a stalled bridge holds many: enough workers
  // that the control interface still answers.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  simulator.Mount(server);

  const int bound = port == 0 ? server.bind_to_any_port(host) : server.bind_to_port(host, port)
                                                                     ? port
                                                                     : -1;
  if (bound <= 0) {
    std::cerr << "tarvel-bridge-sim: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  const std::string advertised = (host == "0.0.0.0" ? "127.0.0.1" : host) + ":" +
                                 std::to_string(bound);
  simulator.SetAdvertisedHost(advertised);
  std::cout << "listening on " << host << ":" << bound << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
