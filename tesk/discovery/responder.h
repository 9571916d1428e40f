// ServiceDiscoveryResponder answers every discovery request of the hub with a report that
// describes this service. Its own task ("discovery") takes requests; other methods: the
// start-up task. No lock: the resource is set before the task starts and only read after.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tesk/discovery/resource.h"
#include "tesk/mqtt/message_ch.h"
#include "tesk/mqtt/mqtt_transport.h"

namespace tesk::discovery {

class ServiceDiscoveryResponder {
 public:
  explicit ServiceDiscoveryResponder(std::shared_ptr<MqttTransport> mqt);
  // Stops and joins the task. The transport keeps the (then closed) request queue
  // registered; publications for it are dropped at once.
  ~ServiceDiscoveryResponder();
  ServiceDiscoveryResponder(const ServiceDiscoveryResponder&) = delete;
  ServiceDiscoveryResponder& operator=(const ServiceDiscoveryResponder&) = delete;

  // Stores a copy; every report describes it. Before Start.
  void RegisterResource(const Resource& resource);

  // Subscribes to the request topic, registers the request queue with the transport and
  // starts the task. A failed subscription is not looked at. Later calls do nothing.
  void Start();
  // Subscribes to the request topic again: for a broker that only answered after Start.
  [[nodiscard]] Status Subscribe();

 private:
  void run();
  void respond();

  // Set at construction, read-only after.
  const std::shared_ptr<MqttTransport> mqt;
  const std::string discoveryRequestTopic = "pt:j1/mt:cmd/rt:discovery";
  const std::string responderTopic = "pt:j1/mt:evt/rt:discovery";  // where reports appear
  const std::shared_ptr<MessageCh> requestsCh;                     // hand-over

  Resource resource;  // set before Start, read-only after

  std::atomic<bool> stopping{false};
  std::thread task;  // started once by Start
};

std::unique_ptr<ServiceDiscoveryResponder> NewServiceDiscoveryResponder(
    std::shared_ptr<MqttTransport> mqt);

}  // namespace tesk::discovery
