// The simulated bridge's HTTP listener, which can move: a control request makes the bridge
// listen on another address or port, as a real bridge does when the router hands it a new
// address. The old listener then refuses connections; a request on a connection kept open
// from before gets 503 and the connection is closed. MoveTo runs on a server worker thread,
// Run on the main thread; one mutex guards the list of servers.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tools/sim_bridge.h"

namespace tarvel::sim {

class SimListener {
 public:
  // `configure` sets up each new server (options, the simulator's routes) before it binds.
  SimListener(BridgeSimulator& simulator, std::function<void(httplib::Server&)> configure);
  ~SimListener();
  SimListener(const SimListener&) = delete;
  SimListener& operator=(const SimListener&) = delete;

  // Binds the first server on `host`:`port` (0 picks a free port) and tells the simulator
  // where it is. The bound "host:port" as the discovery answer gives it, or nothing.
  std::optional<std::string> Bind(const std::string& host, int port);
  // Serves until the current listener fails; a move hands over to the new one.
  int Run();
  // Binds a new listener, serves there and closes the old one. The new "host:port", or
  // nothing (the old listener then stays).
  std::optional<std::string> MoveTo(const std::string& host, int port);

 private:
  struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
  };
  // A configured server that answers only while `generation` is the current one.
  std::unique_ptr<httplib::Server> makeServer(int generation);
  std::optional<std::string> bindLocked(Listener& listener, const std::string& host, int port);

  // Set at construction, read-only after.
  BridgeSimulator& simulator;
  const std::function<void(httplib::Server&)> configure;

  std::mutex mu;
  std::condition_variable changed;
  // Guarded by mu. Old listeners are kept until the end: their threads finish by themselves.
  std::vector<Listener> listeners;
  int current = 0;  // index into listeners
  bool failed = false;
};

}  // namespace tarvel::sim
