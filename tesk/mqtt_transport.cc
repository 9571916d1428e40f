#include "tesk/mqtt_transport.h"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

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

// Publishing on an empty topic or one with wildcards makes the broker drop the whole session.
bool isValidTopicName(std::string_view topic) {
  return !topic.empty() && topic.find_first_of("+#") == std::string_view::npos &&
         topic.find('\0') == std::string_view::npos;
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
    : subQos(subQos), pubQos(pubQos), sleepFn([](Duration d) { std::this_thread::sleep_for(d); }) {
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
  // as soon as it publishes, so the callback only hands the publication to our delivery
  // thread, which keeps arrival order.
  client->set_message_callback([this](mqtt::const_message_ptr msg) {
    {
      std::scoped_lock lock(inboxMu);
      if (inboxClosed) return;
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
}

void MqttTransport::deliveryLoop() {
  for (;;) {
    mqtt::const_message_ptr msg;
    {
      std::unique_lock lock(inboxMu);
      inboxReady.wait(lock, [this] { return inboxClosed || !inbox.empty(); });
      if (inboxClosed) return;
      msg = std::move(inbox.front());
      inbox.pop_front();
    }
    onMessage(msg->get_topic(), msg->get_payload_str());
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
  try {
    if (client->is_connected()) client->disconnect()->wait_for(5s);
  } catch (const std::exception& e) {
    // Going away anyway; the broker notices the closed socket.
    spdlog::debug("<MqttAd> Disconnect failed :{}", e.what());
  }
  callbackGate.CloseAndWait();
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
    sleepFn(kStartRetryPauseUnit * (n * n));
  }
  return std::unexpected(lastError);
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

Status MqttTransport::Publish(Address& addr, const TeskMessage& msg) {
  auto json = msg.SerializeToJson();
  std::string topic = addr.Serialize();
  if (!globalTopicPrefix.empty()) topic = AddGlobalPrefixToTopic(globalTopicPrefix, topic);
  return publishJson(topic, json);
}

Status MqttTransport::PublishToTopic(const std::string& topic, const TeskMessage& msg) {
  auto json = msg.SerializeToJson();
  if (globalTopicPrefix.empty()) return publishJson(topic, json);
  return publishJson(AddGlobalPrefixToTopic(globalTopicPrefix, topic), json);
}

Status MqttTransport::RespondToRequest(const TeskMessage& request, const TeskMessage& response) {
  if (request.ResponseToTopic.empty()) return Fail("request has no resp_to topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

Status MqttTransport::publishJson(const std::string& topic, const Result<std::string>& json) {
  if (!json) return std::unexpected(json.error());
  if (!isValidTopicName(topic)) return Fail("invalid topic for publishing: \"" + topic + "\"");
  spdlog::trace("<MqttAd> Publishing msg to topic:{}", topic);
  if (clientError) return std::unexpected(*clientError);
  try {
    client->publish(topic, json->data(), json->size(), pubQos, /*retained=*/false);
  } catch (const std::exception& e) {
    // Not reported to the caller: publishing never waits on the broker, and a message that
    // cannot be sent now (e.g. during a reconnection) is not kept.
    spdlog::debug("<MqttAd> Publish to topic:{} not sent. Error :{}", topic, e.what());
  }
  return {};
}

void MqttTransport::SetSleepForTest(SleepFn sleep) { sleepFn = std::move(sleep); }

void MqttTransport::SetSubscribeTimeoutForTest(Duration timeout) { subscribeTimeout = timeout; }

void MqttTransport::SetReceiveChTimeout(Duration timeout) { receiveChTimeout = timeout; }

void MqttTransport::onConnect(const std::string& /*cause*/) {
  spdlog::info("<MqttAd> Connection established with MQTT broker .");
  SetNoDelayOnTcpSockets();
  auto topics = std::make_shared<mqtt::string_collection>();
  mqtt::iasync_client::qos_collection qos;
  {
    std::scoped_lock lock(subsMux);
    for (const auto& [topic, level] : subs) {
      topics->push_back(topic);
      qos.push_back(level);
    }
  }
  if (topics->empty()) return;
  try {
    // The outcome arrives on the client's thread, which this callback occupies: waiting for
    // it here would never end. The listener logs it instead.
    client->subscribe(topics, qos, nullptr, replayListener);
  } catch (const std::exception& e) {
    spdlog::error("Can't subscribe. Error :{}", e.what());
  }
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
}

void MqttTransport::onMessage(const std::string& topic, std::string_view payload) {
  try {
    spdlog::trace("<MqttAd> New msg from TOPIC: {}", topic);
    auto parsed = NewAddressFromString(topic);
    if (!parsed) {
      spdlog::error("<MqttAd> Error processing address :{}", parsed.error().text);
      return;
    }
    if (json_scan::EndsInsideObject(payload)) {
      spdlog::debug("<MqttAd> Cut-off payload dropped, TOPIC: {}", topic);
      return;
    }
    auto addr = std::make_shared<const Address>(std::move(*parsed));
    // The read status is not looked at: a payload is delivered with whatever could be read.
    auto msg = std::make_shared<const TeskMessage>(NewMessageFromBytes(payload).first);

    const Duration timeout = receiveChTimeout.load();
    std::scoped_lock lock(channelRegMux);
    for (const auto& [name, ch] : subChannels) {
      if (!ch || !isChannelInterested(name, topic, *addr, *msg)) continue;
      if (!ch->PutFor(Message{topic, addr, msg}, timeout)) {
        spdlog::info("<MqttAd> Channel is not read for {}", SecondsText(timeout));
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :{}", e.what());
  } catch (...) {
    spdlog::error("<MqttAd> onMessage CRASHED with error :unknown exception");
  }
}

bool MqttTransport::isChannelInterested(const std::string& name, std::string_view topic,
                                        const Address& /*addr*/, const TeskMessage& msg) const {
  auto it = subFilters.find(name);
  return it == subFilters.end() || FilterAccepts(it->second, topic, msg);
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
