// MqttLoop: the transport's one thread ("mqtt"), which owns the broker session. It runs the
// network loop itself (poll() on the session's socket and on a Wakeup), connects and
// reconnects when the BrokerLink says, asks for the subscriptions again after every
// connection, sends the publications kept meanwhile, and hands every received publication to
// the registered queues (FanOut). It never waits for another thread: a full queue keeps a
// publication here until its reader wakes the thread.
// Public operations: any thread. They hand their work to the thread through one queue under
// the loop's one lock, which serves the calling threads and the mqtt thread only; the answers
// they wait for come back under that lock. Everything else is the mqtt thread's own, and
// nothing calls the session or a queue with the lock held.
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
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "tesk/mqtt/broker_link.h"
#include "tesk/mqtt/fan_out.h"
#include "tesk/mqtt/message_ch.h"
#include "tesk/mqtt/mqtt_client.h"
#include "tesk/mqtt/publish_buffer.h"
#include "tesk/mqtt/wakeup.h"

namespace tesk {

class MqttLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  // Subscribe's error when the broker did not answer in time.
  static constexpr const char* kSubscribeTimedOut = "subscribe timed out";
  // How long destruction waits at most for the DISCONNECT to be written.
  static constexpr Duration kCloseTimeout = std::chrono::seconds(5);

  struct Identity {
    std::string brokerName;  // for log lines: never a credential
    std::string clientId;
    int pubQos = 1;
  };

  // Starts the thread; nothing connects yet.
  MqttLoop(MqttClient::Options options, Identity identity, Duration receiveChTimeout);
  // Abandons a running attempt, stops reconnecting, sends DISCONNECT (kCloseTimeout at most)
  // and ends the thread. Kept publications and queued deliveries are dropped.
  ~MqttLoop();
  MqttLoop(const MqttLoop&) = delete;
  MqttLoop& operator=(const MqttLoop&) = delete;

  // One connection attempt on every address of the host, and its outcome; at once while
  // connected. A stop request abandons it at once.
  [[nodiscard]] Status Connect(std::stop_token stop);
  // Waits `pause`, or less when a stop is requested.
  void Pause(Duration pause, std::stop_token stop);
  // Start-up gave up: connect in the background, now and then at the retry pause.
  void RetryInBackground();
  bool IsConnected() const;
  // True once connected, false when `timeout` passed first.
  bool WaitConnectedFor(Duration timeout);

  // Subscribes and waits at most `timeout` for the broker's answer; an error when there is
  // no connection, no answer in time (kSubscribeTimedOut) or a refusal ("subscription refused
  // by the broker: <topic>"). A topic the broker accepted in time is asked for again after
  // every reconnection.
  [[nodiscard]] Status Subscribe(const std::string& topic, int qos, Duration timeout);
  // Sends the publication, in the order of the calls, or keeps it until the next connection
  // (see PublishBuffer). Never waits for the thread.
  void Publish(Publication publication);
  // Ends the session with a DISCONNECT and stops reconnecting; waits at most `timeout`.
  void Disconnect(Duration timeout);

  // Publications read from now on go to `ch` under `name` too, replacing any queue of that
  // name; `filter`, if any, replaces that name's filter.
  void Register(const std::string& name, std::shared_ptr<MessageCh> ch,
                std::optional<TeskFilter> filter);

  // Settings, applied in call order with the other work; any time.
  void SetReceiveChTimeout(Duration timeout);
  void SetPublishBufferCapacity(size_t capacity);
  void SetBackgroundRetryPause(Duration pause);
  void SetReconnectPauses(BrokerLink::ReconnectPauses pauses);

 private:
  // What a caller waits for; guarded by mu.
  struct Answer {
    std::optional<Status> result;
    bool abandoned = false;  // the caller stopped waiting
  };
  struct PublishWork {
    Publication publication;
  };
  struct SubscribeWork {
    std::string topic;
    int qos;
    std::shared_ptr<Answer> answer;
  };
  struct ConnectWork {
    std::shared_ptr<Answer> answer;
  };
  struct AbandonWork {};
  struct RetryWork {};
  struct DisconnectWork {
    Duration timeout;
    std::shared_ptr<Answer> answer;
  };
  struct SettingWork {
    std::function<void()> apply;  // on the mqtt thread
  };
  using Work = std::variant<PublishWork, SubscribeWork, ConnectWork, AbandonWork, RetryWork,
                            DisconnectWork, SettingWork>;
  struct PendingSubscribe {
    std::string topic;
    int qos;
    std::shared_ptr<Answer> answer;
  };

  void post(Work work);
  // Sets `answer` unless it has one; false when its caller had stopped waiting.
  bool settle(const std::shared_ptr<Answer>& answer, Status result);

  // The mqtt thread.
  void run();
  void handle(Work& work);
  void handle(PublishWork& work);
  void handle(SubscribeWork& work);
  void handle(ConnectWork& work);
  void handle(DisconnectWork& work);
  // Leaves the loop soon: no more attempts or deliveries, DISCONNECT on its way.
  void beginClosing();
  // Sleeps in poll(): what it found on the socket, and whether the Wakeup was signalled.
  void pollOnce(short& revents, bool& woken);
  // Tells waiting callers the connection's state when it changed.
  void show();
  // What waits for a session that is gone: Disconnect calls, subscriptions asked for.
  void settleEndedSession(const std::string& cause);
  std::shared_ptr<const ChannelRegistry> currentRegistry();

  // The session's handlers, on the mqtt thread.
  void onConnected();
  void onAttemptEnded(const Status& outcome);
  void onLost(const std::string& cause);
  void onSubscribed(int messageId, int returnCode);
  void onPublished(int messageId);

  // Publishing, on the mqtt thread. Hands one publication to the session: true when it took
  // it, false when it cannot now, an error when it refuses it for good.
  [[nodiscard]] Result<bool> sendNow(PublishBuffer::Seq seq, const Publication& publication);
  void sendWaiting();  // the kept publications, oldest first, while the session takes them

  const Identity identity;
  const std::shared_ptr<Wakeup> wake = std::make_shared<Wakeup>();

  // The mqtt thread's own.
  MqttClient client;
  BrokerLink link;
  PublishBuffer outbox;
  std::map<int, PublishBuffer::Seq> inFlightIds;  // taken on the current connection
  FanOut fanOut;
  std::vector<std::shared_ptr<Answer>> attemptAnswers;  // Connect calls the attempt answers
  bool backgroundAttempt = false;  // the running attempt is one the link asked for
  std::map<int, PendingSubscribe> pendingSubscribes;  // by message id
  std::vector<std::shared_ptr<Answer>> disconnectAnswers;
  bool drainWanted = false;  // a connection was accepted: send the kept publications
  bool closing = false;
  bool shownConnected = false;
  // When the current connection was accepted, and whether the short-lived connections of
  // this outage were reported.
  Clock::time_point connectedAt{};
  bool shortConnectionsReported = false;
  std::shared_ptr<const ChannelRegistry> registrySeen;
  uint64_t registrySeenVersion = 0;

  // The hand-over. Lock order: mu, then nothing (no call into the session or a queue).
  mutable std::mutex mu;
  std::condition_variable_any changed;              // answers, connection state, stopping
  std::deque<Work> work;                            // guarded by mu
  bool stopping = false;                            // guarded by mu
  bool connected = false;                           // guarded by mu: as last shown
  std::shared_ptr<const ChannelRegistry> registry;  // guarded by mu
  std::atomic<uint64_t> registryVersion{0};         // written under mu

  std::thread thread;  // last: starts once the fields above exist
};

}  // namespace tesk
