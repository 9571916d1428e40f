// The simulated bridge's v2 resources, read and changed through the service's own bridge
// client over HTTPS: contact sensors, light effects, rooms and smart scenes, and their events.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <stop_token>
#include <thread>

#include "hue/client.h"
#include "hue/sse_parser.h"
#include "hue/v2_view.h"
#include "tests/support/sim_bridge.h"
#include "tests/support/wait.h"

namespace tarvel::testing {
namespace {

using json = nlohmann::json;

// SIGPIPE ends a process by default. Ignored, a write to a connection the other side has closed
// fails with an error instead of killing the test binary. Namespace-scope initialisation sets this
// before any test body runs; the stored previous handler is not needed.
[[maybe_unused]] const auto kNoSigpipe = std::signal(SIGPIPE, SIG_IGN);

// The port and the certificate key hash are read from this running simulator, so call it only
// after sim.ok() has been asserted.
hue::HueBridge httpsHandle(SimBridge& sim) {
  hue::HueBridge handle{"127.0.0.1", sim.user(), sim.bridgeId()};
  handle.httpsPort = sim.httpsPort();
  handle.tlsKey = sim.CertificateKeySha256();
  return handle;
}

// Reads each v2 type in turn and merges the answers into one set, which BuildV2View then turns
// into a view. A type that cannot be read fails the test but does not end it: the loop goes on,
// and the result lacks that type.
hue::V2Resources readAll(hue::HueClient& client, const hue::HueBridge& handle) {
  hue::V2Resources all;
  for (const char* type : hue::kV2ResourceTypes) {
    auto read = client.GetV2Resources(handle, type);
    EXPECT_TRUE(read.has_value()) << type << ": " << read.error().text;
    if (!read) continue;
    // The streamed operands are evaluated only when the expectation fails, so front() is never
    // called on an empty list, just as error() above is not called on a successful read.
    EXPECT_TRUE(read->skipped.empty()) << type << ": " << read->skipped.front();
    hue::MergeV2Resources(all, std::move(*read));
  }
  return all;
}

// The event stream read through the client on a thread of its own.
class StreamEvents {
 public:
  // The thread copies the handle but keeps references to the client and to this object, so the
  // client must outlive it. The tests declare the client first for that reason.
  StreamEvents(hue::HueClient& client, const hue::HueBridge& handle) {
    task = std::jthread([this, &client, handle](std::stop_token stop) {
      (void)client.OpenEventStream(handle, stop, [this](std::string_view chunk) {
        // Parsing stays outside the lock because only this thread touches the parser; the lock
        // covers just the list that All() reads.
        const hue::SseBatch batch = parser.Feed(chunk);
        std::scoped_lock lock(mu);
        for (const auto& event : batch.events) received.push_back(event.data);
        return true;
      });
    });
  }
  // Parses everything received since the start on each call and removes nothing, so a later call
  // returns at least what an earlier one did. resourcesChanged stays true once any event has set
  // it.
  hue::V2DeviceEvents All() {
    std::scoped_lock lock(mu);
    hue::V2DeviceEvents all;
    for (const std::string& data : received) {
      hue::V2DeviceEvents one = hue::ReadV2DeviceEvents(data);
      all.contacts.insert(all.contacts.end(), one.contacts.begin(), one.contacts.end());
      all.tampers.insert(all.tampers.end(), one.tampers.begin(), one.tampers.end());
      all.batteries.insert(all.batteries.end(), one.batteries.begin(), one.batteries.end());
      all.effects.insert(all.effects.end(), one.effects.begin(), one.effects.end());
      all.resourcesChanged = all.resourcesChanged || one.resourcesChanged;
    }
    return all;
  }

 private:
  hue::SseParser parser;  // stream thread only
  std::mutex mu;
  std::vector<std::string> received;  // guarded by mu
  std::jthread task;                  // last: stopped and joined first
};

TEST(SimBridgeV2Test, ServesTheContactSensorEffectsAndSmartSceneOfTheFixture) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  hue::HueClient client;
  const hue::V2View view = hue::BuildV2View(readAll(client, httpsHandle(sim)));

  ASSERT_EQ(view.contacts.size(), 1u);
  EXPECT_EQ(view.contacts[0].name, "Front door");
  EXPECT_EQ(view.contacts[0].modelId, "SOC001");
  EXPECT_EQ(view.contacts[0].open, false);
  EXPECT_EQ(view.contacts[0].battery, 100);
  EXPECT_EQ(view.contacts[0].tampered, false);

  ASSERT_EQ(view.lightEffects.size(), 2u) << "the two colour lights";
  // The map is keyed by the v1 light number, here 1 and 5, while lightId inside the entry is the
  // id that v2 requests take.
  EXPECT_EQ(view.lightEffects.at(1).effects,
            (std::vector<std::string>{"candle", "fire", "prism", "sparkle", "opal", "glisten"}));
  EXPECT_TRUE(view.lightEffects.at(1).effectsV2);
  EXPECT_EQ(view.lightEffects.at(5).effects, (std::vector<std::string>{"candle", "fire"}));
  EXPECT_FALSE(view.lightEffects.at(5).effectsV2) << "older firmware: effects only";

  ASSERT_EQ(view.smartScenes.size(), 1u);
  ASSERT_EQ(view.smartScenes.at(1).size(), 1u) << "in the living room";
  EXPECT_EQ(view.smartScenes.at(1)[0].name, "Natural light");

  // A type the simulator does not serve comes back as an error whose code is the HTTP status.
  auto unknown = client.GetV2Resources(httpsHandle(sim), "homekit");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, 404);
}

TEST(SimBridgeV2Test, DoorEffectAndSceneChangesComeOutOfTheStream) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  hue::HueClient client;
  const hue::HueBridge handle = httpsHandle(sim);
  const hue::V2View view = hue::BuildV2View(readAll(client, handle));
  ASSERT_EQ(view.contacts.size(), 1u);
  StreamEvents stream(client, handle);
  // Changes wait until the simulator counts one open stream; an event sent before that could be
  // missed.
  ASSERT_TRUE(sim.WaitForEventStreams(1));

  // One call changes three fields, but each is reported under its own id: contactId, tamperId and
  // powerId.
  ASSERT_TRUE(sim.ChangeContact("1", {{"open", true}, {"tampered", true}, {"battery", 40}}));
  const std::string light1 = view.lightEffects.at(1).lightId;
  EXPECT_TRUE(client.PutV2Resource(handle, "light", light1,
                                   {{"effects_v2", {{"action", {{"effect", "candle"}}}}}}));
  const std::string natural = view.smartScenes.at(1)[0].id;
  EXPECT_TRUE(
      client.PutV2Resource(handle, "smart_scene", natural, {{"recall", {{"action", "activate"}}}}));
  // Requested after the contact and effect changes, so when resourcesChanged shows up their events
  // should already be in, and the lists below can be compared exactly.
  ASSERT_TRUE(sim.PutContact("2", {{"name", "Back door"}}));

  ASSERT_TRUE(WaitUntil([&] { return stream.All().resourcesChanged; }));
  const hue::V2DeviceEvents events = stream.All();
  const hue::ContactSensorInfo& door = view.contacts[0];
  EXPECT_EQ(events.contacts, (std::vector<std::pair<std::string, bool>>{{door.contactId, true}}));
  EXPECT_EQ(events.tampers, (std::vector<std::pair<std::string, bool>>{{door.tamperId, true}}));
  EXPECT_EQ(events.batteries, (std::vector<std::pair<std::string, int>>{{door.powerId, 40}}));
  EXPECT_EQ(events.effects, (std::vector<std::pair<std::string, std::string>>{{light1, "candle"}}));

  const json state = sim.V2State();
  EXPECT_EQ(state["light_effects"]["1"]["running"], "candle");
  EXPECT_EQ(state["smart_scenes"]["1"]["state"], "active");
  EXPECT_EQ(state["smart_scenes"]["1"]["recalls"], 1);
  // Read afresh, since the view above is a snapshot: the fixture's sensor plus the new one make 2,
  // and removal leaves 1.
  EXPECT_EQ(hue::BuildV2View(readAll(client, handle)).contacts.size(), 2u);
  ASSERT_TRUE(sim.RemoveContact("2"));
  EXPECT_EQ(hue::BuildV2View(readAll(client, handle)).contacts.size(), 1u);
}

TEST(SimBridgeV2Test, RefusesEffectsTheLightLacksAndChangesPastTheRate) {
  SimBridge sim;
  ASSERT_TRUE(sim.ok());
  hue::HueClient client;
  const hue::HueBridge handle = httpsHandle(sim);
  const hue::V2View view = hue::BuildV2View(readAll(client, handle));
  const std::string bloom = view.lightEffects.at(5).lightId;

  // Light 1 lists prism, but light 5 has only candle and fire.
  auto unknownEffect =
      client.PutV2Resource(handle, "light", bloom, {{"effects", {{"effect", "prism"}}}});
  ASSERT_FALSE(unknownEffect.has_value());
  EXPECT_EQ(unknownEffect.error().code, 400);
  // Candle is an effect this light has, so the refusal can only come from the effects_v2 form.
  auto newerForm = client.PutV2Resource(handle, "light", bloom,
                                        {{"effects_v2", {{"action", {{"effect", "candle"}}}}}});
  ASSERT_FALSE(newerForm.has_value()) << "this light lists only effects";
  EXPECT_TRUE(client.PutV2Resource(handle, "light", bloom, {{"effects", {{"effect", "fire"}}}}));

  // Set only now, so the reads and changes above run without this limit. With rateLimit 1 the
  // first change passes and the second, with an identical body, gets 429; retryAfterS 2 comes back
  // as two seconds.
  SimLimits limits;
  limits.rateLimit = 1;
  limits.retryAfterS = 2;
  ASSERT_TRUE(sim.SetLimits(limits));
  EXPECT_TRUE(client.PutV2Resource(handle, "light", bloom, {{"effects", {{"effect", "candle"}}}}));
  auto refused =
      client.PutV2Resource(handle, "light", bloom, {{"effects", {{"effect", "candle"}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, hue::ErrorKind::kHttpStatus);
  EXPECT_EQ(refused.error().code, 429);
  EXPECT_EQ(refused.error().retryAfter, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tarvel::testing
