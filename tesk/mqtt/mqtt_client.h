// MqttClient: one MQTT 3.1.1 session with a broker, on libmosquitto, driven by its owner's
// thread. It owns the library's handle and has no thread or lock of its own: the owner polls
// Socket() (for writing too while WantsWrite()), calls Service after each poll and Expire at
// Deadline(), and is told what happens through the handlers, which run on its thread inside
// those calls. A handler must not call Connect, Abandon, Disconnect, Close or Publish (the
// library's own locks are held then).
// Not thread-safe: the transport's "mqtt" thread is its only caller. Each connection gets a
// fresh library session, so nothing of an ended connection is sent again by the library; the
// owner sends again what it still wants sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct mosquitto;
struct mosquitto_message;

namespace tesk {

// The topics of a subscribe request the broker refused (SUBACK return code 0x80 or above),
// given the request's topics and the return codes in the same order.
std::vector<std::string> RefusedTopics(const std::vector<std::string>& topics,
                                       const std::vector<int>& returnCodes);

// "subscription refused by the broker: <topic> ...", the error of such a refusal.
std::string SubscriptionRefusedText(const std::vector<std::string>& topics);

// One address of the broker host, numeric, with the port to try it on.
struct BrokerAddress {
  std::string address;
  int port = 0;
};

// The addresses of `host`, in the order the system prefers them, each with `port`.
Result<std::vector<BrokerAddress>> ResolveBrokerHost(const std::string& host, int port);

class MqttClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  // SUBACK return codes from 0x80 on mean the broker refused the topic.
  static constexpr int kSubscribeRefused = 0x80;
  // How often a connection is looked after (keep-alive pings) at the latest.
  static constexpr Duration kHousekeepingPeriod = std::chrono::seconds(5);
  // Why an attempt ended that its owner abandoned.
  static constexpr const char* kAbandoned = "the client is shutting down";

  struct Options {
    std::string host;
    int port = 1883;
    std::string clientId;
    std::string username;  // empty: none
    std::string password;  // sent only together with a user name
    bool cleanSession = true;
    int keepAliveSeconds = 30;
    Duration connectTimeout = std::chrono::seconds(30);  // for each address of the host
    // Tests replace it to name the addresses themselves.
    std::function<Result<std::vector<BrokerAddress>>(const std::string& host, int port)> resolve =
        ResolveBrokerHost;
  };

  struct Handlers {
    // The broker accepted a connection; the accepted subscriptions are already asked for again.
    std::function<void()> connected;
    // A connection attempt ended: connected, or why not.
    std::function<void(const Status& outcome)> attemptEnded;
    // An accepted connection ended other than by Disconnect or Close.
    std::function<void(const std::string& cause)> lost;
    std::function<void(std::string_view topic, std::string_view payload)> message;
    // A publication is done with: QoS 1 acknowledged by the broker, QoS 0 written.
    std::function<void(int messageId)> published;
    // The broker answered the Subscribe of this message id with this SUBACK return code.
    std::function<void(int messageId, int returnCode)> subscribed;
  };

  MqttClient(Options options, Handlers handlers);
  // Closes the connection without a DISCONNECT.
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Begins an attempt: TCP connection, CONNECT, and the broker's CONNACK within the connect
  // time-out, tried on each address of the host in turn until one connects or a broker
  // answers. Its outcome goes to attemptEnded, at once when no address can be tried. Does
  // nothing while connecting or connected.
  void Connect();
  // Ends a running attempt; attemptEnded says kAbandoned.
  void Abandon();
  bool IsConnected() const { return state == State::Up; }
  bool IsConnecting() const { return state == State::Connecting; }
  bool HasSession() const { return session != nullptr; }

  // What to poll: the socket (-1: none), whether for writing too, and when Expire is due.
  int Socket() const;
  bool WantsWrite() const;
  std::optional<Clock::time_point> Deadline() const;
  // Reads, writes and keeps alive the connection as poll found it (revents 0: looks after it
  // only). Ends the session when the connection failed.
  void Service(short revents);
  // Ends what is past its deadline at `now`: an address that did not answer in time, a
  // DISCONNECT not written in time.
  void Expire(Clock::time_point now);

  // Hands a publication (not retained) to the library, which writes as much of it as the
  // socket takes at once: its message id; nothing when there is no connection to take it; an
  // error when the library refuses it for good.
  [[nodiscard]] Result<std::optional<int>> Publish(const std::string& topic,
                                                   std::string_view payload, int qos);
  // What Publish would refuse for good in any session ("publish refused: ..."): a topic the
  // library does not take (invalid UTF-8, wildcards), a payload beyond MQTT's size limit.
  // Any thread.
  [[nodiscard]] static Status CheckPublication(const std::string& topic, std::string_view payload);
  // Asks for a subscription: its message id, answered through `subscribed`; an error when
  // there is no connection or the library refuses it.
  [[nodiscard]] Result<int> Subscribe(const std::string& topic, int qos);
  // A topic the broker accepted: asked for again after every reconnection, all topics of a
  // QoS level in one request.
  void KeepSubscription(const std::string& topic, int qos);

  // Sends DISCONNECT and closes the connection once it is written, at `deadline` at the
  // latest; no `lost` follows. Closes at once when not connected.
  void Disconnect(Clock::time_point deadline);
  // Closes the connection at once, without DISCONNECT and without `lost`.
  void Close();

 private:
  enum class State { Down, Connecting, Up, Closing };

  static void onConnackCallback(mosquitto* m, void* self, int rc);
  static void onMessageCallback(mosquitto* m, void* self, const mosquitto_message* msg);
  static void onPublishCallback(mosquitto* m, void* self, int mid);
  static void onSubscribeCallback(mosquitto* m, void* self, int mid, int count,
                                  const int* granted);

  mosquitto* newSession();
  // Begins a connection on the next address; when none is left the attempt ends with
  // `failure`.
  void tryNextAddress(Status failure);
  void onConnack(int rc);
  void replaySubscriptions();
  // Drops the session. An attempt goes on with the next address unless the broker refused
  // the login; `lost` is called for an accepted connection nobody closed on purpose.
  void endSession(const std::string& cause);

  const Options options;
  const Handlers handlers;

  mosquitto* session = nullptr;
  State state = State::Down;
  std::vector<BrokerAddress> addresses;  // of the running attempt
  size_t nextAddress = 0;
  std::optional<Clock::time_point> deadline;  // of the address tried, or of a DISCONNECT
  std::optional<std::string> refusal;  // the broker's CONNACK refusal of the current attempt
  bool pubackRead = false;             // a PUBACK was read in this read
  std::map<int, std::vector<std::string>> replays;  // message id -> its topics
  std::map<std::string, int> subscriptions;         // accepted topics, with QoS
};

}  // namespace tesk
