#include "tesk/mqtt/mqtt_transport.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <malloc.h>

#include <spdlog/spdlog.h>

#include "common/decimal.h"
#include "common/thread_name.h"
#include "tesk/mqtt/broker_endpoint.h"
#include "tesk/codec/json_scan.h"
#include "tesk/mqtt/utils.h"

namespace tesk {

namespace {

using namespace std::chrono_literals;

// The client's settings for a server URI; nothing when the client cannot speak to it.
std::optional<MqttClient::Options> clientOptions(const std::string& serverUri) {
  const auto endpoint = BrokerEndpointFromUri(serverUri);
  if (!endpoint || (endpoint->scheme != "tcp" && endpoint->scheme != "mqtt")) return std::nullopt;
  const auto port = tarvel::ParseDecimal<int>(endpoint->port, tarvel::DecimalSign::kNone);
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  MqttClient::Options options;
  options.host = endpoint->host;
  options.port = *port;
  return options;
}

// How a connection's end reads in the one warning of an outage.
std::string lifetimeText(std::chrono::steady_clock::duration lived) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lived).count();
  return ms < 10000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

}  // namespace

std::string BrokerNameForLog(const std::string& serverUri) {
  // "user:password@" would otherwise reach the log.
  std::string uri = serverUri;
  const size_t authority = uri.find("://") == std::string::npos ? 0 : uri.find("://") + 3;
  const size_t at = uri.find('@', authority);
  if (at != std::string::npos && uri.find('/', authority) > at) {
    uri.erase(authority, at + 1 - authority);
  }
  const auto endpoint = BrokerEndpointFromUri(uri);
  if (!endpoint) return "\"" + uri + "\"";
  const bool v6 = endpoint->host.find(':') != std::string::npos;
  return endpoint->scheme + "://" + (v6 ? "[" + endpoint->host + "]" : endpoint->host) + ":" +
         endpoint->port;
}

bool FilterAccepts(const TeskFilter& filter, std::string_view topic, const TeskMessage& msg) {
  return RouteIncludesTopic(filter.Topic, topic) &&
         (filter.Service == "*" || filter.Service == msg.Service) &&
         (filter.Interface == "*" || filter.Interface == msg.Type);
}

MqttTransport::MqttTransport(std::string serverUri, std::string clientId, std::string username,
                             std::string password, bool cleanSession, uint8_t subQos,
                             uint8_t pubQos)
    : subQos(subQos),
      pubQos(pubQos),
      brokerName(BrokerNameForLog(serverUri)),
      clientId(clientId),
      sleepFn(nullptr) {
  auto options = clientOptions(serverUri);
  if (!options) {
    clientError = Error{"can't create MQTT client: unsupported server URI \"" + serverUri +
                        "\" (tcp://host:port or mqtt://host:port)"};
    spdlog::error("<MqttAd> {}", clientError->text);
    return;
  }
  options->clientId = std::move(clientId);
  options->username = std::move(username);
  options->password = std::move(password);
  options->cleanSession = cleanSession;

  // The client holds its lock while it runs the message handler, and publishing needs that
  // lock. A fan-out that waits for a full queue here would stop the queue's own reader as
  // soon as it publishes, so the handler fans out only what every queue takes at once and
  // hands the rest to our delivery thread. Behind a publication the thread has, the next
  // waits its turn there too, which keeps arrival order.
  auto onReceived = [this](std::string_view topic, std::string_view payload) {
    {
      std::scoped_lock lock(inboxMu);
      if (inboxClosed) return;
      if (inbox.empty() && !fanningOut && deliverWithoutWaiting(topic, payload)) {
        return;
      }
      if (inbox.size() >= kMaxInbox) {
        spdlog::error("<MqttAd> Delivery queue full, publication dropped for topic:{}", topic);
        return;
      }
      inbox.push_back(Received{std::string(topic), std::string(payload)});
    }
    inboxReady.notify_one();
  };
  client = std::make_unique<MqttClient>(
      std::move(*options),
      MqttClient::Handlers{
          .connected =
              [this] {
                if (!callbackGate.Enter()) return;
                onConnect();
                callbackGate.Leave();
              },
          .lost =
              [this](const std::string& cause) {
                if (!callbackGate.Enter()) return;
                onConnectionLost(cause);
                callbackGate.Leave();
              },
          .message = std::move(onReceived),
          .published =
              [this](int messageId) {
                if (!callbackGate.Enter()) return;
                onDelivery(messageId, Delivery::Acknowledged);
                callbackGate.Leave();
              },
      });
  deliveryThread = std::thread([this] {
    tarvel::NameThisThread("mqtt-delivery");
    deliveryLoop();
  });
  link = std::make_unique<BrokerLink>(BrokerLink::Actions{
      .connect = [this] { return connectInBackground(); },
      .drain = [this] { return drainOutbox(); },
      .paused =
          [](BrokerLink::Duration pause) {
            spdlog::debug("<MqttAd> Next connection attempt in {}", SecondsText(pause));
          },
  });
}

void MqttTransport::deliveryLoop() {
  size_t backlog = 0;  // the longest the inbox has been since it was last empty
  for (;;) {
    Received msg;
    {
      std::unique_lock lock(inboxMu);
      inboxReady.wait(lock, [this] { return inboxClosed || !inbox.empty(); });
      if (inboxClosed) return;
      backlog = std::max(backlog, inbox.size());
      msg = std::move(inbox.front());
      inbox.pop_front();
      fanningOut = true;
    }
    onMessage(msg.topic, msg.payload);
    msg = {};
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
  // First: a handler running now may still reach the link (onConnect) or the outbox.
  callbackGate.CloseAndWait();
  client->StopConnecting();  // ends a connection attempt waiting for the broker
  link.reset();              // ends a pending background pause
  client->Disconnect(std::chrono::seconds(5));
  closeInbox();
  client.reset();
}

Status MqttTransport::Start(std::stop_token stop) {
  spdlog::info("<MqttAd> Connecting to MQTT broker {}", brokerName);
  if (clientError) return std::unexpected(*clientError);
  Error lastError{"not connected"};
  for (int n = 1; n < startFailRetryCount; ++n) {
    auto connected = client->Connect();
    if (connected) return {};
    lastError = connected.error();
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... {}: {}", n * n,
                 brokerName, lastError.text);
    const Duration pause = startRetryPauseUnit * (n * n);
    if (sleepFn) {
      sleepFn(pause);
    } else {
      std::mutex pauseMu;
      std::condition_variable_any woken;
      std::unique_lock lock(pauseMu);
      (void)woken.wait_for(lock, stop, pause, [] { return false; });
    }
    if (stop.stop_requested()) return std::unexpected(lastError);
  }
  spdlog::warn("<MqttAd> Can't connect to MQTT broker {}, retrying in the background. Error :{}",
               brokerName, lastError.text);
  link->RetryConnecting();
  return std::unexpected(lastError);
}

bool MqttTransport::connectInBackground() {
  // The attempt is bounded by the client's connect time-out; destruction stops it.
  auto connected = client->Connect();
  if (!connected) {
    spdlog::debug("<MqttAd> Connection failed , retrying in the background. Error :{}: {}",
                  brokerName, connected.error().text);
  }
  return connected.has_value();
}

bool MqttTransport::IsConnected() const { return client && client->IsConnected(); }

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
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  if (clientError) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", clientError->text);
    return std::unexpected(*clientError);
  }
  auto subscribed = client->Subscribe(topic, subQos, subscribeTimeout);
  if (!subscribed) {
    if (subscribed.error().text == MqttClient::kSubscribeTimedOut) {
      spdlog::error("<MqttAd> Subscribe operation timed out");
    } else {
      spdlog::error("<MqttAd> Can't subscribe. Error :{}", subscribed.error().text);
    }
  }
  return subscribed;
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
  if (client) client->Disconnect(timeout);
}

void MqttTransport::SetSleepForTest(SleepFn sleep) { sleepFn = std::move(sleep); }

void MqttTransport::SetSubscribeTimeoutForTest(Duration timeout) { subscribeTimeout = timeout; }

void MqttTransport::SetReceiveChTimeout(Duration timeout) { receiveChTimeout = timeout; }

void MqttTransport::SetStartRetryPauseUnit(Duration unit) { startRetryPauseUnit = unit; }

void MqttTransport::SetBackgroundRetryPause(Duration pause) {
  if (link) link->SetRetryPause(pause);
}

void MqttTransport::SetReconnectPauses(BrokerLink::ReconnectPauses pauses) {
  shortConnection = pauses.shortConnection;
  if (link) link->SetReconnectPauses(pauses);
}

void MqttTransport::onConnect() {
  connectedAt = std::chrono::steady_clock::now();
  spdlog::info("<MqttAd> Connection established with MQTT broker . {}", brokerName);
  // The client asked for the subscriptions again before this; kept publications follow
  // them, sent on the link's thread (publishing needs the lock the client holds now).
  subscriptionsReplayed = true;
  link->Connected();
  {
    std::scoped_lock lock(connectedMu);
  }
  connectedChanged.notify_all();
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
  subscriptionsReplayed = false;
  // The next connection is a fresh session: what the broker had not acknowledged is sent
  // again from the publish buffer.
  onDelivery(0, Delivery::ConnectionLost);
  const auto lived = std::chrono::steady_clock::now() - connectedAt;
  const Duration pause =
      link->Reconnect(std::chrono::duration_cast<Duration>(lived));
  if (lived >= shortConnection.load()) {
    // A connection that lasted: an outage of its own, named once.
    shortConnectionsReported = false;
    spdlog::warn("<MqttAd> Lost the connection to MQTT broker {} ({}); reconnecting", brokerName,
                 cause);
  } else if (!shortConnectionsReported) {
    // The broker closed it right after accepting it. With MQTT 3.1.1 that is what a broker
    // does when another client connects with the same client id, and that client then loses
    // its connection the same way.
    shortConnectionsReported = true;
    spdlog::warn(
        "<MqttAd> MQTT broker {} closed the connection {} after accepting it ({}); another client "
        "with the client id \"{}\" may have taken it over (scripts/run beside the installed "
        "service, or two services sharing a broker); reconnecting in {} s, then at growing "
        "pauses while that goes on",
        brokerName, lifetimeText(lived), cause, clientId, SecondsText(pause));
  }
}

std::optional<Message> MqttTransport::readPublication(std::string_view topic,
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
  return Message{std::string(topic), std::move(addr), std::move(msg)};
}

void MqttTransport::onMessage(std::string_view topic, std::string_view payload) {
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

bool MqttTransport::deliverWithoutWaiting(std::string_view topic, std::string_view payload) {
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
