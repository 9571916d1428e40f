#include "tesk/mqtt_transport.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>

#include <MQTTAsync.h>
#include <spdlog/spdlog.h>

#include "tesk/json_scan.h"
#include "tesk/tcp_nodelay.h"
#include "tesk/utils/utils.h"

namespace tesk {

namespace {

using namespace std::chrono_literals;

// SUBACK return codes from 0x80 on mean the broker refused the topic.
constexpr int kSubscribeRefused = 0x80;

std::string refusedText(const std::vector<std::string>& topics) {
  std::string text = "subscription refused by the broker:";
  for (const auto& t : topics) text += " " + t;
  return text;
}


}  // namespace

bool FilterAccepts(const TeskFilter& filter, std::string_view topic, const TeskMessage& msg) {
  return RouteIncludesTopic(filter.Topic, topic) &&
         (filter.Service == "*" || filter.Service == msg.Service) &&
         (filter.Interface == "*" || filter.Interface == msg.Type);
}

std::vector<std::string> RefusedTopics(const std::vector<std::string>& topics,
                                       const std::vector<int>& returnCodes) {
  std::vector<std::string> refused;
  for (size_t i = 0; i < topics.size(); ++i) {
    // A SUBACK without a code for this topic cannot count as accepted.
    if (i >= returnCodes.size() || returnCodes[i] >= kSubscribeRefused) {
      refused.push_back(topics[i]);
    }
  }
  return refused;
}

MqttTransport::MqttTransport(std::string serverUri, std::string clientId, std::string username,
                             std::string password, bool cleanSession, uint8_t subQos,
                             uint8_t pubQos)
    : subQos(subQos),
      pubQos(pubQos),
      serverUri(serverUri),
      cleanSession(cleanSession),
      sleepFn([](Duration d) { std::this_thread::sleep_for(d); }) {
  auto opts = mqtt::connect_options_builder()
                  .mqtt_version(MQTTVERSION_3_1_1)
                  .clean_session(cleanSession)
                  .keep_alive_interval(30s)
                  .connect_timeout(30s)
                  .automatic_reconnect(1s, 600s)
                  .finalize();
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!username.empty()) {
    opts.set_user_name(username);
    if (!password.empty()) opts.set_password(password);
  }
  connOpts = std::move(opts);

  try {
    // No persistence object: the session state lives in memory only.
    client = std::make_unique<mqtt::async_client>(serverUri, clientId,
                                                  mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
  } catch (const std::exception& e) {
    clientError = Error{std::string("can't create MQTT client: ") + e.what()};
    spdlog::error("<MqttAd> {}", clientError->text);
    return;
  }
  // The MQTT library formats a trace line into its in-memory trace for every packet unless
  // told otherwise: about a tenth of its work per message. Its trace variable still works.
  if (std::getenv("MQTT_C_CLIENT_TRACE") == nullptr) MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
  client->set_connected_handler([this](const std::string& cause) {
    if (!callbackGate.Enter()) return;
    onConnect(cause);
    callbackGate.Leave();
  });
  client->set_connection_lost_handler([this](const std::string& cause) {
    if (!callbackGate.Enter()) return;
    onConnectionLost(cause);
    callbackGate.Leave();
  });
  // The MQTT library holds its client lock while it runs this callback, and publishing needs
  // that lock. A fan-out that waits for a full queue here would stop the queue's own reader
  // as soon as it publishes, so the callback fans out only what every queue takes at once
  // and hands the rest to our delivery thread. Behind a publication the thread has, the
  // next waits its turn there too, which keeps arrival order.
  client->set_message_callback([this](mqtt::const_message_ptr msg) {
    {
      std::scoped_lock lock(inboxMu);
      if (inboxClosed) return;
      if (inbox.empty() && !fanningOut &&
          deliverWithoutWaiting(msg->get_topic(), msg->get_payload_str())) {
        return;
      }
      if (inbox.size() >= kMaxInbox) {
        spdlog::error("<MqttAd> Delivery queue full, publication dropped for topic:{}",
                      msg->get_topic());
        return;
      }
      inbox.push_back(std::move(msg));
    }
    inboxReady.notify_one();
  });
  deliveryThread = std::thread([this] { deliveryLoop(); });
  link = std::make_unique<BrokerLink>(BrokerLink::Actions{
      .connect = [this] { return connectInBackground(); },
      .drain = [this] { return drainOutbox(); },
  });
}

void MqttTransport::deliveryLoop() {
  size_t backlog = 0;  // the longest the inbox has been since it was last empty
  for (;;) {
    mqtt::const_message_ptr msg;
    {
      std::unique_lock lock(inboxMu);
      inboxReady.wait(lock, [this] { return inboxClosed || !inbox.empty(); });
      if (inboxClosed) return;
      backlog = std::max(backlog, inbox.size());
      msg = std::move(inbox.front());
      inbox.pop_front();
      fanningOut = true;
    }
    onMessage(msg->get_topic(), msg->get_payload_str());
    msg.reset();
    bool drained = false;
    {
      std::scoped_lock lock(inboxMu);
      fanningOut = false;
      drained = inbox.empty();
    }
    // A long backlog (a burst, or a queue's reader busy for seconds) leaves its pages in the
    // heap when it is gone; give them back rather than keep that peak resident for good.
    if (drained) {
      if (backlog >= kTrimAfterBacklog) malloc_trim(0);
      backlog = 0;
    }
  }
}

void MqttTransport::closeInbox() {
  {
    std::scoped_lock lock(inboxMu);
    inboxClosed = true;
    inbox.clear();
  }
  inboxReady.notify_all();
  if (deliveryThread.joinable()) deliveryThread.join();
}

MqttTransport::~MqttTransport() {
  if (!client) return;
  closing = true;
  // First: a callback running now may still reach the link (onConnect) or the outbox.
  callbackGate.CloseAndWait();
  link.reset();  // ends a pending background pause or connection attempt
  try {
    if (client->is_connected()) client->disconnect()->wait_for(5s);
  } catch (const std::exception& e) {
    // Going away anyway; the broker notices the closed socket.
    spdlog::debug("<MqttAd> Disconnect failed :{}", e.what());
  }
  closeInbox();
  client.reset();
}

Status MqttTransport::Start() {
  spdlog::info("<MqttAd> Connecting to MQTT broker ");
  if (clientError) return std::unexpected(*clientError);
  Error lastError{"not connected"};
  for (int n = 1; n < startFailRetryCount; ++n) {
    try {
      client->connect(connOpts)->wait();
      return {};
    } catch (const std::exception& e) {
      lastError = Error{e.what()};
    }
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... ", n * n);
    sleepFn(startRetryPauseUnit * (n * n));
  }
  spdlog::warn("<MqttAd> Can't connect to MQTT broker, retrying in the background. Error :{}",
               lastError.text);
  link->RetryConnecting();
  return std::unexpected(lastError);
}

bool MqttTransport::connectInBackground() {
  try {
    auto tok = client->connect(connOpts);
    // The attempt is bounded by the client's connect time-out; destruction does not wait.
    while (!tok->wait_for(50ms)) {
      if (closing) return false;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::debug("<MqttAd> Connection failed , retrying in the background. Error :{}",
                  e.what());
    return false;
  }
}

bool MqttTransport::IsConnected() const { return client && client->is_connected(); }

bool MqttTransport::WaitConnectedFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // onConnect wakes the wait; the short slices cover a connection made by Start, whose own
  // callback may come a moment later. The client is never called under connectedMu.
  while (!IsConnected()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(connectedMu);
    connectedChanged.wait_until(lock, std::min(deadline, now + 50ms));
  }
  return true;
}

Status MqttTransport::Subscribe(const std::string& topic) {
  if (topic.empty()) return {};
  std::scoped_lock lock(subMutex);
  const std::string fullTopic = AddGlobalPrefixToTopic(globalTopicPrefix, topic);
  spdlog::debug("<MqttAd> Subscribing to topic:{}", fullTopic);
  if (clientError) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", clientError->text);
    return std::unexpected(*clientError);
  }
  try {
    auto tok = client->subscribe(fullTopic, subQos);
    if (!tok->wait_for(subscribeTimeout)) {
      spdlog::error("<MqttAd> Subscribe operation timed out");
      return Fail("subscribe timed out");
    }
    // A refusal of a single topic usually arrives as a failure (thrown above); check the
    // return code as well in case the client reports it as a success.
    const auto rsp = tok->get_subscribe_response();
    std::vector<int> codes(rsp.get_reason_codes().begin(), rsp.get_reason_codes().end());
    if (auto refused = RefusedTopics({fullTopic}, codes); !refused.empty()) {
      const std::string text = refusedText(refused);
      spdlog::error("<MqttAd> Can't subscribe. Error :{}", text);
      return Fail(text);
    }
  } catch (const mqtt::exception& e) {
    std::string text =
        e.get_return_code() >= kSubscribeRefused ? refusedText({fullTopic}) : std::string(e.what());
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", text);
    return Fail(std::move(text));
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", e.what());
    return Fail(e.what());
  }
  std::scoped_lock subsLock(subsMux);
  subs[fullTopic] = subQos;
  return {};
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  std::scoped_lock lock(channelRegMux);
  subChannels[name] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch, TeskFilter filter) {
  std::scoped_lock lock(channelRegMux);
  subChannels[name] = std::move(ch);
  subFilters[name] = std::move(filter);
}

void MqttTransport::Disconnect(Duration timeout) {
  if (!client) return;
  try {
    if (client->is_connected()) client->disconnect()->wait_for(timeout);
  } catch (const std::exception& e) {
    // Going away anyway; the broker notices the closed socket.
    spdlog::debug("<MqttAd> Disconnect failed :{}", e.what());
  }
}

void MqttTransport::SetSleepForTest(SleepFn sleep) { sleepFn = std::move(sleep); }

void MqttTransport::SetSubscribeTimeoutForTest(Duration timeout) { subscribeTimeout = timeout; }

void MqttTransport::SetReceiveChTimeout(Duration timeout) { receiveChTimeout = timeout; }

void MqttTransport::SetStartRetryPauseUnit(Duration unit) { startRetryPauseUnit = unit; }

void MqttTransport::SetBackgroundRetryPause(Duration pause) {
  if (link) link->SetRetryPause(pause);
}

void MqttTransport::onConnect(const std::string& /*cause*/) {
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  const auto sockets = SetNoDelayOnBrokerSocket(serverUri);
  brokerSocket = sockets.empty() ? -1 : sockets.front();
  auto topics = std::make_shared<mqtt::string_collection>();
  mqtt::iasync_client::qos_collection qos;
  {
    std::scoped_lock lock(subsMux);
    for (const auto& [topic, level] : subs) {
      topics->push_back(topic);
      qos.push_back(level);
    }
  }
  if (!topics->empty()) {
    try {
      // The outcome arrives on the client's thread, which this callback occupies: waiting for
      // it here would never end. The listener logs it instead.
      client->subscribe(topics, qos, nullptr, replayListener);
    } catch (const std::exception& e) {
      spdlog::error("Can't subscribe. Error :{}", e.what());
    }
  }
  // After the replay request, so kept publications reach the broker after it, and on the
  // link's thread: the client may hold its lock during this callback.
  subscriptionsReplayed = true;
  link->Connected();
  {
    std::scoped_lock lock(connectedMu);
  }
  connectedChanged.notify_all();
}

void MqttTransport::ReplayListener::on_success(const mqtt::token& tok) {
  try {
    const auto rsp = tok.get_subscribe_response();
    std::vector<int> codes(rsp.get_reason_codes().begin(), rsp.get_reason_codes().end());
    std::vector<std::string> topics;
    if (auto requested = tok.get_topics()) {
      for (size_t i = 0; i < requested->size(); ++i) topics.push_back((*requested)[i]);
    }
    if (auto refused = RefusedTopics(topics, codes); !refused.empty()) {
      spdlog::error("Can't subscribe. Error :{}", refusedText(refused));
    }
  } catch (const std::exception& e) {
    spdlog::error("Can't subscribe. Error :{}", e.what());
  }
}

void MqttTransport::ReplayListener::on_failure(const mqtt::token& tok) {
  spdlog::error("Can't subscribe. Error :{}",
                tok.get_return_code() >= kSubscribeRefused
                    ? std::string("subscription refused by the broker")
                    : mqtt::exception::error_str(tok.get_return_code()));
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
  brokerSocket = -1;
  subscriptionsReplayed = false;
  // With clean session the client reconnects without the unacknowledged publications, and
  // it reports some of them as discarded, not always all (one being written as the socket
  // died can go without a word). With a kept session it sends them again itself.
  if (cleanSession) onDelivery(0, Delivery::ConnectionLost);
}

std::optional<Message> MqttTransport::readPublication(const std::string& topic,
                                                      std::string_view payload) {
  spdlog::trace("<MqttAd> New msg from TOPIC: {}", topic);
  auto parsed = NewAddressFromString(topic);
  if (!parsed) {
    spdlog::error("<MqttAd> Error processing address :{}", parsed.error().text);
    return std::nullopt;
  }
  if (json_scan::EndsInsideObject(payload)) {
    spdlog::debug("<MqttAd> Cut-off payload dropped, TOPIC: {}", topic);
    return std::nullopt;
  }
  auto addr = std::make_shared<const Address>(std::move(*parsed));
  // The read status is not looked at: a payload is delivered with whatever could be read.
  auto msg = std::make_shared<const TeskMessage>(NewMessageFromBytes(payload).first);
  return Message{topic, std::move(addr), std::move(msg)};
}

void MqttTransport::onMessage(const std::string& topic, std::string_view payload) {
  try {
    auto message = readPublication(topic, payload);
    if (!message) return;
    const Duration timeout = receiveChTimeout.load();
    std::scoped_lock lock(channelRegMux);
    for (MessageCh* ch : interestedChannels(topic, *message->Payload)) {
      if (!ch->PutFor(*message, timeout)) {
        spdlog::info("<MqttAd> Channel is not read for {}", SecondsText(timeout));
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown exception");
  }
}

bool MqttTransport::deliverWithoutWaiting(const std::string& topic, std::string_view payload) {
  try {
    auto message = readPublication(topic, payload);
    if (!message) return true;  // dropped, and said so
    // Only the transport puts into these queues, one publication at a time (inboxMu and
    // fanningOut), so a queue with room keeps it until the put below.
    std::scoped_lock lock(channelRegMux);
    const std::vector<MessageCh*> takers = interestedChannels(topic, *message->Payload);
    if (!std::ranges::all_of(takers, &MessageCh::HasRoom)) return false;
    for (MessageCh* ch : takers) (void)ch->TryPut(*message);  // has room: cannot fail
    return true;
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown exception");
  }
  return true;
}

std::vector<MessageCh*> MqttTransport::interestedChannels(std::string_view topic,
                                                          const TeskMessage& msg) const {
  std::vector<MessageCh*> interested;
  for (const auto& [name, ch] : subChannels) {
    if (!ch) continue;
    auto filter = subFilters.find(name);
    if (filter == subFilters.end() || FilterAccepts(filter->second, topic, msg)) {
      interested.push_back(ch.get());
    }
  }
  return interested;
}

bool MqttTransport::CallbackGate::Enter() {
  std::scoped_lock lock(mu);
  if (closing) return false;
  ++active;
  return true;
}

void MqttTransport::CallbackGate::Leave() {
  std::scoped_lock lock(mu);
  if (--active == 0) idle.notify_all();
}

void MqttTransport::CallbackGate::CloseAndWait() {
  std::unique_lock lock(mu);
  closing = true;
  idle.wait(lock, [&] { return active == 0; });
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverUri,
                                                const std::string& clientId,
                                                const std::string& username,
                                                const std::string& password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos) {
  return std::make_shared<MqttTransport>(serverUri, clientId, username, password, cleanSession,
                                         subQos, pubQos);
}

}  // namespace tesk
