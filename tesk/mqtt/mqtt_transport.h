// MqttTransport: the service's one MQTT session with the hub's broker. It connects with a
// bounded retry loop and then keeps trying in the background, replays accepted subscriptions
// after every reconnection, publishes messages (keeping them while the broker is away) and
// fans every received publication out to named delivery queues.
// Public operations: any task. onConnect, onConnectionLost, onDelivery and the fan-out: the
// MQTT client's network thread. Publications are fanned out in arrival order, one at a time:
// on the network thread when no queue would make it wait, else on the transport's delivery
// thread ("mqtt-delivery"). Connecting in the background and sending kept publications: the
// BrokerLink's thread.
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
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tesk/codec/address.h"
#include "tesk/mqtt/broker_link.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/message_ch.h"
#include "tesk/mqtt/mqtt_client.h"
#include "tesk/mqtt/publish_buffer.h"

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

class MqttTransport {
 public:
  using Duration = std::chrono::milliseconds;
  using SleepFn = std::function<void(Duration)>;

  static constexpr int kStartFailRetryCount = 10;
  static constexpr Duration kStartRetryPauseUnit = std::chrono::seconds(1);
  static constexpr Duration kSubscribeTimeout = std::chrono::seconds(20);
  static constexpr Duration kReceiveChTimeout = std::chrono::seconds(10);
  // After start-up gave up, the pause between background connection attempts: the last
  // start-up pause.
  static constexpr Duration kBackgroundRetryPause = BrokerLink::kRetryPause;
  static constexpr size_t kPublishBufferCapacity = PublishBuffer::kDefaultCapacity;

  // Use NewMqttTransport.
  MqttTransport(std::string serverUri, std::string clientId, std::string username,
                std::string password, bool cleanSession, uint8_t subQos, uint8_t pubQos);
  // Stops background connecting at once, disconnects and waits for a running callback to
  // return. Publications still kept are lost.
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects: at most 9 attempts, pausing n² seconds after failed attempt n. Returns the
  // last connection error when none succeeded; the transport then goes on trying in the
  // background, every kBackgroundRetryPause, for as long as it lives. A stop request ends
  // the attempts and their pauses at once, without background attempts.
  [[nodiscard]] Status Start(std::stop_token stop = {});

  // True while the client holds a connection to the broker.
  bool IsConnected() const;
  // Waits until the client is connected or `timeout` passed; true when connected (at once if
  // it already is). Subscribe works as soon as this returned true.
  bool WaitConnectedFor(std::chrono::milliseconds timeout);

  // Subscribes at subQos and, once the broker accepted, records the topic for replay after
  // reconnections. The empty topic succeeds without asking the broker. Calls are serialized.
  [[nodiscard]] Status Subscribe(const std::string& topic);

  // Stores the queue under `name`, replacing any queue of that name (an earlier filter of
  // that name stays in place). Waits while a publication is being fanned out.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                 TeskFilter filter);

  // Sends `msg` at pubQos, not retained, without waiting for the broker. A publication the
  // client cannot take now (before the first connection, while disconnected) or loses with
  // its connection before the broker acknowledged it is kept and sent after the next
  // connection, in publishing order and before any later one; at most the publish buffer
  // capacity are kept, the oldest dropped first. Fails only when the message cannot be
  // written as JSON, the topic is not a valid topic name or the client refuses it for good.
  // Serializing the address sets its empty PayloadType to "j1".
  [[nodiscard]] Status Publish(Address& addr, const TeskMessage& msg);
  [[nodiscard]] Status PublishToTopic(const std::string& topic, const TeskMessage& msg);
  // Publishes `response` on the request's resp_to topic; an error when it has none.
  [[nodiscard]] Status RespondToRequest(const TeskMessage& request, const TeskMessage& response);

  // Ends the session with a DISCONNECT, waiting at most `timeout` for it (shutdown).
  void Disconnect(Duration timeout = std::chrono::seconds(1));

  // How long a publication waits for a full queue before it is dropped for that queue
  // (kReceiveChTimeout unless set); any time.
  void SetReceiveChTimeout(Duration timeout);
  // The most publications kept while the broker is away (kPublishBufferCapacity unless set,
  // at least 1); any time.
  void SetPublishBufferCapacity(size_t capacity);
  // The pause between background connection attempts after start-up gave up
  // (kBackgroundRetryPause unless set); any time. A pause already begun then ends at most
  // `pause` after the last attempt.
  void SetBackgroundRetryPause(Duration pause);
  // The growing pauses after a lost connection, and how soon after being accepted a
  // connection may end to count as a failed attempt (BrokerLink::ReconnectPauses{} unless
  // set: 1 s doubling up to a minute, 5 s); any time.
  void SetReconnectPauses(BrokerLink::ReconnectPauses pauses);
  // The unit of Start's pauses (n² units after attempt n; 1 s unless set); before Start.
  void SetStartRetryPauseUnit(Duration unit);

  // Test hooks; set them before Start.
  void SetSleepForTest(SleepFn sleep);
  void SetSubscribeTimeoutForTest(Duration timeout);

 private:
  // Counts client handlers in progress so the destructor can wait them out.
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

  void onConnect();
  void onConnectionLost(const std::string& cause);
  void onMessage(std::string_view topic, std::string_view payload);
  // Fans the publication out if every interested queue takes it without waiting; false (and
  // nothing put) otherwise. inboxMu held, no fan-out in progress.
  bool deliverWithoutWaiting(std::string_view topic, std::string_view payload);
  // The parsed publication, or nothing when it is dropped (logged).
  std::optional<Message> readPublication(std::string_view topic, std::string_view payload);
  // The registered queues whose filter accepts the publication, in name order.
  // channelRegMux held.
  std::vector<MessageCh*> interestedChannels(std::string_view topic, const TeskMessage& msg) const;
  [[nodiscard]] Status publishJson(const std::string& topic, const Result<std::string>& json);

  // What became of a publication the client took (by its message id); ConnectionLost: of
  // all in flight.
  enum class Delivery { Acknowledged, ConnectionLost };
  void onDelivery(int messageId, Delivery delivery);
  // Hands one publication to the client: true when it took it, false when it cannot now,
  // an error when it refuses it for good. outboxMu held.
  [[nodiscard]] Result<bool> sendNow(PublishBuffer::Seq seq, const Publication& publication);
  void applyDeliveries();  // outboxMu held
  // Sends the kept publications in order; true when some are left although connected.
  bool drainOutbox();  // link thread
  bool sendWaiting();  // outboxMu held
  bool connectInBackground();  // link thread

  // Set at construction, read-only after.
  const uint8_t subQos;
  const uint8_t pubQos;
  std::string brokerName;  // scheme, host and port for log lines: never a credential
  std::string clientId;
  const int startFailRetryCount = kStartFailRetryCount;
  std::optional<Error> clientError;  // why the client could not be created, if it could not

  // Test hooks, set before Start.
  SleepFn sleepFn;  // null: Start's pauses are real and end at its stop request
  Duration startRetryPauseUnit = kStartRetryPauseUnit;
  Duration subscribeTimeout = kSubscribeTimeout;
  std::atomic<Duration> receiveChTimeout{kReceiveChTimeout};

  std::mutex subMutex;  // serializes Subscribe

  // Lock order: outboxMu, the client's lock, deliveriesMu. The client's handlers take only
  // deliveriesMu, so Publish may call the client under outboxMu.
  std::mutex outboxMu;
  PublishBuffer outbox;  // guarded by outboxMu
  // The publications the client took on the current connection, by message id; guarded by
  // outboxMu.
  std::map<int, PublishBuffer::Seq> inFlightIds;
  std::mutex deliveriesMu;
  // Verdicts not yet applied to outbox, in arrival order; guarded by deliveriesMu.
  std::vector<std::pair<int, Delivery>> deliveries;

  std::mutex connectedMu;  // only pairs with connectedChanged
  std::condition_variable connectedChanged;

  mutable std::mutex channelRegMux;  // held for the whole fan-out of one publication
  std::map<std::string, std::shared_ptr<MessageCh>> subChannels;  // guarded by channelRegMux
  std::map<std::string, TeskFilter> subFilters;                   // guarded by channelRegMux

  struct Received {
    std::string topic;
    std::string payload;
  };
  // Publications received and not yet fanned out, in arrival order. Filled by the client's
  // message handler, drained by deliveryThread.
  static constexpr size_t kMaxInbox = 10000;
  // A backlog at least this long is handed back to the system once it has drained.
  static constexpr size_t kTrimAfterBacklog = 256;
  std::mutex inboxMu;
  std::condition_variable inboxReady;
  std::deque<Received> inbox;  // guarded by inboxMu
  bool inboxClosed = false;                   // guarded by inboxMu
  bool fanningOut = false;  // guarded by inboxMu: the delivery thread is fanning one out
  std::thread deliveryThread;
  void deliveryLoop();
  void closeInbox();

  // The network thread's own: when the current connection was accepted, whether the
  // short-lived connections of this outage were reported, and the reconnect pauses' idea of
  // a short connection.
  std::chrono::steady_clock::time_point connectedAt{};
  bool shortConnectionsReported = false;
  std::atomic<Duration> shortConnection{BrokerLink::ReconnectPauses{}.shortConnection};

  CallbackGate callbackGate;
  std::atomic<bool> closing{false};
  // Set once the connection handler ran (the client asked for the subscriptions again
  // before it); cleared on a loss.
  std::atomic<bool> subscriptionsReplayed{false};
  // Uses the client; stopped by the destructor before the client goes.
  std::unique_ptr<BrokerLink> link;
  // Last member: destroyed first, so no handler can reach the members above once it is gone.
  std::unique_ptr<MqttClient> client;
};

// The broker of a server URI as log lines name it: "tcp://host:port", with any user
// information of the URI left out.
std::string BrokerNameForLog(const std::string& serverUri);

// Sets up the client (MQTT 3.1.1 over plain TCP, "tcp://" or "mqtt://" URIs; keep-alive 30 s,
// connect time-out 30 s, no persistence). Does not connect. After a lost connection it
// reconnects by itself: at once, then at growing pauses (a connection the broker ends soon
// after accepting it counts as a failed attempt). An unusable server URI makes Start,
// Subscribe and Publish fail with the client's error.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverUri,
                                                const std::string& clientId,
                                                const std::string& username,
                                                const std::string& password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos);

}  // namespace tesk
