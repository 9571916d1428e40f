// A plain MQTT 3.1.1 client for integration tests: it plays the hub, publishing requests and
// collecting what the service publishes.
//
//   tarvel::testing::MqttTestClient hub;
//   ASSERT_TRUE(hub.Connect(broker.Uri(), "pt:j1/mt:evt/#"));
//   ASSERT_TRUE(hub.Publish("pt:j1/mt:cmd/rt:discovery", "{}"));
//   EXPECT_TRUE(hub.WaitForCount("pt:j1/mt:evt/rt:discovery", 1));
//
// It speaks the protocol over its own socket, apart from the client under test. Clean session, no keep-alive, QoS 1 both ways, no reconnection.
// Messages are collected on the client's reader thread; the methods may be called from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvel::testing {

struct ReceivedPublication {
  std::string topic;
  std::string payload;
};

class MqttTestClient {
 public:
  using Predicate = std::function<bool(const std::vector<ReceivedPublication>&)>;

  MqttTestClient() = default;
  ~MqttTestClient();  // disconnects
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Connects to "tcp://127.0.0.1:<port>" and, unless `pattern` is empty, subscribes to it
  // before returning.
  ::testing::AssertionResult Connect(const std::string& uri, const std::string& pattern = "#");
  // Subscribes at QoS 1 and waits for the broker's acknowledgement.
  ::testing::AssertionResult Subscribe(const std::string& pattern);
  // Publishes at QoS 1, not retained, and waits until the broker has it.
  ::testing::AssertionResult Publish(const std::string& topic, const std::string& payload);

  // Everything received so far, in arrival order.
  std::vector<ReceivedPublication> Received() const;
  // Only those on exactly `topic`.
  std::vector<ReceivedPublication> ReceivedOn(const std::string& topic) const;
  // Waits until `done` holds for everything received so far, or `deadline` passes. `done`
  // runs under the client's lock: it must not call the client.
  bool WaitFor(const Predicate& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Waits until at least `count` publications arrived on exactly `topic`.
  bool WaitForCount(const std::string& topic, size_t count,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  void Clear();

 private:
  ::testing::AssertionResult send(const std::string& packet);
  // Sends `packet` and waits for the acknowledgement of `packetId`.
  ::testing::AssertionResult request(const std::string& packet, uint16_t packetId,
                                     std::vector<uint8_t>* acknowledgement);
  uint16_t newPacketIdLocked();  // with mu held; wraps past 65535 to 1
  void readLoop();
  void close();

  int fd = -1;
  std::thread reader;
  std::mutex writeMu;  // one packet at a time on the socket

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // Guarded by mu.
  std::vector<ReceivedPublication> received;
  std::map<uint16_t, std::vector<uint8_t>> acks;  // packet id -> SUBACK codes (PUBACK: empty)
  uint16_t nextPacketId = 1;
  bool connected = false;
};

}  // namespace tarvel::testing
