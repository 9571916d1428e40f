// MqttTransport: the service's one MQTT session with the hub's broker. It connects with a
// bounded retry loop and then keeps trying in the background, replays accepted subscriptions
// after every reconnection, publishes messages (keeping them while the broker is away) and
// fans every received publication out to named delivery queues.
// Public operations: any task. The session, the reconnections, the kept publications and the
// fan-out are its MqttLoop's, on the one thread "mqtt"; an operation hands its work to that
// thread, and waits only where it says so (Start, WaitConnectedFor, Subscribe, Disconnect).
// The transport itself holds no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "tesk/codec/address.h"
#include "tesk/codec/message.h"
#include "tesk/mqtt/broker_link.h"
#include "tesk/mqtt/fan_out.h"
#include "tesk/mqtt/message_ch.h"
#include "tesk/mqtt/mqtt_client.h"
#include "tesk/mqtt/mqtt_loop.h"
#include "tesk/mqtt/publish_buffer.h"

namespace tesk {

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
  // Stops background connecting at once, disconnects (MqttLoop::kCloseTimeout at most) and
  // ends the mqtt thread. Publications still kept are lost.
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects: at most 9 attempts, pausing n² seconds after failed attempt n. Returns the
  // last connection error when none succeeded; the transport then goes on trying in the
  // background, every kBackgroundRetryPause, for as long as it lives. A stop request ends
  // the attempts and their pauses at once, without background attempts. Waits on the
  // caller's thread while the mqtt thread makes each attempt.
  [[nodiscard]] Status Start(std::stop_token stop = {});

  // True while the client holds a connection to the broker.
  bool IsConnected() const;
  // Waits until the client is connected or `timeout` passed; true when connected (at once if
  // it already is). Subscribe works as soon as this returned true.
  bool WaitConnectedFor(std::chrono::milliseconds timeout);

  // Subscribes at subQos, waiting for the broker's answer, and once the broker accepted,
  // records the topic for replay after reconnections. The empty topic succeeds without
  // asking the broker.
  [[nodiscard]] Status Subscribe(const std::string& topic);

  // Stores the queue under `name`, replacing any queue of that name (an earlier filter of
  // that name stays in place), for every publication read from now on. Publications wait for
  // a full queue on the mqtt thread without holding up the others' work; the queue's reader
  // wakes that thread when it takes.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                 TeskFilter filter);

  // Sends `msg` at pubQos, not retained, without waiting for the broker or the mqtt thread,
  // which sends it in publishing order. A publication that cannot go now (before the first
  // connection, while disconnected) or is lost with its connection before the broker
  // acknowledged it is kept and sent after the next connection, in publishing order and
  // before any later one; at most the publish buffer
  // capacity are kept, the oldest dropped first. Fails only when the message cannot be
  // written as JSON, or the topic or the payload is one the broker must not be sent (a
  // wildcard or invalid UTF-8 in the topic, a payload beyond MQTT's size limit).
  // Serializing the address sets its empty PayloadType to "j1".
  [[nodiscard]] Status Publish(Address& addr, const TeskMessage& msg);
  [[nodiscard]] Status PublishToTopic(const std::string& topic, const TeskMessage& msg);
  // Publishes `response` on the request's resp_to topic; an error when it has none.
  [[nodiscard]] Status RespondToRequest(const TeskMessage& request, const TeskMessage& response);

  // Ends the session with a DISCONNECT, waiting at most `timeout` for it, and stops
  // reconnecting (shutdown).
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

  // How Start waits out its pauses between attempts (a plain sleep unless set; the service
  // waits for a stop signal there, tests skip the wait); before Start.
  void SetStartPause(SleepFn sleep);

  // Test hook; set it before Start.
  void SetSubscribeTimeoutForTest(Duration timeout);

 private:
  [[nodiscard]] Status publishJson(const std::string& topic, const Result<std::string>& json);

  // Set at construction, read-only after.
  const uint8_t subQos;
  const uint8_t pubQos;
  const std::string brokerName;  // scheme, host and port for log lines: never a credential
  const int startFailRetryCount = kStartFailRetryCount;
  std::optional<Error> clientError;  // why the client could not be created, if it could not

  // Set before Start, read by Start's caller.
  SleepFn sleepFn;  // null: Start's pauses are real and end at its stop request
  Duration startRetryPauseUnit = kStartRetryPauseUnit;
  Duration subscribeTimeout = kSubscribeTimeout;

  std::unique_ptr<MqttLoop> loop;  // null when the client could not be created
};

// The broker of a server URI as log lines name it: "tcp://host:port", with any user
// information of the URI left out.
std::string BrokerNameForLog(const std::string& serverUri);

// Sets up the client (MQTT 3.1.1 over plain TCP, "tcp://" or "mqtt://" URIs; keep-alive 30 s,
// connect time-out 30 s, no persistence) and starts its mqtt thread. Does not connect. After
// a lost connection it reconnects by itself: at once, then at growing pauses (a connection
// the broker ends soon after accepting it counts as a failed attempt). An unusable server URI
// makes Start, Subscribe and Publish fail with the client's error (and starts no thread).
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverUri,
                                                const std::string& clientId,
                                                const std::string& username,
                                                const std::string& password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos);

}  // namespace tesk
