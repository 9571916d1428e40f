// A private mosquitto broker for integration tests: it listens on a free 127.0.0.1 port, keeps
// no persistence, can be stopped and started again on the same port (reconnection tests) and
// paused (a broker that holds the connection but answers nothing).
//
//   tarvel::testing::MosquittoBroker broker;
//   ASSERT_TRUE(broker.Start());
//   auto transport = tesk::NewMqttTransport(broker.Uri(), "test", "", "", true, 1, 1);
//
// Create and use it on one thread (the broker is killed if the thread that started it ends).
// The destructor kills the broker by its pid and removes its files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tarvel::testing {

class MosquittoBroker {
 public:
  // `extraConfig` is appended to the generated configuration (one option per line).
  explicit MosquittoBroker(std::string extraConfig = "");
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker (first call: on a newly chosen free port; later calls: on the same
  // port) and waits until it accepts connections.
  ::testing::AssertionResult Start(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Terminates the broker and waits for it to exit; its clients see the connection drop.
  void Stop();
  // SIGKILL: the broker dies at once, without reading what its clients sent last (after Pause:
  // a connection that took publications and never acknowledged them).
  void Kill();
  // SIGSTOP / SIGCONT: while paused the broker keeps connections open but answers nothing.
  void Pause();
  void Resume();

  bool IsRunning() const { return pid > 0; }
  int Port() const { return port; }
  std::string Uri() const;  // "tcp://127.0.0.1:<port>"
  // The broker's own log (stdout and stderr), for failure messages.
  std::string Log() const;

 private:
  ::testing::AssertionResult startOnce(std::chrono::milliseconds deadline);

  std::string extraConfig;
  std::string dir;  // temporary directory with the config and the log
  int port = 0;
  pid_t pid = -1;
  bool paused = false;
};

}  // namespace tarvel::testing
