#include "tesk/discovery/responder.h"

#include <chrono>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "tesk/codec/address.h"
#include "tesk/codec/message.h"
#include "tesk/codec/value.h"

namespace tesk::discovery {

namespace {
// How often the task looks at the stop flag while no request comes. Stop closes the queue,
// which wakes it at once, so an idle service need not wake it every second.
constexpr auto kStopCheckInterval = std::chrono::hours(1);
}  // namespace

ServiceDiscoveryResponder::ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> mqt)
    : mqt(std::move(mqt)), requestsCh(NewMessageCh(/*capacity=*/0)) {}

ServiceDiscoveryResponder::~ServiceDiscoveryResponder() {
  stopping = true;
  requestsCh->Close();
  if (task.joinable()) task.join();
}

void ServiceDiscoveryResponder::RegisterResource(const Resource& r) { resource = r; }

void ServiceDiscoveryResponder::Start() {
  if (task.joinable()) return;
  // The outcome is logged by the transport; the hub repeats its requests anyway.
  (void)Subscribe();
  mqt->RegisterChannelWithFilter("discovery-responder", requestsCh,
                                 TeskFilter{discoveryRequestTopic, "*", "*"});
  task = std::thread([this] {
    tarvel::NameThisThread("discovery");
    run();
  });
}

Status ServiceDiscoveryResponder::Subscribe() { return mqt->Subscribe(discoveryRequestTopic); }

void ServiceDiscoveryResponder::run() {
  while (!stopping) {
    // The request's content plays no part in the answer.
    if (!requestsCh->TakeFor(kStopCheckInterval)) continue;
    spdlog::debug("New responder request");
    try {
      respond();
    } catch (const std::exception& e) {
      spdlog::error("Discovery report not sent. Error :{}", e.what());
    }
  }
}

void ServiceDiscoveryResponder::respond() {
  TeskMessage report = NewMessage("evt.discovery.report", "system", "object", ObjectOf(resource));
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "discovery";
  // A report that cannot be sent is not retried; the hub asks again.
  (void)mqt->Publish(addr, report);
}

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(
    std::shared_ptr<MqttTransport> mqt) {
  return std::make_unique<ServiceDiscoveryResponder>(std::move(mqt));
}

}  // namespace tesk::discovery
