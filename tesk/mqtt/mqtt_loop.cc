/*
 * Runs the broker connection on a single thread that takes turns at the socket, the posted work
 * and a sleep in poll(). Calling threads put work items in a queue and signal the Wakeup; those
 * that need a reply wait on `changed` for an Answer the thread settles. The session reports back
 * through handlers on the same thread, which update the link's schedule, the publish buffer and
 * the waiting answers. One mutex guards the queue, the answers, the registry pointer and the
 * published connection flag. It is released before any work is handled, because handling locks it
 * again to settle.
 */
#include "tesk/mqtt/mqtt_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "tesk/mqtt/utils.h"

namespace tesk {

namespace {

// How a connection's end reads in the one warning of an outage.
std::string lifetimeText(std::chrono::steady_clock::duration lived) {
  // Whole seconds are cut off, not rounded: 9999 stays "9999 ms", 12700 becomes "12 s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lived).count();
  return ms < 10000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

// poll()'s time-out for waking at `at` (rounded up: never a busy wait before it).
int millisecondsUntil(MqttLoop::Clock::time_point at, MqttLoop::Clock::time_point now) {
  if (at <= now) return 0;
  // With 0.4 ms to go a truncating cast would give 0, and poll() would return again and again
  // until the time came; ceil gives 1. The cap keeps a far deadline within poll()'s int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace

// The handlers capture `this` before the later members exist. That works because they run inside
// calls made by the loop's thread, and `thread` is the last member to be constructed.
MqttLoop::MqttLoop(MqttClient::Options options, Identity identity, Duration receiveChTimeout)
    : identity(std::move(identity)),
      client(std::move(options),
             MqttClient::Handlers{
                 .connected = [this] { onConnected(); },
                 .attemptEnded = [this](const Status& outcome) { onAttemptEnded(outcome); },
                 .lost = [this](const std::string& cause) { onLost(cause); },
                 .message =
                     [this](std::string_view topic, std::string_view payload) {
                       fanOut.Received(topic, payload, Clock::now());
                     },
                 .published = [this](int messageId) { onPublished(messageId); },
                 .subscribed = [this](int messageId,
                                      int returnCode) { onSubscribed(messageId, returnCode); },
             }),
      fanOut([this] { return currentRegistry(); }, receiveChTimeout),
      thread([this] {
        tarvel::NameThisThread("mqtt");
        run();
      }) {}

// `stopping` is set under the lock so that a caller between testing its condition and falling
// asleep cannot miss the notification. `changed` frees the waiting callers, the Wakeup ends the
// poll, and the join lasts until run() has closed the session.
MqttLoop::~MqttLoop() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
  }
  changed.notify_all();
  wake->Signal();
  thread.join();
}

void MqttLoop::post(Work next) {
  bool first = false;
  {
    std::scoped_lock lock(mu);
    // Work dropped here leaves no caller hanging: Connect, Subscribe and Disconnect also stop
    // waiting once `stopping` is set.
    if (stopping) return;
    first = work.empty();
    work.push_back(std::move(next));
  }
  // Work already waiting has woken the thread; it takes all of it at once.
  if (first) wake->Signal();
}

// Reading `abandoned` and storing the result under one lock settles the race with a caller timing
// out: either the caller finds the result, or the thread learns that nobody took it. Subscribe and
// onSubscribed rely on this to agree on whether a topic is kept.
bool MqttLoop::settle(const std::shared_ptr<Answer>& answer, Status result) {
  bool wanted = false;
  {
    std::scoped_lock lock(mu);
    wanted = !answer->abandoned;
    if (!answer->result) answer->result = std::move(result);
  }
  changed.notify_all();
  return wanted;
}

Status MqttLoop::Connect(std::stop_token stop) {
  auto answer = std::make_shared<Answer>();
  post(ConnectWork{answer});
  {
    std::unique_lock lock(mu);
    changed.wait(lock, stop, [&] { return answer->result.has_value() || stopping; });
    // An outcome that arrives together with the stop request still counts, so a connection already
    // made is not abandoned.
    if (answer->result) return *answer->result;
    answer->abandoned = true;
  }
  // Posted after the block above because post() takes the same non-recursive mutex. The queue
  // keeps the order, so the thread meets the ConnectWork first.
  post(AbandonWork{});
  return Fail(MqttClient::kAbandoned);
}

void MqttLoop::Pause(Duration pause, std::stop_token stop) {
  // Destruction ends the pause too, through the predicate; other notifications on `changed` only
  // make it test again and sleep on.
  std::unique_lock lock(mu);
  (void)changed.wait_for(lock, stop, pause, [&] { return stopping; });
}

void MqttLoop::RetryInBackground() { post(RetryWork{}); }

bool MqttLoop::IsConnected() const {
  std::scoped_lock lock(mu);
  return connected;
}

bool MqttLoop::WaitConnectedFor(Duration timeout) {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, timeout, [&] { return connected; });
}

Status MqttLoop::Subscribe(const std::string& topic, int qos, Duration timeout) {
  auto answer = std::make_shared<Answer>();
  post(SubscribeWork{topic, qos, answer});
  std::unique_lock lock(mu);
  // The time-out covers the wait in the queue as well as the broker's answer.
  changed.wait_for(lock, timeout, [&] { return answer->result.has_value() || stopping; });
  if (answer->result) return *answer->result;
  // A late answer is not looked at: the topic is not asked for again either.
  answer->abandoned = true;
  return Fail(stopping ? MqttClient::kAbandoned : kSubscribeTimedOut);
}

void MqttLoop::Publish(Publication publication) { post(PublishWork{std::move(publication)}); }

void MqttLoop::Disconnect(Duration timeout) {
  auto answer = std::make_shared<Answer>();
  post(DisconnectWork{timeout, answer});
  // The thread closes the connection by the same time-out itself.
  std::unique_lock lock(mu);
  changed.wait_for(lock, timeout, [&] { return answer->result.has_value() || stopping; });
  answer->abandoned = true;
}

// Copies the registry, changes the copy and swaps the pointer, so a snapshot the mqtt thread is
// using never changes under it. The wake callback shares ownership of the Wakeup instead of
// pointing to the loop, so it stays valid for a queue that outlives the loop.
void MqttLoop::Register(const std::string& name, std::shared_ptr<MessageCh> ch,
                        std::optional<TeskFilter> filter) {
  // Before the queue can be offered anything: it wakes the thread once it has room.
  if (ch) ch->SetWriterWake([wakeup = wake] { wakeup->Signal(); });
  std::scoped_lock lock(mu);
  auto next =
      registry ? std::make_shared<ChannelRegistry>(*registry) : std::make_shared<ChannelRegistry>();
  next->channels[name] = std::move(ch);
  // Without a filter the name's earlier one stays: registering "a" with a filter and then again
  // without leaves the first in force for the new queue.
  if (filter) next->filters[name] = std::move(*filter);
  registry = std::move(next);
  registryVersion.fetch_add(1, std::memory_order_release);
}

// For the mqtt thread alone, since registrySeen has no lock. Comparing versions spares the mutex
// while nothing was registered; after three registrations the version goes from 0 to 3 and one
// copy catches up. The result is null until the first Register.
std::shared_ptr<const ChannelRegistry> MqttLoop::currentRegistry() {
  if (registryVersion.load(std::memory_order_acquire) != registrySeenVersion) {
    std::scoped_lock lock(mu);
    registrySeen = registry;
    registrySeenVersion = registryVersion.load(std::memory_order_relaxed);
  }
  return registrySeen;
}

void MqttLoop::SetReceiveChTimeout(Duration timeout) {
  // The setters copy their value into the closure and let the mqtt thread apply it, so the objects
  // it owns need no lock.
  post(SettingWork{[this, timeout] { fanOut.SetTimeout(timeout); }});
}

void MqttLoop::SetPublishBufferCapacity(size_t capacity) {
  // Sharing the queue with Publish means a capacity set before a publication is in force when that
  // publication is handled.
  post(SettingWork{[this, capacity] { outbox.SetCapacity(capacity); }});
}

void MqttLoop::SetBackgroundRetryPause(Duration pause) {
  post(SettingWork{[this, pause] { link.SetRetryPause(pause); }});
}

void MqttLoop::SetReconnectPauses(BrokerLink::ReconnectPauses pauses) {
  post(SettingWork{[this, pauses] { link.SetReconnectPauses(pauses); }});
}

void MqttLoop::run() {
  short revents = 0;
  bool woken = true;
  for (;;) {
    // The connection as poll found it: read, write, keep alive.
    if (client.HasSession()) client.Service(revents);
    // Publications kept for a new connection, before any made since.
    if (std::exchange(drainWanted, false) && client.IsConnected()) sendWaiting();
    // Signals given from here on end the next poll; the work posted so far is taken now.
    if (woken) wake->Clear();
    // Clearing the Wakeup has to come before this swap. A post in between costs one extra turn;
    // with the order reversed its signal would be erased and the work could sit until something
    // else ended the poll.
    std::deque<Work> taken;
    bool stop = false;
    {
      std::scoped_lock lock(mu);
      taken.swap(work);
      stop = stopping;
    }
    for (Work& w : taken) handle(w);
    // Work posted before destruction is handled first. Closing begins once, as repeating it each
    // turn would keep moving the DISCONNECT's deadline.
    if (stop && !closing) beginClosing();
    if (closing && !client.HasSession()) break;

    const auto now = Clock::now();
    client.Expire(now);
    if (const auto due = link.NextAttempt();
        !closing && due && *due <= now && !client.HasSession()) {
      // Set before Connect, which may report its outcome at once; onAttemptEnded needs the flag to
      // schedule the next attempt.
      backgroundAttempt = true;
      client.Connect();
    }
    fanOut.Deliver(now);
    // Catches sessions that ended without `lost`, such as after a Disconnect, whose waiting
    // callers would otherwise get no answer.
    if (!client.IsConnected()) settleEndedSession("disconnected");
    show();
    pollOnce(revents, woken);
  }
  settleEndedSession(MqttClient::kAbandoned);
  for (const auto& answer : attemptAnswers) settle(answer, Fail(MqttClient::kAbandoned));
  attemptAnswers.clear();
  show();
}

void MqttLoop::pollOnce(short& revents, bool& woken) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> wakeAt = client.Deadline();
  const auto earliest = [&](std::optional<Clock::time_point> at) {
    if (at && (!wakeAt || *at < *wakeAt)) wakeAt = at;
  };
  // Same condition as in run(): counting an overdue attempt that run() will not start would make
  // the time-out 0 on every turn.
  if (!client.HasSession() && !closing) earliest(link.NextAttempt());
  earliest(fanOut.Deadline());
  const int fd = client.Socket();
  // With a socket the sleep is at most 5000 ms, and a deadline 1200.3 ms away shortens it to 1201.
  // With neither socket nor deadline, -1 sleeps until the Wakeup.
  int timeout = fd >= 0 ? static_cast<int>(MqttClient::kHousekeepingPeriod.count()) : -1;
  if (wakeAt) {
    const int until = millisecondsUntil(*wakeAt, now);
    timeout = timeout < 0 ? until : std::min(timeout, until);
  }
  pollfd fds[2] = {
      {wake->Fd(), POLLIN, 0},
      {fd, static_cast<short>(POLLIN | (client.WantsWrite() ? POLLOUT : 0)), 0},
  };
  if (::poll(fds, fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
    spdlog::error("<MqttAd> poll failed: {}", std::strerror(errno));
  }
  // After an interrupted or failed poll both revents are still the 0 they started with, so the
  // next turn only looks after the connection.
  revents = fd >= 0 ? fds[1].revents : 0;
  woken = fds[0].revents != 0;
}

// Items without a branch here go to the overload for their type. A new kind of work with neither
// does not compile, since a Work& cannot bind to a converted temporary.
void MqttLoop::handle(Work& w) {
  std::visit(
      [this](auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, AbandonWork>) {
          // Start stopped waiting for it; an attempt of the link's own goes on.
          if (!backgroundAttempt) client.Abandon();
        } else if constexpr (std::is_same_v<T, RetryWork>) {
          if (!closing && !client.IsConnected()) link.RetryConnecting(Clock::now());
        } else if constexpr (std::is_same_v<T, SettingWork>) {
          item.apply();
        } else {
          handle(item);
        }
      },
      w);
}

void MqttLoop::handle(ConnectWork& w) {
  if (client.IsConnected()) {
    settle(w.answer, {});
    return;
  }
  if (closing || (client.HasSession() && !client.IsConnecting())) {
    settle(w.answer, Fail(closing ? MqttClient::kAbandoned : "the connection is closing"));
    return;
  }
  // Queued before Connect so that an immediate outcome finds it. A call made during an attempt
  // joins it; a background attempt stays one, so its failure still schedules the next.
  attemptAnswers.push_back(w.answer);
  if (!client.IsConnecting()) {
    backgroundAttempt = false;
    client.Connect();  // its outcome may come at once
  }
}

void MqttLoop::handle(SubscribeWork& w) {
  auto mid = client.Subscribe(w.topic, w.qos);
  if (!mid) {
    settle(w.answer, std::unexpected(mid.error()));
    return;
  }
  // The SUBACK is reported on this thread in a later Service call, so the entry is in place before
  // onSubscribed looks for it.
  pendingSubscribes[*mid] = PendingSubscribe{std::move(w.topic), w.qos, std::move(w.answer)};
}

void MqttLoop::handle(DisconnectWork& w) {
  // Background attempts end too: this session is over.
  link.Connected();
  backgroundAttempt = false;
  client.Disconnect(Clock::now() + w.timeout);
  // Settled once the session is gone, in this same turn if it closed at once.
  disconnectAnswers.push_back(std::move(w.answer));
}

void MqttLoop::beginClosing() {
  closing = true;
  link.Connected();
  fanOut.Close();
  client.Disconnect(Clock::now() + kCloseTimeout);
}

void MqttLoop::show() {
  const bool up = client.IsConnected();
  // shownConnected is the thread's own copy, so an unchanged state costs no lock.
  if (up == shownConnected) return;
  shownConnected = up;
  {
    std::scoped_lock lock(mu);
    connected = up;
  }
  changed.notify_all();
}

void MqttLoop::settleEndedSession(const std::string& cause) {
  if (client.HasSession()) return;
  // However the session ended, it is what these callers waited for, hence success; pending
  // subscriptions get an error instead.
  for (const auto& answer : disconnectAnswers) settle(answer, {});
  disconnectAnswers.clear();
  for (auto& [mid, pending] : pendingSubscribes) {
    settle(pending.answer, Fail("connection lost: " + cause));
  }
  pendingSubscribes.clear();
}

void MqttLoop::onConnected() {
  connectedAt = Clock::now();
  show();
  spdlog::info("<MqttAd> Connection established with MQTT broker . {}", identity.brokerName);
  link.Connected();
  // The session asked for the subscriptions again before this; kept publications follow,
  // once the read that brought the CONNACK is over (not from inside the library's callback).
  drainWanted = true;
}

void MqttLoop::onAttemptEnded(const Status& outcome) {
  for (const auto& answer : attemptAnswers) settle(answer, outcome);
  attemptAnswers.clear();
  const bool background = std::exchange(backgroundAttempt, false);
  // A failed attempt made for a caller is not rescheduled: that caller has the error and decides
  // what follows.
  if (outcome || !background || closing) return;
  spdlog::debug("<MqttAd> Connection failed , retrying in the background. Error :{}: {}",
                identity.brokerName, outcome.error().text);
  const Duration pause = link.AttemptFailed(Clock::now());
  spdlog::debug("<MqttAd> Next connection attempt in {}", SecondsText(pause));
}

void MqttLoop::onLost(const std::string& cause) {
  show();
  spdlog::error("<MqttAd> Connection lost with MQTT broker . Error : {}", cause);
  // The next connection is a fresh session: what the broker had not acknowledged is sent
  // again from the publish buffer.
  outbox.ResendAll();
  // These ids belong to the ended session. The next one may hand out the same numbers, and a stale
  // entry would then credit an acknowledgement to the wrong publication.
  inFlightIds.clear();
  settleEndedSession(cause);
  // Everything above is also needed while closing; only reconnecting is left out.
  if (closing) return;
  const auto now = Clock::now();
  const auto lived = now - connectedAt;
  const Duration pause = link.Reconnect(std::chrono::duration_cast<Duration>(lived), now);
  if (pause > Duration{0}) {
    spdlog::debug("<MqttAd> Next connection attempt in {}", SecondsText(pause));
  }
  // Short connections are warned about once until one lasts: for short, short, long, short the
  // second is silent, the long one resets the flag and the last is reported again.
  if (lived >= link.Pauses().shortConnection) {
    // A connection that lasted: an outage of its own, named once.
    shortConnectionsReported = false;
    spdlog::warn("<MqttAd> Lost the connection to MQTT broker {} ({}); reconnecting",
                 identity.brokerName, cause);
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
        identity.brokerName, lifetimeText(lived), cause, identity.clientId, SecondsText(pause));
  }
}

void MqttLoop::onSubscribed(int messageId, int returnCode) {
  auto it = pendingSubscribes.find(messageId);
  // No entry means no caller is waiting under this id, as for subscriptions the client asked for
  // again by itself.
  if (it == pendingSubscribes.end()) return;
  PendingSubscribe pending = std::move(it->second);
  pendingSubscribes.erase(it);
  const bool accepted = returnCode < MqttClient::kSubscribeRefused;
  Status result = accepted ? Status{} : Fail(SubscriptionRefusedText({pending.topic}));
  // settle() stands first so that a refusal reaches the caller too. The topic is kept with the QoS
  // asked for, not the one granted, and not at all if the caller had timed out.
  if (settle(pending.answer, std::move(result)) && accepted) {
    client.KeepSubscription(pending.topic, pending.qos);
  }
}

}  // namespace tesk
