// tarvel-bridge-sim: a simulated Hue bridge on the loopback interface, for tests and demos.
// The first line on standard output is "listening on <host>:<port>"; nothing else goes there.
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "tools/sim_bridge.h"
#include "tools/sim_listener.h"
#include "tools/sim_mdns.h"
#include "tools/sim_socket.h"
#include "tools/sim_tls.h"
#include "tools/sim_users_file.h"

namespace {

// Turns the command line into simulator options, then brings the parts up in a fixed order:
// fixture and saved users, the simulator, the HTTP listener, the optional mDNS responder, and the
// HTTPS server on a thread of its own. The simulator holds the state they share; the servers and
// the responder reach it through callbacks that capture it by reference, so it is built before
// them and destroyed after them. The ready line is printed only once the wanted ports are bound.
// The HTTP listener then runs on the main thread, and its result becomes the exit code.
constexpr const char* kUsage =
    "usage: tarvel-bridge-sim [--port N] [--host ADDR] [--fixture FILE] [--bridge-id ID]\n"
    "                         [--user NAME]... [--search-delay-ms N] [--link-window-ms N]\n"
    "                         [--address ADDR] [--mdns-port N] [--mdns] [--mdns-group G:P]\n"
    "                         [--https-port N] [--tls-common-name NAME] [--tls-key-file FILE]\n"
    "                         [--announce-https 0|1] [--users-file FILE]\n"
    "                         [--rate-limit N] [--group-rate-limit N] [--overload 429|503|901]\n"
    "                         [--retry-after S] [--answer-delay-ms N]\n"
    "                         [--model BSB002|BSB003] [--replaces ID]\n"
    "  --port 0 (default) picks a free port; --host (or --address) defaults to 127.0.0.1;\n"
    "  --mdns-port N answers mDNS queries sent to UDP ADDR:N (0 picks a free port, which\n"
    "  GET /control/mdns reports); --mdns joins 224.0.0.251:5353 on ADDR's interface instead,\n"
    "  --mdns-group G:P the multicast group G and port P (tests: a group of their own);\n"
    "  HTTPS is served beside HTTP on --https-port (0, the default, picks a free port; -1 for\n"
    "  none) with a certificate made at start whose common name is the bridge id unless\n"
    "  --tls-common-name says otherwise; --tls-key-file keeps the key across restarts;\n"
    "  GET /control/tls tells the HTTPS port; --announce-https 1 puts it into discovery;\n"
    "  --fixture defaults to the shipped tools/fixtures/default.json ('' for an empty bridge);\n"
    "  --users-file keeps registered users across restarts (a JSON array, rewritten on each);\n"
    "  --rate-limit / --group-rate-limit N refuse light / group changes past N within any\n"
    "  second (0, the default: no limit) with --overload's answer: 429 with an HTML page\n"
    "  (default; Retry-After: S with --retry-after S), 503, or error 901 in a 200 answer;\n"
    "  --answer-delay-ms delays every bridge API answer; POST /control/limits changes these;\n"
    "  --model BSB003 (the newest bridge) answers the API on plain HTTP only with a 301\n"
    "  redirect to HTTPS (POST /control/redirect changes that); --replaces ID names the\n"
    "  bridge this one replaced in its public configuration (\"replacesbridgeid\").\n";

// A count or duration from the command line; throws on text that is not one.
int nonNegative(const std::string& value) {
  // std::stoi throws for text without a leading number and for values beyond int. Like the throw
  // below, that ends in main's catch as a "bad value" usage error.
  const int n = std::stoi(value);
  if (n < 0) throw std::invalid_argument(value);
  return n;
}

// Returns the exit code, so main can write "return usageError(...)". Unusable arguments and input
// files end with 2, failures to listen with 1.
int usageError(const std::string& text) {
  std::cerr << "tarvel-bridge-sim: " << text << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a connection the client has closed raises SIGPIPE, which by default ends the
  // process. Ignored, it leaves only a failed write on that one connection.
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  std::string host = "127.0.0.1";
  // --fixture '' replaces this with an empty path, for which LoadFixture gives an empty object.
  std::string fixturePath = TARVEL_SIM_DEFAULT_FIXTURE;
  tarvel::sim::SimOptions options;
  int mdnsPort = -1;  // < 0: no mDNS responder
  std::string mdnsGroup;  // the multicast group joined; empty: unicast only
  int mdnsGroupPort = 0;
  int httpsPort = 0;
  std::string tlsCommonName;
  std::string tlsKeyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Takes no value, so it must be handled before the lines below consume the next argument. It
    // sets the same two variables as --mdns-group; the later of the two options wins.
    if (arg == "--mdns") {
      mdnsGroup = "224.0.0.251";
      mdnsGroupPort = 5353;
      continue;
    }
    if (i + 1 >= argc) return usageError("missing value for " + std::string(arg));
    // The value is taken as it stands, even with a leading dash, so "--https-port -1" works. The
    // increment lets the loop go on behind it.
    const std::string value = argv[++i];
    try {
      if (arg == "--port") {
        port = std::stoi(value);
      } else if (arg == "--mdns-port") {
        mdnsPort = std::stoi(value);
      } else if (arg == "--mdns-group") {
        const size_t colon = value.rfind(':');
        if (colon == std::string::npos) return usageError("--mdns-group wants G:P");
        mdnsGroup = value.substr(0, colon);
        mdnsGroupPort = std::stoi(value.substr(colon + 1));
      } else if (arg == "--host" || arg == "--address") {
        host = value;
      } else if (arg == "--fixture") {
        fixturePath = value;
      } else if (arg == "--bridge-id") {
        options.bridgeId = value;
      } else if (arg == "--user") {
        options.users.push_back(value);
      } else if (arg == "--search-delay-ms") {
        options.searchDelayMs = std::stoi(value);
      } else if (arg == "--https-port") {
        httpsPort = std::stoi(value);
      } else if (arg == "--tls-common-name") {
        tlsCommonName = value;
      } else if (arg == "--tls-key-file") {
        tlsKeyFile = value;
      } else if (arg == "--announce-https") {
        options.announceHttps = value == "1" || value == "true";
      } else if (arg == "--users-file") {
        options.usersFile = value;
      } else if (arg == "--rate-limit") {
        options.limits.rateLimit = nonNegative(value);
      } else if (arg == "--group-rate-limit") {
        options.limits.groupRateLimit = nonNegative(value);
      } else if (arg == "--overload") {
        if (!tarvel::sim::KnownOverload(value)) return usageError("--overload is 429, 503 or 901");
        options.limits.overload = value;
      } else if (arg == "--retry-after") {
        options.limits.retryAfterS = nonNegative(value);
      } else if (arg == "--answer-delay-ms") {
        options.limits.answerDelayMs = nonNegative(value);
      } else if (arg == "--model") {
        if (value != "BSB002" && value != "BSB003") {
          return usageError("--model is BSB002 or BSB003");
        }
        options.model = value;
      } else if (arg == "--replaces") {
        options.replaces = value;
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
  // Runs before a socket is opened, so an unreadable file, broken JSON or a fixture that is not an
  // object ends the program without a port ever being taken.
  try {
    fixture = tarvel::sim::LoadFixture(fixturePath);
  } catch (const std::exception& e) {
    std::cerr << "tarvel-bridge-sim: " << e.what() << "\n";
    return 2;
  }
  // An unreadable users file ends the program instead of counting as empty: the next registration
  // rewrites the file from the users in memory, which would drop the pairings saved in it.
  if (!options.usersFile.empty()) {
    std::string error;
    auto saved = tarvel::sim::ReadUsersFile(options.usersFile, error);
    if (!saved) {
      std::cerr << "tarvel-bridge-sim: " << error << "\n";
      return 2;
    }
    options.savedUsers = std::move(*saved);
  }
  tarvel::sim::BridgeSimulator simulator(std::move(fixture), options);
  auto configure = [&simulator](httplib::Server& server) {
    // Clients such as the service keep their connection open between polls.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(30);
    // Without it a reply on a reused connection waits for the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    // Each open connection holds a worker, and a stalled bridge holds many: enough workers
    // that the control interface still answers.
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    simulator.Mount(server);
  };
  tarvel::sim::SimListener listener(simulator, configure);
  // The listener is built from the simulator, so the way back, from the simulator to the listener,
  // can only be set once both exist.
  simulator.SetMover([&listener](const std::string& to, int toPort) {
    return listener.MoveTo(to, toPort);
  });
  // Holds "host:port" with the port really bound, which differs from the requested one when that
  // was 0.
  const auto bound = listener.Bind(host, port);
  if (!bound) {
    std::cerr << "tarvel-bridge-sim: cannot listen on " << host << ":" << port << ": "
              << tarvel::sim::BindFailure(host, port) << "\n";
    return 1;
  }

  tarvel::sim::MdnsResponder mdns([&simulator] {
    const std::string where = simulator.AdvertisedHost();
    const size_t colon = where.rfind(':');
    return tarvel::sim::MdnsAdvert{simulator.BridgeId(), where.substr(0, colon),
                                   static_cast<uint16_t>(std::stoi(where.substr(colon + 1)))};
  });
  if (mdnsPort >= 0 || !mdnsGroup.empty()) {
    std::string error;
    // The wildcard address names no particular interface, so the responder gets loopback in its
    // place.
    const std::string mdnsHost = host == "0.0.0.0" ? "127.0.0.1" : host;
    // A group's port goes before --mdns-port: "--mdns --mdns-port 5454" listens on 5353.
    const int listenPort = mdnsGroup.empty() ? mdnsPort : mdnsGroupPort;
    if (!mdns.Start(mdnsHost, listenPort, mdnsGroup, error)) {
      std::cerr << "tarvel-bridge-sim: cannot answer mDNS: " << error << "\n";
      return 1;
    }
    simulator.SetMdnsPort(mdns.Port());
  }
  // HTTPS beside HTTP, as a current bridge serves it; its port is told by GET /control/tls.
  std::unique_ptr<tarvel::sim::TlsIdentity> tls;
  // Declared after the identity and therefore destroyed before it, since the server's setup
  // callback refers to it. The thread is started only behind the last early return; destroying a
  // std::thread that is still joinable would terminate the process.
  std::unique_ptr<httplib::SSLServer> secure;
  std::thread secureTask;
  if (httpsPort >= 0) {
    std::string error;
    // Bridges write their id in lower case into their certificate.
    tls = tarvel::sim::TlsIdentity::Create(
        tlsCommonName.empty() ? tarvel::AsciiLower(simulator.BridgeId()) : tlsCommonName,
        tlsKeyFile, error);
    if (!tls) {
      std::cerr << "tarvel-bridge-sim: " << error << "\n";
      return 1;
    }
    // The constructor runs this callback to fill its TLS context. If it returns false, the server
    // stays invalid, which the is_valid() check below reports.
    secure = std::make_unique<httplib::SSLServer>(
        [&tls](SSL_CTX& ctx) { return tls->Install(ctx); });
    tarvel::sim::ListenAlone(*secure);
    secure->set_keep_alive_max_count(1000);
    secure->set_keep_alive_timeout(30);
    secure->set_tcp_nodelay(true);
    // Every open event stream holds a worker.
    secure->new_task_queue = [] { return new httplib::ThreadPool(64); };
    simulator.MountHttps(*secure, *tls);
    // Both ways of binding end in one number: the bound port, or -1 on failure. For --https-port
    // 8443 that is 8443 or -1; for 0 it is the port the system picked.
    const int secureBound = httpsPort == 0 ? secure->bind_to_any_port(host)
                            : secure->bind_to_port(host, httpsPort) ? httpsPort
                                                                    : -1;
    if (!secure->is_valid() || secureBound <= 0) {
      std::cerr << "tarvel-bridge-sim: cannot serve HTTPS on " << host << ":" << httpsPort << ": "
                << (secure->is_valid() ? tarvel::sim::BindFailure(host, httpsPort)
                                       : "no TLS context")
                << "\n";
      return 1;
    }
    // Set before the ready line is printed, so a client that waits for that line can already ask
    // for the HTTPS port.
    simulator.SetHttpsPort(secureBound);
    // listen_after_bind blocks until the server is stopped, hence the thread. Binding was done
    // above, where a failure can still end the program with a message.
    secureTask = std::thread([&secure] { secure->listen_after_bind(); });
  }
  // Takes the port from the bound address, so --port 0 shows the real one. std::endl flushes,
  // without which a program reading through a pipe could wait for the line.
  std::cout << "listening on " << host << ":" << bound->substr(bound->rfind(':') + 1)
            << std::endl;
  const int served = listener.Run();
  // stop() makes listen_after_bind return, so the join can finish. In the other order the join
  // would wait for a server nobody stops.
  if (secure) secure->stop();
  if (secureTask.joinable()) secureTask.join();
  return served;
}
