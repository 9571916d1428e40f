#include "tesk/mqtt/mqtt_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <mosquitto.h>
#include <spdlog/spdlog.h>

#include "common/thread_name.h"

namespace tesk {

namespace {

// What a library return code means, read at once: MOSQ_ERR_ERRNO leaves it in errno.
std::string errorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

std::string refusedText(const std::vector<std::string>& topics) {
  std::string text = "subscription refused by the broker:";
  for (const auto& t : topics) text += " " + t;
  return text;
}

// Sends the acknowledgement the kernel holds back for data already read from socket `fd`: it
// would otherwise delay it up to 40 ms when nothing of ours follows soon to carry it.
void acknowledgeReadData(int fd) {
  // Switching quick acknowledgement on sends a pending acknowledgement at once; the kernel
  // goes back to delaying them by itself later.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

constexpr const char* kShuttingDown = "the client is shutting down";

int newWakeFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

std::vector<std::string> RefusedTopics(const std::vector<std::string>& topics,
                                       const std::vector<int>& returnCodes) {
  std::vector<std::string> refused;
  for (size_t i = 0; i < topics.size(); ++i) {
    // A SUBACK without a code for this topic cannot count as accepted.
    if (i >= returnCodes.size() || returnCodes[i] >= MqttClient::kSubscribeRefused) {
      refused.push_back(topics[i]);
    }
  }
  return refused;
}

Result<std::vector<BrokerAddress>> ResolveBrokerHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Fail("can't resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::vector<BrokerAddress> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      addresses.push_back(BrokerAddress{text, port});
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

MqttClient::MqttClient(Options options, Handlers handlers)
    : options(std::move(options)), handlers(std::move(handlers)), wakeFd(newWakeFd()) {
  static std::once_flag libraryReady;
  std::call_once(libraryReady, [] { mosquitto_lib_init(); });
  network = std::thread([this] {
    tarvel::NameThisThread("mqtt-network");
    run();
  });
}

MqttClient::~MqttClient() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
    connectingStopped = true;
    changed.notify_all();
  }
  wakeNetworkThread();
  network.join();
  std::scoped_lock lock(mu);
  if (session != nullptr) mosquitto_destroy(session);
  session = nullptr;
  ::close(wakeFd);
}

void MqttClient::wakeNetworkThread() const {
  const uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
}

mosquitto* MqttClient::newSession() {
  mosquitto* m = mosquitto_new(options.clientId.c_str(), options.cleanSession, this);
  if (m == nullptr) return nullptr;
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Reports follow each other closely; none should wait for the broker's delayed ACK.
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  // The owner bounds what it keeps; the library need not hold publications back in a burst.
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, UINT16_MAX);
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!options.username.empty()) {
    mosquitto_username_pw_set(m, options.username.c_str(),
                              options.password.empty() ? nullptr : options.password.c_str());
  }
  mosquitto_connect_callback_set(m, &MqttClient::onConnackCallback);
  mosquitto_message_callback_set(m, &MqttClient::onMessageCallback);
  mosquitto_publish_callback_set(m, &MqttClient::onPublishCallback);
  mosquitto_subscribe_callback_set(m, &MqttClient::onSubscribeCallback);
  return m;
}

Status MqttClient::Connect() {
  std::scoped_lock attempt(connectMu);
  {
    std::scoped_lock lock(mu);
    if (connectingStopped) return Fail(kShuttingDown);
    if (state == State::Up) return {};
  }
  auto addresses = options.resolve(options.host, options.port);
  if (!addresses) return std::unexpected(addresses.error());
  Status result = Fail("no address for " + options.host);
  for (const BrokerAddress& address : *addresses) {
    bool answered = false;
    result = connectTo(address, answered);
    // A broker that answered, even to refuse the login, is the one this host names.
    if (result || answered) break;
    std::scoped_lock lock(mu);
    if (connectingStopped) break;
  }
  return result;
}

Status MqttClient::connectTo(const BrokerAddress& address, bool& answered) {
  // The TCP connection is only begun here, with CONNECT queued behind it: an address that
  // drops every packet would otherwise hold the attempt for the kernel's two minutes of SYN
  // retries. The network thread finishes both once the socket turns writable (it does what
  // the library's own network thread would: polls for writing while the library wants to
  // write), and the wait below bounds the whole attempt.
  mosquitto* m = newSession();
  if (m == nullptr) return Fail("can't create an MQTT session");
  if (const int rc = mosquitto_connect_async(m, address.address.c_str(), address.port,
                                             options.keepAliveSeconds);
      rc != MOSQ_ERR_SUCCESS) {
    std::string text = errorText(rc);
    mosquitto_destroy(m);
    return Fail(std::move(text));
  }

  std::unique_lock lock(mu);
  if (connectingStopped) {
    mosquitto_destroy(m);
    return Fail(kShuttingDown);
  }
  session = m;
  state = State::Connecting;
  refusal.reset();
  const uint64_t attemptGeneration = generation;
  wakeNetworkThread();
  changed.wait_for(lock, options.connectTimeout, [&] {
    return generation != attemptGeneration || state == State::Up || connectingStopped;
  });
  if (generation != attemptGeneration) {
    answered = lastEndRefused;
    return Fail(endCause);
  }
  if (state == State::Up) return {};
  const std::string cause =
      connectingStopped ? kShuttingDown : "no answer from the broker within the time-out";
  endSession(cause);
  return Fail(cause);
}

void MqttClient::StopConnecting() {
  std::scoped_lock lock(mu);
  connectingStopped = true;
  changed.notify_all();
}

bool MqttClient::IsConnected() const {
  std::scoped_lock lock(mu);
  return state == State::Up;
}

Result<std::optional<int>> MqttClient::Publish(const std::string& topic,
                                               std::string_view payload, int qos) {
  std::scoped_lock lock(mu);
  if (state != State::Up) return std::optional<int>{};
  int mid = 0;
  const int rc = mosquitto_publish(session, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, /*retain=*/false);
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      break;
    case MOSQ_ERR_NO_CONN:
      return std::optional<int>{};
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
      // Taken, but the socket failed while writing it: the network thread ends the session,
      // and the publication counts as lost with it.
      wakeNetworkThread();
      return std::optional<int>{mid};
    default:
      return Fail(std::string("publish refused: ") + mosquitto_strerror(rc));
  }
  // The socket took only part of it: the network thread writes the rest when it can.
  if (mosquitto_want_write(session)) wakeNetworkThread();
  return std::optional<int>{mid};
}

Status MqttClient::Subscribe(const std::string& topic, int qos, Duration timeout) {
  std::unique_lock lock(mu);
  if (state != State::Up) return Fail("not connected to the broker");
  int mid = 0;
  if (const int rc = mosquitto_subscribe(session, &mid, topic.c_str(), qos);
      rc != MOSQ_ERR_SUCCESS) {
    return Fail(errorText(rc));
  }
  if (mosquitto_want_write(session)) wakeNetworkThread();
  const uint64_t subscribeGeneration = generation;
  pendingSubscribes[mid].reset();
  const bool answered = changed.wait_for(lock, timeout, [&] {
    if (generation != subscribeGeneration) return true;
    const auto it = pendingSubscribes.find(mid);
    return it != pendingSubscribes.end() && it->second.has_value();
  });
  if (generation != subscribeGeneration) return Fail("connection lost: " + endCause);
  const auto it = pendingSubscribes.find(mid);
  const std::optional<int> code = it->second;
  pendingSubscribes.erase(it);
  if (!answered || !code) return Fail(kSubscribeTimedOut);
  if (*code >= kSubscribeRefused) return Fail(refusedText({topic}));
  subscriptions[topic] = qos;
  return {};
}

void MqttClient::Disconnect(Duration timeout) {
  std::unique_lock lock(mu);
  if (session == nullptr) return;
  closingOnPurpose = true;
  if (state == State::Up && mosquitto_disconnect(session) == MOSQ_ERR_SUCCESS) {
    // The library closes the socket once DISCONNECT is written, here or on the network thread.
    wakeNetworkThread();
    const uint64_t sessionGeneration = generation;
    changed.wait_for(lock, timeout, [&] {
      return generation != sessionGeneration || mosquitto_socket(session) < 0;
    });
  }
  if (session != nullptr) endSession("disconnected");
  closingOnPurpose = false;
}

void MqttClient::run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    const int fd = session != nullptr ? mosquitto_socket(session) : -1;
    const bool wantWrite = fd >= 0 && mosquitto_want_write(session);
    const uint64_t polledGeneration = generation;
    lock.unlock();

    pollfd fds[2] = {{wakeFd, POLLIN, 0},
                     {fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}};
    const int timeout =
        fd >= 0 ? static_cast<int>(kHousekeepingPeriod.count()) : -1;  // idle: wait for a caller
    if (::poll(fds, fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
      spdlog::error("<MqttAd> poll failed: {}", std::strerror(errno));
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!::read(wakeFd, &count, sizeof count);
    }

    lock.lock();
    // A session that ended or began while polling is looked at afresh.
    if (stopping || fd < 0 || generation != polledGeneration || session == nullptr) continue;
    service(fds[1].revents);
    changed.notify_all();  // Disconnect waits for the socket to close
  }
}

void MqttClient::service(short revents) {
  int rc = MOSQ_ERR_SUCCESS;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    pubackRead = false;
    rc = mosquitto_loop_read(session, 1);
    // A broker that keeps Nagle's algorithm on holds its next packet until our ACK of the
    // PUBACK arrives, and nothing of ours may follow soon to carry it.
    if (pubackRead && rc == MOSQ_ERR_SUCCESS) acknowledgeReadData(mosquitto_socket(session));
  }
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(session)) {
    rc = mosquitto_loop_write(session, 1);
  }
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(session);
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(session) < 0) {
    endSession(rc == MOSQ_ERR_SUCCESS ? std::string("connection closed") : errorText(rc));
  }
}

void MqttClient::endSession(const std::string& cause) {
  const bool wasUp = state == State::Up;
  mosquitto_destroy(session);
  session = nullptr;
  state = State::Down;
  ++generation;
  endCause = refusal.value_or(cause);
  lastEndRefused = refusal.has_value();
  refusal.reset();
  replays.clear();
  changed.notify_all();
  if (wasUp && !closingOnPurpose && handlers.lost) handlers.lost(endCause);
}

void MqttClient::onConnack(int rc) {
  if (rc != 0) {
    // The library ends the connection after this; the read that brought it fails.
    refusal = std::string("connection refused: ") + mosquitto_connack_string(rc);
    return;
  }
  state = State::Up;
  replaySubscriptions();
  if (handlers.connected) handlers.connected();
  changed.notify_all();
}

void MqttClient::replaySubscriptions() {
  // One request for each QoS level in use (in practice one for all).
  std::map<int, std::vector<std::string>> byQos;
  for (const auto& [topic, qos] : subscriptions) byQos[qos].push_back(topic);
  for (auto& [qos, topics] : byQos) {
    std::vector<char*> names;
    for (auto& topic : topics) names.push_back(topic.data());
    int mid = 0;
    if (const int rc = mosquitto_subscribe_multiple(session, &mid, static_cast<int>(names.size()),
                                                    names.data(), qos, 0, nullptr);
        rc != MOSQ_ERR_SUCCESS) {
      spdlog::error("Can't subscribe. Error :{}", errorText(rc));
      continue;
    }
    replays[mid] = std::move(topics);
  }
}

void MqttClient::onConnackCallback(mosquitto* /*m*/, void* self, int rc) {
  static_cast<MqttClient*>(self)->onConnack(rc);
}

void MqttClient::onMessageCallback(mosquitto* /*m*/, void* self, const mosquitto_message* msg) {
  auto& client = *static_cast<MqttClient*>(self);
  if (!client.handlers.message) return;
  client.handlers.message(
      msg->topic, std::string_view(static_cast<const char*>(msg->payload),
                                   msg->payload != nullptr ? static_cast<size_t>(msg->payloadlen)
                                                           : 0));
}

void MqttClient::onPublishCallback(mosquitto* /*m*/, void* self, int mid) {
  auto& client = *static_cast<MqttClient*>(self);
  client.pubackRead = true;
  if (client.handlers.published) client.handlers.published(mid);
}

void MqttClient::onSubscribeCallback(mosquitto* /*m*/, void* self, int mid, int count,
                                     const int* granted) {
  auto& client = *static_cast<MqttClient*>(self);
  if (auto pending = client.pendingSubscribes.find(mid); pending != client.pendingSubscribes.end()) {
    pending->second = count > 0 ? granted[0] : kSubscribeRefused;
    client.changed.notify_all();
    return;
  }
  auto replay = client.replays.find(mid);
  if (replay == client.replays.end()) return;
  const std::vector<int> codes(granted, granted + std::max(count, 0));
  if (auto refused = RefusedTopics(replay->second, codes); !refused.empty()) {
    spdlog::error("Can't subscribe. Error :{}", refusedText(refused));
  }
  client.replays.erase(replay);
}

}  // namespace tesk
