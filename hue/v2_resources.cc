/*
 * Turns the JSON text of a v2 answer into typed records, one list per resource type.
 * ReadV2Resources parses the text and turns away refusals, then ReadV2ResourceList wraps each
 * "data" entry in an EntryReader and hands it to the read function picked by its "type". Those
 * functions pull fields through the reader, which notes odd values in `skipped`, so a bad field
 * costs that field and not the record. The records copy their texts and keep no pointer into the
 * parsed JSON. MergeV2Resources joins separate answers, which a lookup from one type to another
 * needs.
 */
#include "hue/v2_resources.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "hue/v2_events.h"

namespace hue {
namespace {

using json = nlohmann::json;

// At most this much of a bridge text goes into a skip note.
std::string shortened(std::string text) {
  constexpr size_t kMax = 64;
  if (text.size() > kMax) text.resize(kMax);
  return text;
}

// The pointer leads into `object` and is good only while that JSON lives unchanged. Anything but
// an object gives nullptr, so callers may pass values whose kind they have not checked.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member at `path` (one key, then the next, ...), or nullptr.
const json* at(const json& object, std::initializer_list<const char*> path) {
  // A JSON null at the end of the path still gives a pointer, not nullptr; this is how note() can
  // tell "null" from "missing".
  const json* node = &object;
  for (const char* key : path) {
    node = member(*node, key);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Reads the records of one resource, noting what it leaves out.
class EntryReader {
 public:
  // Keeps references to `entry` and `out`, so both must outlive the reader.
  EntryReader(const json& entry, std::string type, std::string id, V2Resources& out)
      : entry(entry), type(std::move(type)), id(std::move(id)), out(out) {}

  // The text at `path`; empty and noted when it is there but no text, empty when missing
  // and `required` is false.
  std::string text(std::initializer_list<const char*> path, bool required = false) {
    // A text that is there but empty is returned without a note, even when `required`.
    const json* value = at(entry, path);
    if (value != nullptr && value->is_string()) return value->get<std::string>();
    if (value != nullptr || required) note(path, value);
    return {};
  }

  // A whole number from 0 to 100000. Unlike text(), this notes a missing value too, so a caller
  // whose field may be absent checks with at() first.
  std::optional<int> whole(std::initializer_list<const char*> path) {
    const json* value = at(entry, path);
    if (value != nullptr && value->is_number_integer()) {
      // Read as 64 bits before the range check, so that 5000000000 is rejected and not cut down to
      // an int that might pass.
      const auto number = value->get<int64_t>();
      if (number >= 0 && number <= 100000) return static_cast<int>(number);
    }
    // Percentages sent as fractions by some firmware (60.0): taken when whole.
    if (value != nullptr && value->is_number_float()) {
      // The range is tested before the cast, because converting a double that int cannot hold is
      // undefined. 60.0 equals its cast and gives 60; 60.5 differs from 60 and ends in the note
      // below.
      const double number = value->get<double>();
      if (number >= 0 && number <= 100000 && number == static_cast<int>(number)) {
        return static_cast<int>(number);
      }
    }
    note(path, value);
    return std::nullopt;
  }

  std::vector<std::string> texts(std::initializer_list<const char*> path) {
    std::vector<std::string> values;
    const json* list = at(entry, path);
    if (list == nullptr || !list->is_array()) {
      if (list != nullptr) note(path, list);
      return values;
    }
    // Bad elements are dropped one at a time: ["candle", 7, ""] gives "candle" and two notes.
    for (const json& value : *list) {
      if (value.is_string() && !value.get<std::string>().empty()) {
        values.push_back(value.get<std::string>());
      } else {
        note(path, &value);
      }
    }
    return values;
  }

  // N of "id_v1" "/<collection>/N"; 0 without one.
  int v1Number(const char* collection) {
    const std::string idV1 = text({"id_v1"});
    if (idV1.empty()) return 0;
    // A path V1Number does not accept for this collection gives 0 like a missing one, but leaves a
    // note.
    if (auto n = V1Number(idV1, collection)) return *n;
    note({"id_v1"}, at(entry, {"id_v1"}));
    return 0;
  }

  // A device "ab1" without a name gives "device ab1: metadata.name missing". The type needs no
  // shortening, as the read functions run only for types that ReadV2ResourceList has matched
  // exactly.
  void note(std::initializer_list<const char*> path, const json* value) {
    std::string where;
    for (const char* key : path) where += (where.empty() ? "" : ".") + std::string(key);
    const char* what = value == nullptr ? "missing" : value->is_null() ? "null" : "odd";
    out.skipped.push_back(type + " " + shortened(id) + ": " + where + " " + what);
  }

  const json& entry;
  const std::string type;
  const std::string id;
  V2Resources& out;
};

void readDevice(EntryReader& r) {
  V2Device device;
  device.id = r.id;
  device.idV1 = r.text({"id_v1"});
  device.name = r.text({"metadata", "name"}, /*required=*/true);
  device.modelId = r.text({"product_data", "model_id"}, /*required=*/true);
  device.manufacturer = r.text({"product_data", "manufacturer_name"});
  device.productName = r.text({"product_data", "product_name"});
  device.swVersion = r.text({"product_data", "software_version"});
  const json* services = member(r.entry, "services");
  if (services != nullptr && services->is_array()) {
    // One malformed service is noted and passed over, and the rest still count. Kinds other than
    // the three below are ignored without a note.
    for (const json& service : *services) {
      const std::string rid = member(service, "rid") && member(service, "rid")->is_string()
                                  ? member(service, "rid")->get<std::string>()
                                  : std::string();
      const json* rtype = member(service, "rtype");
      if (rid.empty() || rtype == nullptr || !rtype->is_string()) {
        r.note({"services"}, &service);
        continue;
      }
      const std::string kind = rtype->get<std::string>();
      // The first of each kind: a device has one of each of these.
      if (kind == "contact" && device.contactId.empty()) device.contactId = rid;
      if (kind == "device_power" && device.powerId.empty()) device.powerId = rid;
      if (kind == "tamper" && device.tamperId.empty()) device.tamperId = rid;
    }
  } else {
    r.note({"services"}, services);
  }
  r.out.devices.push_back(std::move(device));
}

void readContact(EntryReader& r) {
  V2Contact contact;
  contact.id = r.id;
  contact.owner = r.text({"owner", "rid"}, /*required=*/true);
  // An unknown state is noted and leaves `open` empty, so it is not mistaken for closed. A missing
  // state was already noted by text(), hence the check for an empty text in the last branch.
  const std::string state = r.text({"contact_report", "state"}, /*required=*/true);
  if (state == "no_contact") {
    contact.open = true;
  } else if (state == "contact") {
    contact.open = false;
  } else if (!state.empty()) {
    r.note({"contact_report", "state"}, at(r.entry, {"contact_report", "state"}));
  }
  r.out.contacts.push_back(std::move(contact));
}

void readPower(EntryReader& r) {
  V2Power power;
  power.id = r.id;
  power.owner = r.text({"owner", "rid"}, /*required=*/true);
  power.idV1 = r.text({"id_v1"});
  // Mains-powered devices have a "device_power" without a battery.
  if (at(r.entry, {"power_state", "battery_level"}) != nullptr) {
    // whole() would note a missing level, so it runs only when there is one. A null or 60.5 still
    // gets a note and leaves batteryLevel empty.
    power.batteryLevel = r.whole({"power_state", "battery_level"});
  }
  r.out.powers.push_back(std::move(power));
}

void readTamper(EntryReader& r) {
  V2Tamper tamper;
  tamper.id = r.id;
  tamper.owner = r.text({"owner", "rid"}, /*required=*/true);
  // A missing or empty list gives no note; `tampered` then stays empty, which means unknown and
  // not "not tampered".
  const json* reports = member(r.entry, "tamper_reports");
  if (reports != nullptr && reports->is_array()) {
    std::string newest;  // ISO times compare as texts
    for (const json& report : *reports) {
      const json* changed = member(report, "changed");
      const json* state = member(report, "state");
      if (changed == nullptr || !changed->is_string() || state == nullptr || !state->is_string() ||
          (*state != "tampered" && *state != "not_tampered")) {
        r.note({"tamper_reports"}, &report);
        continue;
      }
      // The first usable report is taken whatever its time, as `tampered` is still empty then.
      // Later ones must be strictly newer: of 10:00, 12:00 and 11:00 on one day the second holds,
      // and of two equal times the one listed first.
      if (tamper.tampered && changed->get<std::string>() <= newest) continue;
      newest = changed->get<std::string>();
      tamper.tampered = *state == "tampered";
      // The source is replaced together with the state, by an empty text if need be, so it does
      // not describe an older report.
      const json* source = member(report, "source");
      tamper.source = source != nullptr && source->is_string() ? source->get<std::string>() : "";
    }
  } else if (reports != nullptr) {
    r.note({"tamper_reports"}, reports);
  }
  r.out.tampers.push_back(std::move(tamper));
}

void readLight(EntryReader& r) {
  V2Light light;
  light.id = r.id;
  light.lightV1 = r.v1Number("lights");
  if (at(r.entry, {"effects_v2"}) != nullptr) {
    light.effects = r.texts({"effects_v2", "action", "effect_values"});
    // Stays false when "effects_v2" lists no usable values; the older "effects" block is then
    // tried.
    light.effectsV2 = !light.effects.empty();
    if (at(r.entry, {"effects_v2", "status", "effect"}) != nullptr) {
      light.running = r.text({"effects_v2", "status", "effect"});
    }
  }
  if (light.effects.empty() && at(r.entry, {"effects"}) != nullptr) {
    light.effects = r.texts({"effects", "effect_values"});
    // Without this check a block that has no "status" would clear the `running` found under
    // "effects_v2".
    if (at(r.entry, {"effects", "status"}) != nullptr) {
      light.running = r.text({"effects", "status"});
    }
  }
  r.out.lights.push_back(std::move(light));
}

void readGroup(EntryReader& r) {
  V2Group group;
  group.id = r.id;
  group.type = r.type;
  group.groupV1 = r.v1Number("groups");
  r.out.groups.push_back(std::move(group));
}

void readSmartScene(EntryReader& r) {
  V2SmartScene scene;
  scene.id = r.id;
  scene.name = r.text({"metadata", "name"}, /*required=*/true);
  scene.groupId = r.text({"group", "rid"}, /*required=*/true);
  scene.groupType = r.text({"group", "rtype"}, /*required=*/true);
  // A missing state or any other text counts as inactive, without a note unless the value is no
  // text.
  scene.active = r.text({"state"}) == "active";
  r.out.smartScenes.push_back(std::move(scene));
}

// Moves the elements, so those left in `more` must not be read afterwards.
template <class T>
void append(std::vector<T>& into, std::vector<T>& more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
}

}  // namespace

Result<V2Resources> ReadV2Resources(std::string_view body) {
  // With exceptions off, bad text gives a discarded value, which has to be checked before anything
  // is looked up.
  const json answer = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return Fail("v2 answer is not JSON");
  const json* data = member(answer, "data");
  const json* errors = member(answer, "errors");
  // Errors refuse the answer only when there is no data with them: errors beside a filled list are
  // passed over and the list is read. An empty list without errors is a success with no records.
  const bool noData = data == nullptr || !data->is_array() || data->empty();
  if (noData && errors != nullptr && errors->is_array() && !errors->empty()) {
    const json* description = member(errors->front(), "description");
    return Fail("v2 answer refused: " + shortened(description != nullptr && description->is_string()
                                                      ? description->get<std::string>()
                                                      : std::string("(no description)")));
  }
  if (data == nullptr || !data->is_array()) return Fail("v2 answer without data");
  return ReadV2ResourceList(*data);
}

V2Resources ReadV2ResourceList(const nlohmann::json& data) {
  V2Resources out;
  if (!data.is_array()) {
    out.skipped.push_back("resource list is not a list");
    return out;
  }
  // A bad entry is noted and the loop goes on, so one does not cost the others. Event resources
  // come through here too; fields they leave out may be noted as missing, but the record is kept.
  for (const json& entry : data) {
    const json* type = member(entry, "type");
    const json* id = member(entry, "id");
    if (type == nullptr || !type->is_string() || id == nullptr || !id->is_string() ||
        id->get<std::string>().empty()) {
      out.skipped.push_back("resource without type or id");
      continue;
    }
    EntryReader reader(entry, type->get<std::string>(), id->get<std::string>(), out);
    const std::string& kind = reader.type;
    if (kind == "device") {
      readDevice(reader);
    } else if (kind == "contact") {
      readContact(reader);
    } else if (kind == "device_power") {
      readPower(reader);
    } else if (kind == "tamper") {
      readTamper(reader);
    } else if (kind == "light") {
      readLight(reader);
    } else if (kind == "room" || kind == "zone") {
      readGroup(reader);
    } else if (kind == "smart_scene") {
      readSmartScene(reader);
    } else {
      out.skipped.push_back(shortened(kind) + " not read");
    }
  }
  return out;
}

// `more` is taken by value, so its records can be moved out without touching the caller's copy.
// Nothing is merged by id: a resource present in both ends up listed twice.
void MergeV2Resources(V2Resources& into, V2Resources more) {
  append(into.devices, more.devices);
  append(into.contacts, more.contacts);
  append(into.powers, more.powers);
  append(into.tampers, more.tampers);
  append(into.lights, more.lights);
  append(into.groups, more.groups);
  append(into.smartScenes, more.smartScenes);
  append(into.skipped, more.skipped);
}

}  // namespace hue
