// MqttTransport: the service's one MQTT session with the hub's broker. It connects with a
// bounded retry loop, replays accepted subscriptions after every reconnection, publishes
// messages and fans every received publication out to named delivery queues.
// Public operations: any task. onConnect/onConnectionLost: the MQTT client's threads.
// onMessage: the transport's own delivery thread, one publication at a time in arrival order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <mqtt/async_client.h>

#include "tesk/address.h"
#include "tesk/error.h"
#include "tesk/message.h"
#include "tesk/message_ch.h"

namespace tesk {

// Which publications a queue wants. "*" in Service or Interface accepts any.
struct TeskFilter {
  std::string Topic;      // topic pattern, may hold "+" and "#"
  std::string Service;    // compared with the message's Service
  std::string Interface;  // compared with the message's Type
};

// True when the publication passes the filter: topic pattern, then service, then interface,
// all compared byte for byte.
bool FilterAccepts(const TeskFilter& filter, std::string_view topic, const TeskMessage& msg);

// The topics of a subscribe request the broker refused (SUBACK return code 0x80 or above),
// given the request's topics and the return codes in the same order.
std::vector<std::string> RefusedTopics(const std::vector<std::string>& topics,
                                       const std::vector<int>& returnCodes);

class MqttTransport {
 public:
  using Duration = std::chrono::milliseconds;
  using SleepFn = std::function<void(Duration)>;

  static constexpr int kStartFailRetryCount = 10;
  static constexpr Duration kStartRetryPauseUnit = std::chrono::seconds(1);
  static constexpr Duration kSubscribeTimeout = std::chrono::seconds(20);
  static constexpr Duration kReceiveChTimeout = std::chrono::seconds(10);

  // Use NewMqttTransport.
  MqttTransport(std::string serverUri, std::string clientId, std::string username,
                std::string password, bool cleanSession, uint8_t subQos, uint8_t pubQos);
  // Disconnects and waits for a running callback to return.
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects: at most 9 attempts, pausing n² seconds after failed attempt n. Returns the
  // last connection error when none succeeded.
  [[nodiscard]] Status Start();

  // Subscribes at subQos and, once the broker accepted, records the topic for replay after
  // reconnections. The empty topic succeeds without asking the broker. Calls are serialized.
  [[nodiscard]] Status Subscribe(const std::string& topic);

  // Stores the queue under `name`, replacing any queue of that name (an earlier filter of
  // that name stays in place). Waits while a publication is being fanned out.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                 TeskFilter filter);

  // Sends `msg` at pubQos, not retained, without waiting for the broker. Fails only when the
  // message cannot be written as JSON or the topic is not a valid topic name; a publication
  // the client cannot send (e.g. while disconnected) is logged at debug level and dropped.
  // Serializing the address sets its empty PayloadType to "j1".
  [[nodiscard]] Status Publish(Address& addr, const TeskMessage& msg);
  [[nodiscard]] Status PublishToTopic(const std::string& topic, const TeskMessage& msg);
  // Publishes `response` on the request's resp_to topic; an error when it has none.
  [[nodiscard]] Status RespondToRequest(const TeskMessage& request, const TeskMessage& response);

  // True once connected, waiting at most `timeout` for it.
  [[nodiscard]] bool WaitConnectedFor(Duration timeout);

  // Ends the session with a DISCONNECT, waiting at most `timeout` for it (shutdown).
  void Disconnect(Duration timeout = std::chrono::seconds(1));

  // How long a publication waits for a full queue before it is dropped for that queue
  // (kReceiveChTimeout unless set); any time.
  void SetReceiveChTimeout(Duration timeout);

  // Test hooks; set them before Start.
  void SetSleepForTest(SleepFn sleep);
  void SetSubscribeTimeoutForTest(Duration timeout);

 private:
  class ReplayListener : public mqtt::iaction_listener {
   public:
    void on_success(const mqtt::token& tok) override;
    void on_failure(const mqtt::token& tok) override;
  };

  // Counts client callbacks in progress so the destructor can wait them out.
  class CallbackGate {
   public:
    bool Enter();  // false once closing
    void Leave();
    void CloseAndWait();

   private:
    std::mutex mu;
    std::condition_variable idle;
    int active = 0;
    bool closing = false;
  };

  void onConnect(const std::string& cause);
  void onConnectionLost(const std::string& cause);
  void onMessage(const std::string& topic, std::string_view payload);
  bool isChannelInterested(const std::string& name, std::string_view topic, const Address& addr,
                           const TeskMessage& msg) const;  // channelRegMux held
  [[nodiscard]] Status publishJson(const std::string& topic, const Result<std::string>& json);

  // Set at construction, read-only after.
  const uint8_t subQos;
  const uint8_t pubQos;
  const std::string globalTopicPrefix;  // nothing sets it in this system
  const int startFailRetryCount = kStartFailRetryCount;
  mqtt::connect_options connOpts;
  std::optional<Error> clientError;  // why the client could not be created, if it could not

  // Test hooks, set before Start.
  SleepFn sleepFn;
  Duration subscribeTimeout = kSubscribeTimeout;
  std::atomic<Duration> receiveChTimeout{kReceiveChTimeout};

  std::mutex subMutex;  // serializes Subscribe

  std::mutex subsMux;
  std::map<std::string, int> subs;  // guarded by subsMux: topics the broker accepted, with QoS

  mutable std::mutex channelRegMux;  // held for the whole fan-out of one publication
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;  // guarded by channelRegMux
  std::map<std::string, TeskFilter> subFilters;                   // guarded by channelRegMux

  // Publications received and not yet fanned out, in arrival order. Filled by the client's
  // callback, drained by deliveryThread.
  static constexpr size_t kMaxInbox = 10000;
  std::mutex inboxMu;
  std::condition_variable inboxReady;
  std::deque<mqtt::const_message_ptr> inbox;  // guarded by inboxMu
  bool inboxClosed = false;                   // guarded by inboxMu
  std::thread deliveryThread;
  void deliveryLoop();
  void closeInbox();

  ReplayListener replayListener;  // must outlive the client's pending replay requests
  CallbackGate callbackGate;
  // Last member: destroyed first, so no callback can reach the members above once it is gone.
  std::unique_ptr<mqtt::async_client> client;
};

// Sets up the client (MQTT 3.1.1, keep-alive 30 s, connect time-out 30 s, automatic
// reconnection at most 10 minutes apart, no persistence). Does not connect. An unusable
// server URI makes Start, Subscribe and Publish fail with the client's error.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverUri,
                                                const std::string& clientId,
                                                const std::string& username,
                                                const std::string& password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos);

}  // namespace tesk
