#include "tesk/mqtt/mqtt_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <spdlog/spdlog.h>

namespace tesk {

namespace {

// What a library return code means, read at once: MOSQ_ERR_ERRNO leaves it in errno.
std::string errorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// Sends the acknowledgement the kernel holds back for data already read from socket `fd`: it
// would otherwise delay it up to 40 ms when nothing of ours follows soon to carry it.
void acknowledgeReadData(int fd) {
  // Switching quick acknowledgement on sends a pending acknowledgement at once; the kernel
  // goes back to delaying them by itself later.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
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

std::string SubscriptionRefusedText(const std::vector<std::string>& topics) {
  std::string text = "subscription refused by the broker:";
  for (const auto& t : topics) text += " " + t;
  return text;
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
    : options(std::move(options)), handlers(std::move(handlers)) {
  static std::once_flag libraryReady;
  std::call_once(libraryReady, [] { mosquitto_lib_init(); });
}

MqttClient::~MqttClient() {
  if (session != nullptr) mosquitto_destroy(session);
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

void MqttClient::Connect() {
  if (state != State::Down) return;
  auto resolved = options.resolve(options.host, options.port);
  if (!resolved) {
    if (handlers.attemptEnded) handlers.attemptEnded(std::unexpected(resolved.error()));
    return;
  }
  addresses = std::move(*resolved);
  nextAddress = 0;
  tryNextAddress(Fail("no address for " + options.host));
}

void MqttClient::tryNextAddress(Status failure) {
  // The TCP connection is only begun here, with CONNECT queued behind it: an address that
  // drops every packet would otherwise hold the attempt for the kernel's two minutes of SYN
  // retries. Service finishes both once the socket turns writable, and the deadline bounds
  // the attempt on this address.
  while (nextAddress < addresses.size()) {
    const BrokerAddress& address = addresses[nextAddress++];
    mosquitto* m = newSession();
    if (m == nullptr) {
      failure = Fail("can't create an MQTT session");
      continue;
    }
    if (const int rc = mosquitto_connect_async(m, address.address.c_str(), address.port,
                                               options.keepAliveSeconds);
        rc != MOSQ_ERR_SUCCESS) {
      failure = Fail(errorText(rc));
      mosquitto_destroy(m);
      continue;
    }
    session = m;
    state = State::Connecting;
    refusal.reset();
    deadline = Clock::now() + options.connectTimeout;
    return;
  }
  addresses.clear();
  if (handlers.attemptEnded) handlers.attemptEnded(failure);
}

void MqttClient::Abandon() {
  if (state != State::Connecting) return;
  mosquitto_destroy(session);
  session = nullptr;
  state = State::Down;
  deadline.reset();
  addresses.clear();
  if (handlers.attemptEnded) handlers.attemptEnded(Fail(kAbandoned));
}

int MqttClient::Socket() const { return session != nullptr ? mosquitto_socket(session) : -1; }

bool MqttClient::WantsWrite() const {
  return session != nullptr && mosquitto_want_write(session);
}

std::optional<MqttClient::Clock::time_point> MqttClient::Deadline() const { return deadline; }

void MqttClient::Service(short revents) {
  if (session == nullptr) return;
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

void MqttClient::Expire(Clock::time_point now) {
  if (!deadline || now < *deadline || session == nullptr) return;
  endSession(state == State::Connecting ? "no answer from the broker within the time-out"
                                        : "disconnected");
}

void MqttClient::endSession(const std::string& cause) {
  const State was = state;
  mosquitto_destroy(session);
  session = nullptr;
  state = State::Down;
  deadline.reset();
  replays.clear();
  const std::string why = refusal.value_or(cause);
  const bool refused = refusal.has_value();
  refusal.reset();
  if (was == State::Connecting) {
    // A broker that answered, even to refuse the login, is the one this host names.
    if (refused) nextAddress = addresses.size();
    tryNextAddress(Fail(why));
    return;
  }
  if (was == State::Up && handlers.lost) handlers.lost(why);
}

Result<std::optional<int>> MqttClient::Publish(const std::string& topic,
                                               std::string_view payload, int qos) {
  if (state != State::Up) return std::optional<int>{};
  int mid = 0;
  const int rc = mosquitto_publish(session, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, /*retain=*/false);
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
      return std::optional<int>{mid};
    case MOSQ_ERR_NO_CONN:
      return std::optional<int>{};
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
      // Taken, but the socket failed while writing it: the next Service ends the session,
      // and the publication counts as lost with it.
      return std::optional<int>{mid};
    default:
      return Fail(std::string("publish refused: ") + mosquitto_strerror(rc));
  }
}

Status MqttClient::CheckPublication(const std::string& topic, std::string_view payload) {
  int rc = mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size()));
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_pub_topic_check2(topic.c_str(), topic.size());
  if (rc == MOSQ_ERR_SUCCESS && payload.size() > MQTT_MAX_PAYLOAD) rc = MOSQ_ERR_PAYLOAD_SIZE;
  if (rc != MOSQ_ERR_SUCCESS) {
    return Fail(std::string("publish refused: ") + mosquitto_strerror(rc));
  }
  return {};
}

Result<int> MqttClient::Subscribe(const std::string& topic, int qos) {
  if (state != State::Up) return Fail("not connected to the broker");
  int mid = 0;
  if (const int rc = mosquitto_subscribe(session, &mid, topic.c_str(), qos);
      rc != MOSQ_ERR_SUCCESS) {
    return Fail(errorText(rc));
  }
  return mid;
}

void MqttClient::KeepSubscription(const std::string& topic, int qos) {
  subscriptions[topic] = qos;
}

void MqttClient::Disconnect(Clock::time_point by) {
  if (state == State::Connecting) return Abandon();
  if (state == State::Closing) {
    deadline = deadline ? std::min(*deadline, by) : by;
    return;
  }
  if (state != State::Up) return;
  state = State::Closing;
  deadline = by;
  // The library closes the socket once DISCONNECT is written, here or in a later Service.
  if (mosquitto_disconnect(session) != MOSQ_ERR_SUCCESS || mosquitto_socket(session) < 0) {
    endSession("disconnected");
  }
}

void MqttClient::Close() {
  if (state == State::Connecting) return Abandon();
  if (session == nullptr) return;
  state = State::Closing;
  endSession("closed");
}

void MqttClient::onConnack(int rc) {
  if (rc != 0) {
    // The library ends the connection after this; the read that brought it fails.
    refusal = std::string("connection refused: ") + mosquitto_connack_string(rc);
    return;
  }
  state = State::Up;
  deadline.reset();
  addresses.clear();
  replaySubscriptions();
  if (handlers.connected) handlers.connected();
  if (handlers.attemptEnded) handlers.attemptEnded({});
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
  auto replay = client.replays.find(mid);
  if (replay == client.replays.end()) {
    if (client.handlers.subscribed) {
      client.handlers.subscribed(mid, count > 0 ? granted[0] : kSubscribeRefused);
    }
    return;
  }
  const std::vector<int> codes(granted, granted + std::max(count, 0));
  if (auto refused = RefusedTopics(replay->second, codes); !refused.empty()) {
    spdlog::error("Can't subscribe. Error :{}", SubscriptionRefusedText(refused));
  }
  client.replays.erase(replay);
}

}  // namespace tesk
