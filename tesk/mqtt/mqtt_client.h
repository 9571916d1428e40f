// MqttClient: one MQTT 3.1.1 session with a broker, on libmosquitto, with one network thread of its
// own ("mqtt-network"). Connection attempts run on the caller's thread and wait there for the
// broker's answer; publications are written on the caller's thread, so a command's report leaves
// without a hand-over; everything the broker sends is read, and the handlers are called, on the
// network thread, which sleeps in poll() until the socket or a caller wakes it.
// Every call into the library is made under one lock, the handlers' included: a handler must
// not call the client. Each connection gets a fresh library session, so nothing of an ended
// connection is sent again by the library; the owner sends again what it still wants sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

struct mosquitto;
struct mosquitto_message;

namespace tesk {

// The topics of a subscribe request the broker refused (SUBACK return code 0x80 or above),
// given the request's topics and the return codes in the same order.
std::vector<std::string> RefusedTopics(const std::vector<std::string>& topics,
                                       const std::vector<int>& returnCodes);

// One address of the broker host, numeric, with the port to try it on.
struct BrokerAddress {
  std::string address;
  int port = 0;
};

// The addresses of `host`, in the order the system prefers them, each with `port`.
Result<std::vector<BrokerAddress>> ResolveBrokerHost(const std::string& host, int port);

class MqttClient {
 public:
  using Duration = std::chrono::milliseconds;

  // SUBACK return codes from 0x80 on mean the broker refused the topic.
  static constexpr int kSubscribeRefused = 0x80;
  // Subscribe's error when the broker did not answer in time.
  static constexpr const char* kSubscribeTimedOut = "subscribe timed out";
  // How often an idle connection is looked after (keep-alive pings) at the latest.
  static constexpr Duration kHousekeepingPeriod = std::chrono::seconds(5);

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

  // Called on the network thread with the client's lock held.
  struct Handlers {
    // The broker accepted a connection; the accepted subscriptions are already asked for again.
    std::function<void()> connected;
    // An accepted connection ended other than by Disconnect.
    std::function<void(const std::string& cause)> lost;
    std::function<void(std::string_view topic, std::string_view payload)> message;
    // A publication is done with: QoS 1 acknowledged by the broker, QoS 0 written.
    std::function<void(int messageId)> published;
  };

  MqttClient(Options options, Handlers handlers);
  // Closes the connection without a DISCONNECT and stops the network thread.
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // One attempt: TCP connection, CONNECT, and the broker's CONNACK within the connect
  // time-out, tried on each address of the host in turn until one connects or a broker
  // answers. Succeeds at once while connected. Attempts are serialized.
  [[nodiscard]] Status Connect();
  // Makes a running and every later Connect fail at once (shutdown).
  void StopConnecting();
  bool IsConnected() const;

  // Hands a publication (not retained) to the library, which writes as much of it as the
  // socket takes at once: its message id; nothing when there is no connection to take it; an
  // error when the library refuses it for good.
  [[nodiscard]] Result<std::optional<int>> Publish(const std::string& topic,
                                                   std::string_view payload, int qos);

  // Subscribes and waits at most `timeout` for the broker's answer; an error when there is
  // no connection, no answer in time (kSubscribeTimedOut) or a refusal ("subscription refused
  // by the broker: <topic>"). A topic the broker accepted is asked for again after every
  // reconnection, all topics of a QoS level in one request.
  [[nodiscard]] Status Subscribe(const std::string& topic, int qos, Duration timeout);

  // Sends DISCONNECT, waits at most `timeout` for it to be written and closes the connection.
  // No `lost` follows.
  void Disconnect(Duration timeout);

 private:
  enum class State { Down, Connecting, Up };

  static void onConnackCallback(mosquitto* m, void* self, int rc);
  static void onMessageCallback(mosquitto* m, void* self, const mosquitto_message* msg);
  static void onPublishCallback(mosquitto* m, void* self, int mid);
  static void onSubscribeCallback(mosquitto* m, void* self, int mid, int count,
                                  const int* granted);

  mosquitto* newSession();
  // Connect on one address; `answered` tells whether a broker refused the login there.
  Status connectTo(const BrokerAddress& address, bool& answered);
  void run();  // the network thread
  // Reads, writes and keeps alive the connection as poll found it. mu held.
  void service(short revents);
  void onConnack(int rc);
  void replaySubscriptions();
  // Drops the session; `lost` is called when it was an accepted connection that nobody
  // closed on purpose. mu held.
  void endSession(const std::string& cause);
  void wakeNetworkThread() const;

  const Options options;
  const Handlers handlers;
  const int wakeFd;  // eventfd: a caller has something for the network thread

  std::mutex connectMu;  // serializes Connect

  mutable std::mutex mu;
  std::condition_variable changed;  // state, generation and subscription answers
  mosquitto* session = nullptr;     // guarded by mu, as is everything below
  State state = State::Down;
  uint64_t generation = 0;  // counts the sessions that ended
  std::string endCause;     // why the last one ended
  std::optional<std::string> refusal;  // the broker's CONNACK refusal of the current attempt
  bool lastEndRefused = false;         // the last session ended with such a refusal
  bool closingOnPurpose = false;
  bool connectingStopped = false;
  bool stopping = false;
  bool pubackRead = false;  // a PUBACK was read in this read
  std::map<int, std::optional<int>> pendingSubscribes;  // message id -> return code
  std::map<int, std::vector<std::string>> replays;      // message id -> its topics
  std::map<std::string, int> subscriptions;             // accepted topics, with QoS

  std::thread network;  // last: starts once the fields above exist
};

}  // namespace tesk
