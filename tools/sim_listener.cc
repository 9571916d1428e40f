#include "tools/sim_listener.h"

namespace tarvel::sim {

SimListener::SimListener(BridgeSimulator& simulator,
                         std::function<void(httplib::Server&)> configure)
    : simulator_(simulator), configure_(std::move(configure)) {}

SimListener::~SimListener() {
  std::vector<Listener> listeners;
  {
    std::scoped_lock lock(mu_);
    listeners.swap(listeners_);
  }
  for (auto& listener : listeners) {
    listener.server->stop();
    if (listener.thread.joinable()) listener.thread.join();
  }
}

std::unique_ptr<httplib::Server> SimListener::makeServer(int generation) {
  auto server = std::make_unique<httplib::Server>();
  configure_(*server);
  server->set_pre_routing_handler([this, generation](const auto&, auto& res) {
    {
      std::scoped_lock lock(mu_);
      if (generation == current_) return httplib::Server::HandlerResponse::Unhandled;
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
  std::scoped_lock lock(mu_);
  Listener listener{makeServer(0), {}};
  auto bound = bindLocked(listener, host, port);
  if (!bound) return std::nullopt;
  listeners_.push_back(std::move(listener));
  current_ = 0;
  simulator_.SetAdvertisedHost(*bound);
  return bound;
}

int SimListener::Run() {
  std::unique_lock lock(mu_);
  if (listeners_.empty()) return 1;
  httplib::Server* first = listeners_[0].server.get();
  listeners_[0].thread = std::thread([this, first] {
    (void)first->listen_after_bind();
    std::scoped_lock lock(mu_);
    if (listeners_[current_].server.get() == first) failed_ = true;
    changed_.notify_all();
  });
  // The process normally ends by a signal; Run returns only when the current listener ends
  // without having been moved away from.
  changed_.wait(lock, [this] { return failed_; });
  return 1;
}

std::optional<std::string> SimListener::MoveTo(const std::string& host, int port) {
  std::scoped_lock lock(mu_);
  const int generation = static_cast<int>(listeners_.size());
  Listener listener{makeServer(generation), {}};
  auto bound = bindLocked(listener, host, port);
  if (!bound) return std::nullopt;
  httplib::Server* next = listener.server.get();
  listener.thread = std::thread([this, next] {
    (void)next->listen_after_bind();
    std::scoped_lock lock(mu_);
    if (listeners_[current_].server.get() == next) failed_ = true;
    changed_.notify_all();
  });
  // stop() only closes the listening socket; the worker answering this very request
  // finishes its reply first.
  listeners_[current_].server->stop();
  listeners_.push_back(std::move(listener));
  current_ = generation;
  simulator_.SetAdvertisedHost(*bound);
  return bound;
}

}  // namespace tarvel::sim
