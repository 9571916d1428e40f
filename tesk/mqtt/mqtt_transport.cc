#include "tesk/mqtt/mqtt_transport.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "common/decimal.h"
#include "tesk/mqtt/broker_endpoint.h"

namespace tesk {

namespace {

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

MqttTransport::MqttTransport(std::string serverUri, std::string clientId, std::string username,
                             std::string password, bool cleanSession, uint8_t subQos,
                             uint8_t pubQos)
    : subQos(subQos), pubQos(pubQos), brokerName(BrokerNameForLog(serverUri)) {
  auto options = clientOptions(serverUri);
  if (!options) {
    clientError = Error{"can't create MQTT client: unsupported server URI \"" + serverUri +
                        "\" (tcp://host:port or mqtt://host:port)"};
    spdlog::error("<MqttAd> {}", clientError->text);
    return;
  }
  options->clientId = clientId;
  options->username = std::move(username);
  options->password = std::move(password);
  options->cleanSession = cleanSession;
  MqttLoop::Identity identity{
      .brokerName = brokerName, .clientId = std::move(clientId), .pubQos = pubQos};
  loop = std::make_unique<MqttLoop>(std::move(*options), std::move(identity), kReceiveChTimeout);
}

MqttTransport::~MqttTransport() = default;

Status MqttTransport::Start(std::stop_token stop) {
  spdlog::info("<MqttAd> Connecting to MQTT broker {}", brokerName);
  if (clientError) return std::unexpected(*clientError);
  Error lastError{"not connected"};
  for (int n = 1; n < startFailRetryCount; ++n) {
    auto connected = loop->Connect(stop);
    if (connected) return {};
    if (stop.stop_requested()) return std::unexpected(lastError);
    lastError = connected.error();
    spdlog::info("<MqttAd> Connection failed , retrying after {} sec.... {}: {}", n * n,
                 brokerName, lastError.text);
    const Duration pause = startRetryPauseUnit * (n * n);
    if (sleepFn) {
      sleepFn(pause);
    } else {
      loop->Pause(pause, stop);
    }
    if (stop.stop_requested()) return std::unexpected(lastError);
  }
  spdlog::warn("<MqttAd> Can't connect to MQTT broker {}, retrying in the background. Error :{}",
               brokerName, lastError.text);
  loop->RetryInBackground();
  return std::unexpected(lastError);
}

bool MqttTransport::IsConnected() const { return loop && loop->IsConnected(); }

bool MqttTransport::WaitConnectedFor(std::chrono::milliseconds timeout) {
  return loop && loop->WaitConnectedFor(timeout);
}

Status MqttTransport::Subscribe(const std::string& topic) {
  if (topic.empty()) return {};
  spdlog::debug("<MqttAd> Subscribing to topic:{}", topic);
  if (clientError) {
    spdlog::error("<MqttAd> Can't subscribe. Error :{}", clientError->text);
    return std::unexpected(*clientError);
  }
  auto subscribed = loop->Subscribe(topic, subQos, subscribeTimeout);
  if (!subscribed) {
    if (subscribed.error().text == MqttLoop::kSubscribeTimedOut) {
      spdlog::error("<MqttAd> Subscribe operation timed out");
    } else {
      spdlog::error("<MqttAd> Can't subscribe. Error :{}", subscribed.error().text);
    }
  }
  return subscribed;
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  if (loop) loop->Register(name, std::move(ch), std::nullopt);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch, TeskFilter filter) {
  if (loop) loop->Register(name, std::move(ch), std::move(filter));
}

void MqttTransport::Disconnect(Duration timeout) {
  if (loop) loop->Disconnect(timeout);
}

void MqttTransport::SetStartPause(SleepFn sleep) { sleepFn = std::move(sleep); }

void MqttTransport::SetSubscribeTimeoutForTest(Duration timeout) { subscribeTimeout = timeout; }

void MqttTransport::SetReceiveChTimeout(Duration timeout) {
  if (loop) loop->SetReceiveChTimeout(timeout);
}

void MqttTransport::SetStartRetryPauseUnit(Duration unit) { startRetryPauseUnit = unit; }

void MqttTransport::SetBackgroundRetryPause(Duration pause) {
  if (loop) loop->SetBackgroundRetryPause(pause);
}

void MqttTransport::SetReconnectPauses(BrokerLink::ReconnectPauses pauses) {
  if (loop) loop->SetReconnectPauses(pauses);
}

void MqttTransport::SetPublishBufferCapacity(size_t capacity) {
  if (loop) loop->SetPublishBufferCapacity(capacity);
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
