/*
 * Runs one HTTP server for each address the bridge has had, each on its own thread. Bind makes the
 * first server and must succeed before Run, which starts that server and blocks; MoveTo then binds
 * and starts the next one, stops the old one and makes the new one current. The index `current`,
 * read under mu, decides which server still answers and whose end makes Run return.
 */
#include "tools/sim_listener.h"

#include "tools/sim_socket.h"

namespace tarvel::sim {

SimListener::SimListener(BridgeSimulator& simulator,
                         std::function<void(httplib::Server&)> configure)
    : simulator(simulator), configure(std::move(configure)) {}

SimListener::~SimListener() {
  // A server's thread locks mu when it ends, so the join has to happen without holding it.
  std::vector<Listener> ending;
  {
    std::scoped_lock lock(mu);
    ending.swap(listeners);
  }
  for (auto& listener : ending) {
    listener.server->stop();
    if (listener.thread.joinable()) listener.thread.join();
  }
}

std::unique_ptr<httplib::Server> SimListener::makeServer(int generation) {
  auto server = std::make_unique<httplib::Server>();
  ListenAlone(*server);
  configure(*server);
  // Set after configure, so it takes the place of any such handler set there. After one move
  // current is 1, and the server of generation 0 answers 503.
  server->set_pre_routing_handler([this, generation](const auto&, auto& res) {
    {
      std::scoped_lock lock(mu);
      if (generation == current) return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 503;
    res.set_header("Connection", "close");
    res.set_content("the bridge moved", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  return server;
}

std::optional<std::string> SimListener::bindLocked(Listener& listener, const std::string& host,
                                                   int port) {
  const int bound = port == 0 ? listener.server->bind_to_any_port(host)
                              : (listener.server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return std::nullopt;
  return (host == "0.0.0.0" ? "127.0.0.1" : host) + ":" + std::to_string(bound);
}

std::optional<std::string> SimListener::Bind(const std::string& host, int port) {
  std::scoped_lock lock(mu);
  Listener listener{makeServer(0), {}};
  auto bound = bindLocked(listener, host, port);
  if (!bound) return std::nullopt;
  listeners.push_back(std::move(listener));
  current = 0;
  simulator.SetAdvertisedHost(*bound);
  return bound;
}

int SimListener::Run() {
  std::unique_lock lock(mu);
  if (listeners.empty()) return 1;
  // MoveTo may reallocate the vector, but the server itself stays where it is on the heap.
  httplib::Server* first = listeners[0].server.get();
  listeners[0].thread = std::thread([this, first] {
    (void)first->listen_after_bind();
    std::scoped_lock lock(mu);
    if (listeners[current].server.get() == first) failed = true;
    changed.notify_all();
  });
  // The process normally ends by a signal; Run returns only when the current listener ends
  // without having been moved away from.
  changed.wait(lock, [this] { return failed; });
  return 1;
}

std::optional<std::string> SimListener::MoveTo(const std::string& host, int port) {
  // Held to the end: the stopped server's thread waits for mu, then finds another server current
  // and does not report a failure.
  std::scoped_lock lock(mu);
  const int generation = static_cast<int>(listeners.size());
  Listener listener{makeServer(generation), {}};
  auto bound = bindLocked(listener, host, port);
  if (!bound) return std::nullopt;
  httplib::Server* next = listener.server.get();
  listener.thread = std::thread([this, next] {
    (void)next->listen_after_bind();
    std::scoped_lock lock(mu);
    if (listeners[current].server.get() == next) failed = true;
    changed.notify_all();
  });
  // stop() only closes the listening socket; the worker answering this very request
  // finishes its reply first.
  listeners[current].server->stop();
  listeners.push_back(std::move(listener));
  // Early requests to the new server wait for mu in its pre-routing handler, so they see this
  // value.
  current = generation;
  simulator.SetAdvertisedHost(*bound);
  return bound;
}

}  // namespace tarvel::sim
