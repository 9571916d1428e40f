// The simulated bridge's API v2 side: the event stream and the button list on HTTPS, and the
// control requests that change a device the way a person or the device itself would, so that
// the v1 record and the stream's event change together, as on a real bridge.
#include "tools/sim_v2.h"

#include <atomic>
#include <cstdint>
#include <ctime>

#include "common/text.h"
#include "tools/sim_bridge.h"
#include "tools/sim_tls.h"

namespace tarvel::sim {

namespace {

using ojson = nlohmann::ordered_json;

// The longest a quiet stream should keep the provider below from returning to the HTTP library,
// which between calls can notice a closed connection or a server that is stopping.
constexpr auto kStreamPoll = std::chrono::seconds(1);
// The v1 "buttonevent" values of a ZGPSwitch, indexed by button number less one: button 1 gives
// 34, button 4 gives 18.
constexpr int kTapCodes[] = {34, 16, 17, 18};

// A refusal has the same two members as a v2 success, with `data` empty and the reason in
// `errors`.
void v2Refusal(httplib::Response& res, int status, const std::string& description) {
  ReplyJson(res,
            {{"errors", ojson::array({{{"description", description}}})}, {"data", ojson::array()}},
            status);
}

// The last digit of the v1 "buttonevent" a bridge writes for a v2 button event; -1 for none.
int v1Digit(const std::string& event) {
  // Several v2 names share a digit, so v1 cannot tell "repeat" from "long_press". The digit is
  // added to a thousand times the button number: "short_release" of button 2 is 2002.
  if (event == "initial_press") return 0;
  if (event == "repeat" || event == "long_press") return 1;
  if (event == "short_release" || event == "double_short_release") return 2;
  if (event == "long_release") return 3;
  return -1;
}

int buttonCount(const ojson& sensor) {
  const auto inputs = sensor.value("capabilities", ojson::object()).value("inputs", ojson::array());
  // The sensor's own list of inputs decides; if it is missing, empty or no array, the model does,
  // with one button for ROM001 and four for the rest.
  if (inputs.is_array() && !inputs.empty()) return static_cast<int>(inputs.size());
  return sensor.value("modelid", "") == "ROM001" ? 1 : 4;
}

bool hasButtons(const ojson& sensor) {
  // The presence of the key is what counts, so a sensor whose "buttonevent" is still null has
  // buttons too.
  return sensor.contains("state") && sensor["state"].is_object() &&
         sensor["state"].contains("buttonevent");
}

// The ISO time with milliseconds that newer firmware puts into "..._report" objects.
std::string reportTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same `now` as the seconds, so the two parts belong together. The fraction is
  // padded to three digits: 7 ms is printed as .007.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

}  // namespace

void BridgeSimulator::SetHttpsPort(int port) {
  std::scoped_lock lock(mu);
  httpsPort = port;
}

void BridgeSimulator::MountHttps(httplib::Server& server, TlsIdentity& tls) {
  {
    // Only the address is kept, so the identity must outlive the simulator's use of it. While the
    // pointer is null, the /control/tls requests answer 404.
    std::scoped_lock lock(mu);
    this->tls = &tls;
  }
  // The stream opens without the answer delay: that delays answers, not events.
  server.Get("/eventstream/clip/v2",
             bridgeRoute([this](const auto& req, auto& res,
                                std::string&) { handleEventStream(req, res); },
                         /*answerDelayed=*/false, /*secure=*/true));
  server.Get("/clip/v2/resource/button",
             bridgeRoute([this](const auto& req, auto& res, std::string&) {
               handleButtonList(req, res);
             }, /*answerDelayed=*/true, /*secure=*/true));
  // cpp-httplib takes the first registered route that matches, so the v2 routes come before those
  // that Mount adds.
  mountV2Resources(server);
  Mount(server, /*secure=*/true);
}

// Checks the caller, then leaves the response to a content provider that the HTTP library calls
// again and again after this method has returned. Both lambdas hold a copy of `stream`, which
// keeps it usable until the last one, called when the response ends for whatever reason, closes it
// in the hub.
void BridgeSimulator::handleEventStream(const httplib::Request& req, httplib::Response& res) {
  {
    std::scoped_lock lock(mu);
    if (!users.contains(req.get_header_value("hue-application-key"))) {
      return v2Refusal(res, 403, "unauthorized user");
    }
  }
  if (req.get_header_value("Accept").find("text/event-stream") == std::string::npos) {
    return v2Refusal(res, 406, "Accept must be text/event-stream");
  }
  auto stream = events.Open();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](size_t offset, httplib::DataSink& sink) {
        // The offset counts the bytes already sent, so the greeting goes out on the first call
        // only, before any event.
        if (offset == 0) {
          const std::string hello = ": hi\n\n";  // what a bridge sends on connecting
          if (!sink.write(hello.data(), hello.size())) return false;
        }
        std::string message;
        // Runs without mu, so waiting for an event does not block requests that need the
        // simulator's state. Returning true asks the library for another call, also when nothing
        // was written; false ends the response.
        switch (events.Wait(*stream, message, kStreamPoll)) {
          case EventHub::Next::kDropped:
            return false;  // ends the response and closes the connection
          case EventHub::Next::kIdle:
            return true;
          case EventHub::Next::kMessage:
            return sink.write(message.data(), message.size());
        }
        return false;
      },
      [this, stream](bool) { events.Close(stream); });
}

void BridgeSimulator::handleButtonList(const httplib::Request& req, httplib::Response& res) {
  std::scoped_lock lock(mu);
  if (!users.contains(req.get_header_value("hue-application-key"))) {
    return v2Refusal(res, 403, "unauthorized user");
  }
  ReplyJson(res, {{"errors", ojson::array()}, {"data", buttonListLocked()}});
}

ojson BridgeSimulator::v2ResourceLocked(const std::string& type, const std::string& kind,
                                        const std::string& id, const std::string& key) {
  // Needs an id that exists: operator[] on a JSON object adds a null member for an unknown one.
  // The caller holds mu.
  const ojson& record = (kind == "lights" ? lights : sensors)[id];
  // The parts of one device (a motion sensor's presence, temperature and light level)
  // share the address before the first "-" of their "uniqueid".
  std::string device = record.is_object() ? record.value("uniqueid", "") : "";
  // "00:17:88:01:02:03:04:05-02-0406" is cut to "00:17:88:01:02:03:04:05", so each part of the
  // device names the same owner. Text without a "-" is kept whole, and a record without a
  // "uniqueid" is its own device, such as "sensors/7".
  device = device.empty() ? kind + "/" + id : device.substr(0, device.find('-'));
  return {{"id", V2ResourceId(bridgeId, key)},
          {"id_v1", "/" + kind + "/" + id},
          {"owner", {{"rid", V2ResourceId(bridgeId, "device/" + device)}, {"rtype", "device"}}},
          {"type", type}};
}

ojson BridgeSimulator::buttonListLocked() {
  ojson list = ojson::array();
  for (const auto& [id, sensor] : sensors.items()) {
    if (!hasButtons(sensor)) continue;
    for (int n = 1; n <= buttonCount(sensor); ++n) {
      // The key, "button/7/2" for button 2 of sensor 7, is built the same way for the events
      // below. Change both together, or a client can no longer match an event to its entry in this
      // list.
      ojson button = v2ResourceLocked("button", "sensors", id,
                                      "button/" + id + "/" + std::to_string(n));
      button["metadata"] = {{"control_id", n}};
      // A ZGPSwitch reports only the press; other sensors list the full set of events. The default
      // events of the button request below make the same distinction.
      button["button"] = {{"event_values", sensor.value("type", "") == "ZGPSwitch"
                                               ? ojson::array({"initial_press"})
                                               : ojson::array({"initial_press", "repeat",
                                                               "short_release", "long_release",
                                                               "long_press"})}};
      list.push_back(std::move(button));
    }
  }
  return list;
}

void BridgeSimulator::emitLocked(ojson resource) { emitTypedLocked("update", std::move(resource)); }

// Wraps one resource in an event and publishes it as an array of one. Callers change the v1 record
// first and hold mu throughout, so a client that reacts to the event by reading v1 finds the new
// value.
void BridgeSimulator::emitTypedLocked(const std::string& type, ojson resource) {
  // Shared by all simulators in the process, whereas mu belongs to one, hence atomic. The count
  // keeps the ids of two events within the same millisecond apart.
  static std::atomic<long> counter{0};
  std::string created = reportTime();
  // "07:08:09.042Z" becomes "07:08:09Z".
  created = created.substr(0, created.find('.')) + "Z";  // whole seconds, as bridges send
  const ojson event = {
      {"creationtime", created},
      {"data", ojson::array({std::move(resource)})},
      {"id", V2ResourceId(bridgeId, "event/" + reportTime() + "/" + std::to_string(counter++))},
      {"type", type}};
  events.Publish(ojson::array({event}).dump());
}

void BridgeSimulator::mountEventControl(httplib::Server& server) {
  // A sensor changes: {"button": n, "events": [...]} (default a short press), {"presence"},
  // {"temperature"} (hundredths of a degree, as v1), {"lightlevel"}, {"battery"}. The v1
  // record changes and the event goes out. Lights change in sim_light_control.cc.
  server.Post(R"(/control/(sensors)/(\d+)/(button|motion|temperature|lightlevel|battery))",
              [this](const httplib::Request& req, httplib::Response& res) {
    // An empty body counts as {}, so every value takes its default: a bare POST to .../button is a
    // short press of button 1.
    const ojson body = ojson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return ReplyJson(res, {{"error", "body must be a JSON object"}}, 400);
    const std::string kind = req.matches[1], id = req.matches[2], what = req.matches[3];
    std::scoped_lock lock(mu);
    ojson& collection = kind == "lights" ? lights : sensors;
    if (!collection.contains(id)) return ReplyJson(res, {{"error", "no " + kind + " " + id}}, 404);
    ojson& record = collection[id];
    // Done before the reference below is taken: adding a member to an ordered_json object can move
    // the others.
    if (!record["state"].is_object()) record["state"] = ojson::object();
    ojson& state = record["state"];
    // Used by the changes to `state`; the battery level lies in `config` and leaves "lastupdated"
    // alone.
    auto stamp = [&] { state["lastupdated"] = nextTimestampLocked(); };

    if (kind == "sensors" && what == "button") {
      if (!hasButtons(record)) return ReplyJson(res, {{"error", "sensor has no buttons"}}, 400);
      const int n = body.value("button", 1);
      // Buttons count from 1, and this check keeps n - 1 from going below zero in the table lookup
      // further down.
      if (n < 1 || n > buttonCount(record))
        return ReplyJson(res, {{"error", "no such button"}}, 400);
      const bool tap = record.value("type", "") == "ZGPSwitch";
      ojson pressEvents =
          body.value("events", tap ? ojson::array({"initial_press"})
                                   : ojson::array({"initial_press", "short_release"}));
      // The events take effect in order. The v1 record holds only the last one while the stream
      // gets each: the default press of button 1 sets 1000 and then 1002, and publishes two
      // events.
      for (const auto& e : pressEvents) {
        const std::string event = e.is_string() ? e.get<std::string>() : "";
        const int digit = v1Digit(event);
        if (digit < 0) return ReplyJson(res, {{"error", "unknown button event " + event}}, 400);
        if (!tap) {
          // Button 3 with "long_release" gives 3003.
          state["buttonevent"] = n * 1000 + digit;
          stamp();
        } else if (event == "initial_press" && n <= 4) {
          // Only the press has a v1 code on a ZGPSwitch, and only for four buttons. Any other
          // known event, or a button above 4 where the sensor lists more inputs, leaves v1
          // unchanged but still goes to the stream.
          state["buttonevent"] = kTapCodes[n - 1];
          stamp();
        }
        ojson resource = v2ResourceLocked("button", "sensors", id,
                                          "button/" + id + "/" + std::to_string(n));
        resource["button"] = {{"button_report", {{"event", event}, {"updated", reportTime()}}},
                              {"last_event", event}};
        emitLocked(std::move(resource));
      }
    } else if (kind == "sensors" && what == "motion") {
      const bool presence = body.value("presence", true);
      state["presence"] = presence;
      stamp();
      ojson resource = v2ResourceLocked("motion", "sensors", id, "motion/" + id);
      resource["motion"] = {{"motion", presence}, {"motion_valid", true}};
      emitLocked(std::move(resource));
    } else if (kind == "sensors" && what == "temperature") {
      const int hundredths = body.value("temperature", 2000);
      state["temperature"] = hundredths;
      stamp();
      ojson resource = v2ResourceLocked("temperature", "sensors", id, "temperature/" + id);
      // v1 holds hundredths and v2 degrees: 2150 becomes 21.5. The divisor is a double because an
      // integer division would drop the fraction.
      resource["temperature"] = {{"temperature", hundredths / 100.0}, {"temperature_valid", true}};
      emitLocked(std::move(resource));
    } else if (kind == "sensors" && what == "lightlevel") {
      const int level = body.value("lightlevel", 0);
      state["lightlevel"] = level;
      stamp();
      ojson resource = v2ResourceLocked("light_level", "sensors", id, "light_level/" + id);
      // Unlike the temperature, the level is the same number in v1 and v2.
      resource["light"] = {{"light_level", level}, {"light_level_valid", true}};
      emitLocked(std::move(resource));
    } else if (kind == "sensors" && what == "battery") {
      const int level = body.value("battery", 100);
      // If "config" is new, adding it can move the record's other members, so `state` and stamp()
      // must not be used after this line.
      record["config"]["battery"] = level;
      ojson resource = v2ResourceLocked("device_power", "sensors", id, "device_power/" + id);
      // A level of 9 is "critical", 10 is "normal".
      resource["power_state"] = {{"battery_level", level},
                                 {"battery_state", level < 10 ? "critical" : "normal"}};
      emitLocked(std::move(resource));
    } else {
      return ReplyJson(res, {{"error", what + " does not apply to " + kind}}, 400);
    }
    // Answers with the whole v1 record as it stands after the change.
    ReplyJson(res, record);
  });

  server.Post("/control/eventstream/drop", [this](const auto&, auto& res) {
    // The three stream requests use only the event hub, which the stream's provider also calls
    // without mu.
    events.DropAll();
    ReplyJson(res, {{"dropped", true}});
  });
  server.Post("/control/eventstream/silence", [this](const auto&, auto& res) {
    events.SilenceAll();
    ReplyJson(res, {{"silent", true}});
  });
  server.Get("/control/eventstream", [this](const auto&, auto& res) {
    ReplyJson(res, {{"open", events.OpenCount()}});
  });

  // The HTTPS side: its port and certificate; a PUT presents a new certificate with
  // {"common_name"} (default the bridge id in lower case) and, with "new_key": true, a new key.
  server.Get("/control/tls", [this](const auto&, auto& res) {
    // Covers the `tls` pointer and httpsPort; the identity guards its certificate with a mutex of
    // its own, since handshakes read it without this one.
    std::scoped_lock lock(mu);
    if (tls == nullptr) return ReplyJson(res, {{"error", "no HTTPS"}}, 404);
    ReplyJson(res, {{"https_port", httpsPort},
                    {"common_name", tls->CommonName()},
                    {"key_sha256", tls->KeyFingerprint()}});
  });
  server.Put("/control/tls", [this](const httplib::Request& req, httplib::Response& res) {
    const ojson body = ojson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return ReplyJson(res, {{"error", "body must be a JSON object"}}, 400);
    std::scoped_lock lock(mu);
    if (tls == nullptr) return ReplyJson(res, {{"error", "no HTTPS"}}, 404);
    std::string error;
    const std::string lowerId = tarvel::AsciiLower(bridgeId);
    // With an empty body the bridge id is the common name again and the key stays, so "key_sha256"
    // in the answer changes only when "new_key" is true.
    if (!tls->Replace(body.value("common_name", lowerId), body.value("new_key", false), error)) {
      return ReplyJson(res, {{"error", error}}, 500);
    }
    ReplyJson(res, {{"https_port", httpsPort},
                    {"common_name", tls->CommonName()},
                    {"key_sha256", tls->KeyFingerprint()}});
  });
}

}  // namespace tarvel::sim
