/*
 * Checks how the inclusion report and its nested records turn into JSON, and how an Interface is
 * read back from it. The writing tests go through written, which converts a record to ordered JSON
 * and then to text, so the order of members is part of what they check. The reading test calls
 * from_json on an Interface that is already filled.
 */
#include "tesk/codec/thing.h"

#include <string>

#include <gtest/gtest.h>

#include "common/json_writer.h"

namespace tesk::tesktype {
namespace {

template <class T>
std::string written(const T& record) {
  nlohmann::ordered_json j = record;
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns one.
  EXPECT_TRUE(WriteJson(j, out).has_value());
  return out;
}

TEST(ThingTest, EmptyReportWritesEveryMemberWithAbsentListsNull) {
  EXPECT_EQ(written(ThingInclusionReport{}),
            R"({"integr_id":"","address":"","type":"","product_hash":"","alias":"",)"
            R"("comm_tech":"","product_id":"","product_name":"","manufacturer_id":"",)"
            R"("device_id":"","hw_ver":"","sw_ver":"","power_source":"","wakeup_interval":"",)"
            R"("security":"","tags":null,"groups":null,"prop_set":null,)"
            R"("tech_specific_props":null,"services":null})");
}

TEST(ThingTest, ReportWithEmptyAndFilledListsAndMaps) {
  ThingInclusionReport r;
  r.Address = "s7";
  r.CommTechnology = "hue";
  r.Tags = std::vector<std::string>{};
  r.Groups = std::vector<std::string>{"ch_0"};
  // Given out of order on purpose: the keys come out sorted, set_a before set_b and y before z,
  // and 2.0 is written as 2.
  r.PropSets = std::map<std::string, PropMap>{{"set_b", {}}, {"set_a", {{"z", 1}, {"y", 2.0}}}};
  r.TechSpecificProps = std::map<std::string, std::string>{};
  Service s;
  s.Name = "sensor_temp";
  s.Address = "/rt:dev/rn:hue/ad:1/sv:sensor_temp/ad:s7_0";
  s.Enabled = true;
  s.Props = PropMap{{"sup_units", nlohmann::ordered_json::array({"C"})}};
  s.Interfaces = std::vector<Interface>{{"out", "evt.sensor.report", "float", "1"}};
  r.Services = std::vector<Service>{s};
  const std::string json = written(r);
  EXPECT_NE(json.find(R"("tags":[],"groups":["ch_0"],)"
                      R"("prop_set":{"set_a":{"y":2,"z":1},"set_b":{}},"tech_specific_props":{},)"
                      R"("services":[{"name":"sensor_temp","alias":"",)"
                      R"("address":"/rt:dev/rn:hue/ad:1/sv:sensor_temp/ad:s7_0","enabled":true,)"
                      R"("groups":null,"props":{"sup_units":["C"]},"tags":null,"prop_set_ref":"",)"
                      R"("interfaces":[{"intf_t":"out","msg_t":"evt.sensor.report",)"
                      R"("val_t":"float","ver":"1"}]}]})"),
            std::string::npos)
      << json;
}

TEST(ThingTest, InterfaceReadsOnlyTheMembersPresent) {
  Interface intf{.Type = "in", .MsgType = "cmd.a", .ValueType = "int", .Version = "1"};
  // Reading overlays the record instead of resetting it. Only msg_t changes; the null val_t and
  // the missing intf_t and ver keep their old values, and the unknown member is ignored. Input
  // that is not an object throws.
  from_json(nlohmann::json::parse(R"({"msg_t":"cmd.b","val_t":null,"other":1})"), intf);
  EXPECT_EQ(intf.Type, "in");
  EXPECT_EQ(intf.MsgType, "cmd.b");
  EXPECT_EQ(intf.ValueType, "int");
  EXPECT_EQ(intf.Version, "1");
  EXPECT_THROW(from_json(nlohmann::json::parse("[1]"), intf), nlohmann::json::type_error);
}

}  // namespace
}  // namespace tesk::tesktype
