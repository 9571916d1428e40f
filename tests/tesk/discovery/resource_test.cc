/*
 * Checks the JSON form of a discovery Resource, first for the one ServiceResource builds and then
 * for one filled by hand. Together they pin the member order and the difference between absent and
 * empty members.
 */
#include "tesk/discovery/resource.h"

#include <string>

#include <gtest/gtest.h>

namespace tesk::discovery {
namespace {

TEST(ResourceTest, ServiceResourceWritesEveryMemberInOrderWithNulls) {
  nlohmann::ordered_json j = ServiceResource();
  ASSERT_TRUE(j["author"].is_string());
  EXPECT_NE(j["author"].get<std::string>().find('@'), std::string::npos);
  // The author is checked only for its form and then replaced, so the full comparison doesn't
  // depend on its text. Assigning to an existing key keeps its place in ordered JSON.
  j["author"] = "A";
  EXPECT_EQ(j.dump(),
            R"({"resource_name":"hue","resource_type":"ad","resource_full_name":"",)"
            R"("description":"","author":"A","version":"1","package_name":"tarvel","state":"",)"
            R"("app_info":{"services":null},"adapter_info":{"fw_version":"all",)"
            R"("technology":"hue","hw_dependency":null,)"
            R"("network_management_type":"inclusion_exclusion","services":null},)"
            R"("config_required":false,"configs":null,"props":null,"doc_url":"",)"
            R"("is_instance_configurable":false,"instance_id":"1"})");
}

TEST(ResourceTest, PresentMapsAndListsAreWritten) {
  Resource r;
  r.Configs = TextMap{{"k", "v"}};
  // Set but empty, so it is written as {}, whereas props, never set, stays null.
  r.AdapterInfo.HwDependency = TextMap{};
  r.AppInfo.Services = std::vector<tesktype::Service>{};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j["configs"].dump(), R"({"k":"v"})");
  EXPECT_EQ(j["adapter_info"]["hw_dependency"].dump(), "{}");
  EXPECT_EQ(j["app_info"]["services"].dump(), "[]");
  EXPECT_TRUE(j["props"].is_null());
}

}  // namespace
}  // namespace tesk::discovery
