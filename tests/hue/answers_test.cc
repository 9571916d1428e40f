/*
 * Checks how the bridge's and the cloud's JSON answers become records: lights, sensors, rules,
 * groups, scenes, found bridges, and the success or error entries of a write. Recorded answers are
 * read from the test data directory through sampleText and sample, and hand-written ones cover the
 * edge cases. The tests pin down where the readers are strict and where they are lenient. A bad
 * key fails a light, sensor or rule list, while in a group list it costs only its own entry.
 * ParseAnswer and the readers hand back a result that holds a value or an error, so tests check
 * has_value before using the value nearly everywhere.
 */
#include "hue/answers.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace hue {
namespace {

using ojson = nlohmann::ordered_json;

// A file that cannot be opened gives empty text, with no failure raised here. The parameter list
// of ResultArrayTest calls this while tests are being registered, before one is running, so an
// EXPECT does not belong in it.
std::string sampleText(const std::string& file) {
  std::ifstream in(std::string(TARVEL_TESTDATA_DIR) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
// functions. After a failed parse the caller gets a null JSON value and goes on to its own checks.
ojson sample(const std::string& file) {
  auto answer = ParseAnswer(sampleText(file));
  EXPECT_TRUE(answer.has_value()) << file;
  return answer.value_or(ojson());
}

// Unlike ParseAnswer this throws on malformed text, so it suits only literals known to be JSON.
// The ordered type keeps members as written, which the order checks below rely on.
ojson parse(const char* text) { return ojson::parse(text); }

// Every recorded answer goes through the reader its file name says it answers; none may fail.
TEST(SampleAnswersTest, EveryRecordedAnswerReads) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TARVEL_TESTDATA_DIR)) {
    const std::string file = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    ++files;
    SCOPED_TRACE(file);
    const ojson answer = sample(file);
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the name.
    auto startsWith = [&](const char* prefix) { return file.rfind(prefix, 0) == 0; };
    // The hyphen keeps the prefixes apart: "lights-full-x.json" does not start with "light-". The
    // "-error-" and "-success-" tests look anywhere in the name and come last, so
    // "put-light-state-error-201-..." reaches them, but a name starting with "light-" would go to
    // the light reader first.
    if (startsWith("lights-full-")) {
      EXPECT_TRUE(ReadLightList(answer).has_value());
    } else if (startsWith("light-")) {
      // A single record is read with the id the caller passes, so 1 is as good as any other number
      // here.
      EXPECT_TRUE(ReadLightAnswer(1, answer).has_value());
    } else if (startsWith("sensors-full-")) {
      EXPECT_TRUE(ReadSensorList(answer).has_value());
    } else if (startsWith("sensor-")) {
      EXPECT_TRUE(ReadSensorAnswer(1, answer).has_value());
    } else if (startsWith("rules-full-")) {
      EXPECT_TRUE(ReadRuleList(answer).has_value());
    } else if (startsWith("lights-new-")) {
      EXPECT_TRUE(ReadNewLights(answer).has_value());
    } else if (startsWith("discovery-")) {
      EXPECT_TRUE(ReadDiscoveryAnswer(answer).has_value());
    } else if (file.find("-error-") != std::string::npos) {
      EXPECT_TRUE(FirstBridgeError(answer).has_value());
      EXPECT_FALSE(ReadSuccessEntries(answer).has_value());
    } else if (file.find("-success-") != std::string::npos) {
      EXPECT_TRUE(ReadSuccessEntries(answer).has_value());
    } else {
      // A new sample whose name matches no branch fails the test until a branch is added for it.
      ADD_FAILURE() << "no reader for this sample";
    }
  }
  // Without a lower bound the loop would pass silently on a directory with no samples in it.
  // Removing samples may require lowering this number.
  EXPECT_GE(files, 27);
}

TEST(SampleAnswersTest, LightListKeepsAnswerOrderAndOddLights) {
  auto lights = ReadLightList(sample("lights-full-yetanotherhueapi.json"));
  ASSERT_TRUE(lights.has_value());
  std::vector<int> ids;
  for (const auto& light : *lights) ids.push_back(light.id);
  EXPECT_EQ(ids, (std::vector<int>{100, 101, 200, 300, 400, 500}));
  const HueLight& pendant = (*lights)[2];  // on, but not reachable
  EXPECT_TRUE(pendant.state.on);
  EXPECT_FALSE(pendant.state.reachable);
  EXPECT_EQ(pendant.state.alert, "lselect");
  const HueLight& plug = (*lights)[4];  // no bri in its state
  EXPECT_EQ(plug.state.bri, 0);
  EXPECT_EQ(plug.productid, "SmartPlug_OnOff_v01-00_01");
  EXPECT_EQ((*lights)[0].productid, "");  // LCT003 has none
  // The f suffix matters: 0.3689 has no exact binary form, and its nearest float differs from its
  // nearest double, so an exact comparison with plain 0.3689 would fail.
  EXPECT_EQ((*lights)[0].state.xy[0], 0.3689f);
}

TEST(SampleAnswersTest, UnreachableSensorsKeepTheirNulls) {
  auto sensors = ReadSensorList(sample("sensors-full-robmarkcole-unreachable-2018.json"));
  ASSERT_TRUE(sensors.has_value());
  ASSERT_EQ(sensors->size(), 18u);
  auto temperature = std::find_if(sensors->begin(), sensors->end(),
                                  [](const HueSensor& s) { return s.id == 30; });
  ASSERT_NE(temperature, sensors->end());
  EXPECT_EQ(temperature->type, "ZLLTemperature");
  // A null member must stay in the state as null. Were it dropped, at() would throw instead of
  // returning a value to test.
  EXPECT_TRUE(temperature->state.at("temperature").is_null());
  EXPECT_EQ(temperature->state.at("lastupdated"), "none");
  EXPECT_TRUE(temperature->config.at("battery").is_null());
  // 18 records end at id 33, so an id is not a position in the list; look sensors up by id, as
  // above.
  EXPECT_EQ(sensors->back().id, 33);
}

TEST(SampleAnswersTest, SensorListWithGapsAndMissingKeys) {
  auto sensors = ReadSensorList(sample("sensors-full-robmarkcole-2017.json"));
  ASSERT_TRUE(sensors.has_value());
  ASSERT_EQ(sensors->size(), 21u);
  const HueSensor& daylight = sensors->front();
  EXPECT_EQ(daylight.type, "Daylight");
  EXPECT_EQ(daylight.uniqueid, "");
  // Asked with contains, since at() would throw for the absent key. A missing battery is not the
  // same as the null one in the test above.
  EXPECT_FALSE(daylight.config.contains("battery"));
  EXPECT_EQ((*sensors)[1].state.at("buttonevent"), 2003);
}

TEST(SampleAnswersTest, SingleRecordsAndRules) {
  auto living = ReadLightAnswer(9, sample("light-color-livingcolors-node-hue-api.json"));
  ASSERT_TRUE(living.has_value());
  EXPECT_EQ(living->id, 9);
  EXPECT_FALSE(living->state.on);
  EXPECT_EQ(living->state.bri, 0);
  EXPECT_EQ(living->state.ct, 0);
  EXPECT_EQ(living->productid, "");

  auto daylight = ReadSensorAnswer(1, sample("sensor-daylight-unconfigured-tobiasweis.json"));
  ASSERT_TRUE(daylight.has_value());
  EXPECT_TRUE(daylight->state.at("daylight").is_null());
  EXPECT_EQ(daylight->state.at("lastupdated"), "none");

  auto tap = ReadSensorAnswer(2, sample("sensor-zgpswitch-hue-tap-node-hue-api.json"));
  ASSERT_TRUE(tap.has_value());
  // nlohmann::json takes a braced list of pairs that start with text as an object. Comparing the
  // whole config shows that no member was added to it.
  EXPECT_EQ(tap->config, nlohmann::json({{"on", true}}));

  auto rules = ReadRuleList(sample("rules-full-rocker-2018.json"));
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(rules->size(), 13u);
  EXPECT_EQ(rules->front(), (HueRule{1, "Dimmer Switch 2 on0"}));
}

TEST(SampleAnswersTest, NewLightsWithOnlyALastScan) {
  auto found = ReadNewLights(sample("lights-new-lastscan-timestamp-node-hue-api-2013.json"));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->ids.empty());
  EXPECT_EQ(found->lastscan, "2013-06-15T14:45:23");
}

TEST(SampleAnswersTest, CloudDiscovery) {
  auto bridges = ReadDiscoveryAnswer(sample("discovery-cloud-bts-lasalle-2024.json"));
  ASSERT_TRUE(bridges.has_value());
  ASSERT_EQ(bridges->size(), 1u);
  // The second member stays empty because the answer supplies only the address, the id and the
  // port.
  EXPECT_EQ(bridges->front(), (HueBridge{"192.168.52.182", "", "XXXXXXXXXXXXXXXX", 443}));
}

// When error is set, merged and entries are not looked at, so failing cases fill them with "" and
// 0. The answer is a std::string because sampleText returns its text by value.
struct ResultCase {
  const char* name;
  std::string answer;
  const char* error;  // nullptr: success
  const char* merged;
  size_t entries;
};

class ResultArrayTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultArrayTest, FirstErrorWinsAndSuccessKeysMerge) {
  const auto& c = GetParam();
  auto result = ReadSuccessEntries(ojson::parse(c.answer));
  if (c.error != nullptr) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // Comparing the dumped text also checks member order: "username" must come before "clientkey",
  // which a key-sorted object would reverse.
  EXPECT_EQ(result->merged.dump(), c.merged);
  // Counts the success elements, not the merged keys. SuccessText has one entry yet merges to {},
  // and SeveralSuccessesMerge has four elements of which "junk" and {"other":2} are passed over,
  // leaving 2.
  EXPECT_EQ(result->entries.size(), c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ResultArrayTest,
    ::testing::Values(
        ResultCase{"LinkButton", sampleText("post-api-error-101-bts-lasalle-2024.json"),
                   "ERROR 101 []: \"link button not pressed\"", "", 0},
        ResultCase{"TwoErrorsFirstWins", sampleText("post-api-error-7-and-2-ruhue-2012.json"),
                   "ERROR 7 [/username]: \"invalid value, burges, for parameter, username\"",
                   "", 0},
        ResultCase{"DeviceOff",
                   sampleText("put-light-state-error-201-device-off-home-assistant.json"),
                   "ERROR 201 [/lights/20/state/bri]: \"parameter, bri, is not modifiable. "
                   "Device is set to off.\"",
                   "", 0},
        ResultCase{"SuccessObject", sampleText("put-light-state-success-ruhue-2012.json"),
                   nullptr, R"({"/lights/1/state/on":false})", 1},
        ResultCase{"SuccessText", sampleText("delete-whitelist-success-text-ruhue-2012.json"),
                   nullptr, "{}", 1},
        ResultCase{"ClientKey", sampleText("post-api-success-clientkey-bts-lasalle-2024.json"),
                   nullptr, R"({"username":"XXXXXXXX","clientkey":"YYYYYYYY"})", 1},
        ResultCase{"TypeAsText",
                   R"([{"error":{"type":"101","address":"","description":"link button not pressed"}}])",
                   "ERROR 101 []: \"link button not pressed\"", "", 0},
        ResultCase{"ErrorWithNothingInIt", R"([{"error":null}])", "ERROR 0 []: \"\"", "", 0},
        ResultCase{"ErrorAfterSuccess",
                   R"([{"success":{"/lights/1/state/on":true}},
                       {"error":{"type":201,"address":"/lights/1/state/bri","description":"off"}}])",
                   "ERROR 201 [/lights/1/state/bri]: \"off\"", "", 0},
        ResultCase{"SeveralSuccessesMerge",
                   R"([{"success":{"/a":1}},"junk",{"other":2},{"success":{"/b":[0.1,0.2]}}])",
                   nullptr, R"({"/a":1,"/b":[0.1,0.2]})", 2},
        ResultCase{"EmptyArray", "[]", nullptr, "{}", 0},
        ResultCase{"ObjectIsNoResultList", R"({"success":{"/a":1}})",
                   "answer is not a result list", "", 0}),
    [](const auto& info) { return info.param.name; });

// The error is a fragment to be found in the message, not the whole message; passing cases leave
// it empty and it is not read.
struct ListCase {
  const char* name;
  const char* answer;
  int count;  // -1: the list fails
  const char* error;
};

class ListKeysTest : public ::testing::TestWithParam<ListCase> {};

// Brings the three list types down to one result type, so a single loop can check them; an error
// is passed on unchanged.
template <class List>
Result<size_t> sizeOf(const Result<List>& list) {
  if (!list) return std::unexpected(list.error());
  return list->size();
}

// The same answer goes to three readers, so they must agree on keys whatever the records hold. One
// bad key fails the whole list, even beside a good one as in WordKey. 99999999999 is all digits
// but beyond 2147483647, the largest 32-bit int, and must be refused rather than wrapped.
TEST_P(ListKeysTest, DecimalKeysOnly) {
  const auto& c = GetParam();
  const ojson answer = parse(c.answer);
  for (const Result<size_t>& result :
       {sizeOf(ReadLightList(answer)), sizeOf(ReadSensorList(answer)),
        sizeOf(ReadRuleList(answer))}) {
    if (c.count < 0) {
      ASSERT_FALSE(result.has_value());
      EXPECT_NE(result.error().text.find(c.error), std::string::npos) << result.error().text;
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(*result, static_cast<size_t>(c.count));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ListKeysTest,
    ::testing::Values(ListCase{"Empty", "{}", 0, ""},
                      ListCase{"OddRecordsStillCount", R"({"1":null,"2":"x","3":{}})", 3, ""},
                      ListCase{"LeadingZero", R"({"07":{}})", 1, ""},
                      ListCase{"WordKey", R"({"1":{},"abc":{}})", -1, "\"abc\""},
                      ListCase{"NegativeKey", R"({"-1":{}})", -1, "\"-1\""},
                      ListCase{"SpaceInKey", R"({" 1":{}})", -1, "not a decimal id"},
                      ListCase{"TooBigForAnId", R"({"99999999999":{}})", -1, "99999999999"},
                      ListCase{"EmptyKey", R"({"":{}})", -1, "not a decimal id"},
                      ListCase{"ArrayIsNoList", "[]", -1, "list"},
                      ListCase{"TextIsNoList", "\"lights\"", -1, "list"}),
    [](const auto& info) { return info.param.name; });

TEST(AnswerTest, TextThatIsNoJsonFails) {
  for (const char* body : {"", "<html>busy</html>", "{\"1\":"}) {
    auto answer = ParseAnswer(body);
    ASSERT_FALSE(answer.has_value()) << body;
    EXPECT_EQ(answer.error().text, "answer is not JSON");
  }
}

TEST(AnswerTest, BridgeErrorFoundOnlyInResultArrays) {
  auto error = FirstBridgeError(
      parse(R"([{"error":{"type":1,"address":"/lights","description":"unauthorized user"}}])"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, (HueBridgeError{1, "/lights", "unauthorized user"}));
  // An "error" member nested in an object's record is not a refusal; only elements of a top-level
  // array count.
  EXPECT_FALSE(FirstBridgeError(parse(R"({"1":{"error":{"type":1}}})")).has_value());
  EXPECT_FALSE(FirstBridgeError(parse(R"([{"success":{}}])")).has_value());
}

TEST(AnswerTest, NewLightsListsEveryKeyButLastScan) {
  auto found = ReadNewLights(parse(R"({"7":{"name":"Hue Lamp 7"},"lastscan":"active","12":{}})"));
  ASSERT_TRUE(found.has_value());
  // Ids stay text and in answer order: sorted as text, "12" would come before "7".
  EXPECT_EQ(found->ids, (std::vector<std::string>{"7", "12"}));
  EXPECT_EQ(found->lastscan, "active");
  EXPECT_FALSE(ReadNewLights(parse("[]")).has_value());
}

TEST(AnswerTest, DiscoverySkipsEntriesNoRequestCouldReach) {
  auto bridges = ReadDiscoveryAnswer(parse(
      R"([{"id":"a","internalipaddress":"10.0.0.2","port":443},{"id":"b"},"x",
          {"internalipaddress":"10.0.0.3","id":12},{"id":"c","internalipaddress":null}])"));
  ASSERT_TRUE(bridges.has_value());
  // Of five entries two remain: "b" has no address, "x" is not an object and the address of "c" is
  // null. A numeric id, 12, is read as the text "12", and a missing port leaves the record's
  // default.
  ASSERT_EQ(bridges->size(), 2u);
  EXPECT_EQ((*bridges)[0], (HueBridge{"10.0.0.2", "", "a", 443}));
  EXPECT_EQ((*bridges)[1], (HueBridge{"10.0.0.3", "", "12"}));
  // An empty array is a successful answer with no bridges, whereas an object is an error.
  EXPECT_TRUE(ReadDiscoveryAnswer(parse("[]"))->empty());
  EXPECT_FALSE(ReadDiscoveryAnswer(parse(R"({"id":"a"})")).has_value());
}

// Groups and scenes are made by apps: one odd entry costs that entry, never the list.
TEST(AnswerTest, GroupsAndScenesAreReadLeniently) {
  auto groups = ReadGroupList(parse(R"({
      "1": {"name": "Living \"room\" \ud83d\udecb", "type": "Room", "lights": ["1", "5", "x", 7, -2, null],
            "state": {"all_on": false, "any_on": "true"}, "action": {"on": true, "bri": "200", "ct": 366}},
      "abc": {"name": "not an id", "type": "Room"},
      "2": {"name": "Empty", "type": "Zone", "lights": "1", "state": null, "action": [1]},
      "3": "not a record"})"));
  ASSERT_TRUE(groups.has_value());
  // Four keys give three groups: "abc" is dropped for its key, while "3" is kept with nothing but
  // its id although its record is only text.
  ASSERT_EQ(groups->size(), 3u);
  const HueGroup& living = (*groups)[0];
  EXPECT_EQ(living.id, 1);
  // The escaped surrogate pair must come out as one character of four UTF-8 bytes.
  EXPECT_EQ(living.name, "Living \"room\" \xF0\x9F\x9B\x8B");
  // "1", "5" and 7 are taken, as text or number; "x", -2 and null are left out without losing the
  // group.
  EXPECT_EQ(living.lights, (std::vector<int>{1, 5, 7}));
  EXPECT_TRUE(living.state.any_on);
  EXPECT_FALSE(living.state.all_on);
  EXPECT_TRUE(living.action.on);
  EXPECT_EQ(living.action.bri, 200);
  EXPECT_EQ(living.action.ct, 366);
  // Members of the wrong shape fall back to defaults: lights as text gives no lights, and a null
  // state or an array as action changes nothing.
  EXPECT_EQ((*groups)[1], (HueGroup{.id = 2, .name = "Empty", .type = "Zone"}));
  EXPECT_EQ((*groups)[2], (HueGroup{.id = 3}));
  EXPECT_FALSE(ReadGroupList(parse("[]")).has_value());

  auto scenes = ReadSceneList(parse(R"({
      "LivBright000001": {"name": "Bright", "type": "GroupScene", "group": "1"},
      "4e1c6b20e-on-0": {"name": 12, "type": "LightScene"},
      "x": {"group": 9}})"));
  ASSERT_TRUE(scenes.has_value());
  // Scene keys are free text, so none is refused for its form. Numbers become text, 12 to "12" and
  // 9 to "9", and missing members become empty.
  EXPECT_EQ(*scenes, (std::vector<HueScene>{{"LivBright000001", "Bright", "GroupScene", "1"},
                                            {"4e1c6b20e-on-0", "12", "LightScene", ""},
                                            {"x", "", "", "9"}}));
  EXPECT_FALSE(ReadSceneList(parse("null")).has_value());
  // A bridge refusal arrives as an array, so a single group's answer must not accept one as a
  // record.
  EXPECT_FALSE(ReadGroupAnswer(4, parse("[]")).has_value());
}

}  // namespace
}  // namespace hue
