/*
 * Pins the JSON text that TeskMessage::SerializeToJson produces, down to member order, number
 * format and escaping. Each test builds a message through a factory function, by setting fields,
 * or by parsing bytes, then compares the whole text or searches it for a fragment. Factory-made
 * messages compared whole first pass through fixed, since their time and uid differ on each run. A
 * parameterized suite feeds in one Value per case, and the remaining tests cover values that can't
 * be written, a read-and-write round trip and a record nested in the message.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "tesk/codec/message.h"
#include "tesk/codec/thing.h"

namespace tesk {
namespace {

constexpr const char* kCtime = "2024-05-01T14:03:09.12+02:00";
constexpr const char* kUid = "0b6a5c1e-4f7d-4c1a-9d2e-3f4a5b6c7d8e";

// Fixes the stamps NewMessage draws from the clock and the random source.
TeskMessage fixed(TeskMessage m) {
  m.CreationTime = kCtime;
  m.UID = kUid;
  return m;
}

TEST(MessageWriterTest, NewReportWithoutTagsOrPropsHasTheExactWireForm) {
  TeskMessage m = fixed(NewIntMessage("evt.lvl.report", "out_lvl_switch", 50));
  // Tags and props that were not given are written as null, and corid as an empty string, but
  // resp_to and src are left out altogether while unset.
  EXPECT_EQ(m.SerializeToJson().value(),
            R"({"type":"evt.lvl.report","serv":"out_lvl_switch","val_t":"int","val":50,)"
            R"("tags":null,"props":null,"ver":"1","corid":"","ctime":")" +
                std::string(kCtime) + R"(","uid":")" + kUid + R"("})");
}

TEST(MessageWriterTest, AnswerCarriesCorrelationAndOptionalMembersInOrder) {
  TeskMessage request;
  request.UID = "req-1";
  // Empty Props and Tags are not the same as absent ones: they come out as {} and [], not null.
  // The request's UID, "req-1", becomes the answer's corid.
  TeskMessage m =
      fixed(NewStringMessage("evt.app.config_report", "hue", "ok", Props{}, Tags{}, &request));
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:ui/ad:1";
  m.Source = "hue";
  EXPECT_EQ(m.SerializeToJson().value(),
            R"({"type":"evt.app.config_report","serv":"hue","val_t":"string","val":"ok",)"
            R"("tags":[],"props":{},"ver":"1","corid":"req-1",)"
            R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:ui/ad:1","src":"hue","ctime":")" +
                std::string(kCtime) + R"(","uid":")" + kUid + R"("})");
}

TEST(MessageWriterTest, TagsInOrderAndPropsInByteOrder) {
  TeskMessage m;
  m.Tags = Tags{"z", "a<"};
  // Props are sorted by byte value whatever order they are given in, so "Unit" (0x55) comes before
  // "a" (0x61) and "unit" (0x75).
  m.Properties = Props{{"unit", "C"}, {"Unit", "F"}, {"a", "&"}};
  const std::string json = m.SerializeToJson().value();
  EXPECT_NE(json.find(R"("tags":["z","a\u003c"],"props":{"Unit":"F","a":"\u0026","unit":"C"})"),
            std::string::npos)
      << json;
}

// The val text is spliced unchanged into the expected JSON, so a string case must bring its own
// quotes and escapes. The name becomes part of the test's name, so it must be unique and
// alphanumeric.
struct ValCase {
  const char* name;
  Value value;
  const char* val;  // the expected "val" text
};

class WriteValTest : public ::testing::TestWithParam<ValCase> {};

TEST_P(WriteValTest, WritesTheValueInItsJsonForm) {
  TeskMessage m;
  m.Value = GetParam().value;
  // Must never show up in the output, not even in the Empty case, where Value holds nothing and
  // null is written.
  m.ValueObj = "ignored";
  EXPECT_EQ(m.SerializeToJson().value(),
            std::string(R"({"type":"","serv":"","val_t":"","val":)") + GetParam().val +
                R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})");
}

tesktype::Interface levelSet() {
  return {.Type = "in", .MsgType = "cmd.lvl.set", .ValueType = "int", .Version = "1"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteValTest,
    ::testing::Values(
        ValCase{"Empty", Value{}, "null"}, ValCase{"True", Value{true}, "true"},
        ValCase{"False", Value{false}, "false"},
        ValCase{"Int", Value{int64_t{-9223372036854775807 - 1}}, "-9223372036854775808"},
        ValCase{"WholeFloat", Value{22.0}, "22"}, ValCase{"Float", Value{21.5}, "21.5"},
        ValCase{"TinyFloat", Value{1e-7}, "1e-7"}, ValCase{"HugeFloat", Value{1e21}, "1e+21"},
        ValCase{"StringEscaped", Value{std::string("<b>\xFF")}, R"("\u003cb\u003e\ufffd")"},
        ValCase{"StrMapByteOrder", Value{StrMap{{"b", "2"}, {"B", "1"}, {"a", "3"}}},
                R"({"B":"1","a":"3","b":"2"})"},
        ValCase{"IntMap", Value{IntMap{{"x", 1}, {"y", -2}}}, R"({"x":1,"y":-2})"},
        ValCase{"FloatMap", Value{FloatMap{{"t", 22.0}, {"u", 0.5}}}, R"({"t":22,"u":0.5})"},
        ValCase{"BoolMap", Value{BoolMap{{"on", true}}}, R"({"on":true})"},
        ValCase{"EmptyMap", Value{StrMap{}}, "{}"},
        ValCase{"StrArray", Value{StrArray{"a", "b"}}, R"(["a","b"])"},
        ValCase{"EmptyArray", Value{IntArray{}}, "[]"},
        ValCase{"IntArray", Value{IntArray{1, 2}}, "[1,2]"},
        ValCase{"FloatArray", Value{FloatArray{1.0, 2.5}}, "[1,2.5]"},
        ValCase{"BoolArray", Value{BoolArray{true, false}}, "[true,false]"},
        ValCase{"Record", ObjectOf(levelSet()),
                R"({"intf_t":"in","msg_t":"cmd.lvl.set","val_t":"int","ver":"1"})"},
        ValCase{"MapAsObject", ObjectOf(StrMap{{"b", "x"}, {"a", "y"}}), R"({"a":"y","b":"x"})"}),
    [](const auto& info) { return info.param.name; });

TEST(MessageWriterTest, FailsForValuesJsonCannotHold) {
  // JSON has no form for NaN or infinity. One such value must fail the whole message wherever it
  // sits: alone, in a map, in an array beside a finite 1.0, or in an object.
  const Value cases[] = {
      Value{std::nan("")},
      Value{HUGE_VAL},
      Value{FloatMap{{"a", -HUGE_VAL}}},
      Value{FloatArray{1.0, std::nan("")}},
      Value{ObjectValue{{"a", std::nan("")}}},
  };
  for (const auto& v : cases) {
    TeskMessage m;
    m.Value = v;
    EXPECT_FALSE(m.SerializeToJson().has_value());
  }
}

TEST(MessageWriterTest, ReceivedMessageWrittenAgainLosesVersionAndTags) {
  auto [m, status] =
      NewMessageFromBytes(R"({"type":"evt.x","serv":"s","val_t":"float","val":22.0,"tags":["t"],)"
                          R"("props":{"unit":"C"},"ver":"1","corid":"","ctime":"c","uid":"u"})");
  EXPECT_EQ(m.SerializeToJson().value(),
            R"({"type":"evt.x","serv":"s","val_t":"float","val":22,"tags":null,)"
            R"("props":{"unit":"C"},"ver":"","corid":"","ctime":"c","uid":"u"})");
}

TEST(MessageWriterTest, InclusionReportTravelsAsObjectValue) {
  tesktype::ThingInclusionReport report;
  report.Address = "l3";
  report.Groups = std::vector<std::string>{"ch_0"};
  report.Services = std::vector<tesktype::Service>{};
  TeskMessage m = NewMessage("evt.thing.inclusion_report", "hue", "object", ObjectOf(report));
  const std::string json = m.SerializeToJson().value();
  EXPECT_NE(json.find(R"("val":{"integr_id":"","address":"l3",)"), std::string::npos) << json;
  // The first "tags":null belongs to the report, the second, after the closing brace, to the
  // message around it. Services was set to an empty list and gives [], while the unset prop_set
  // gives null.
  EXPECT_NE(json.find(R"("tags":null,"groups":["ch_0"],"prop_set":null,)"
                      R"("tech_specific_props":null,"services":[]},"tags":null)"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace tesk
