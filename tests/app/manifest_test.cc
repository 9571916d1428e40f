/*
 * Checks the manifest that describes the application's settings, blocks, buttons and services.
 * Small JSON texts are written to a temporary file and loaded, then looked up by id or converted
 * back to JSON and compared as exact text. The last tests load the manifest from the defaults
 * directory and check that its ids, commands and cross-references fit together. The expected texts
 * fix member order as well as content.
 */
#include "src/app/manifest.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tarvel::model {
namespace {

const std::string kShippedManifest = TARVEL_SOURCE_DIR "/defaults/app-manifest.json";

class ManifestTest : public ::testing::Test {
 protected:
  // Goes through a real file rather than a string, so opening, parsing and logging are all
  // covered. The status is returned for the test to judge.
  tesk::Status Load(std::string_view content) {
    dir.WriteFile("app-manifest.json", content);
    return manifest.LoadFromFile(dir.Join("app-manifest.json"));
  }

  testing::TempDir dir;
  testing::LogCapture log;
  Manifest manifest;
};

// Ids may occur twice and the first entry wins: the second "connect" block is hidden, so a visible
// result proves that the first one was found.
TEST_F(ManifestTest, LookupsReturnTheFirstMatchOrNothing) {
  ASSERT_TRUE(Load(R"({
    "configs": [{"id": "dimmer_range_mode"}],
    "ui_blocks": [{"id": "connect"}, {"id": "settings"}, {"id": "connect", "hidden": true}],
    "ui_buttons": [{"id": "sync", "label": {"en": "first"}}, {"id": "sync", "label": {"en": "second"}}]
  })"));
  ASSERT_NE(manifest.GetButton("sync"), nullptr);
  EXPECT_EQ(manifest.GetButton("sync")->Label->at("en"), "first");
  ASSERT_NE(manifest.GetUIBlock("connect"), nullptr);
  EXPECT_FALSE(manifest.GetUIBlock("connect")->Hidden);
  EXPECT_EQ(manifest.GetAppConfig("errors"), nullptr);
  EXPECT_EQ(manifest.GetButton("SYNC"), nullptr) << "ids match exactly";
  EXPECT_EQ(manifest.GetUIBlock("missing"), nullptr);

  // A lookup returns a pointer to the manifest's own entry, not to a copy. Hiding a button through
  // it changes the list that is later converted to JSON, and leaves the second "sync" alone.
  manifest.GetButton("sync")->Hidden = true;
  EXPECT_TRUE((*manifest.UIButtons)[0].Hidden);
  EXPECT_FALSE((*manifest.UIButtons)[1].Hidden);

  // Nothing has been loaded, so the lists themselves are unset; lookups must answer null here as
  // well.
  Manifest empty;
  EXPECT_EQ(empty.GetButton("sync"), nullptr);
  EXPECT_EQ(empty.GetAppConfig("errors"), nullptr);
}

// An empty list that was loaded is written as [], a list that was absent as null, and the two must
// stay distinct. The auth and app_state objects are written in full with empty strings, even
// though the file names neither.
TEST_F(ManifestTest, OnlyConfigsLoadsAndTheRestIsSentNullOrEmpty) {
  ASSERT_TRUE(Load(R"({"configs": []})"));
  EXPECT_TRUE(log.Contains("<manifest> Loading flow from file : " + dir.Join("app-manifest.json")));
  nlohmann::ordered_json sent = manifest;
  EXPECT_EQ(sent.dump(),
            R"({"configs":[],"ui_blocks":null,"ui_buttons":null,)"
            R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"",)"
            R"("secret":"","partner_id":"","auth_endpoint":""},"init_flow":null,"services":null,)"
            R"("app_state":{"app":"","connection":"","config":"","auth":"",)"
            R"("last_error_text":"","last_error_code":""},"config_state":null})");
}

// Each record gives only a few members and the output must still contain all of them: null for
// unset labels, lists and defaults, "" for text and false for flags. The "null" in the service's
// val_t is ordinary text and keeps its quotes.
TEST_F(ManifestTest, RecordsAreWrittenWithEveryMember) {
  ASSERT_TRUE(Load(R"({
    "configs": [{"id": "errors", "ui": {"type": "input_readonly"}}],
    "ui_blocks": [{"id": "connect", "configs": ["errors"]}],
    "ui_buttons": [{"id": "connect", "req": {"serv": "hue", "intf_t": "cmd.bridge.connect"}}],
    "services": [{"name": "hue", "interfaces": [{"intf_t": "in", "msg_t": "cmd.system.sync", "val_t": "null", "ver": "1"}]}]
  })"));
  nlohmann::ordered_json sent = manifest;
  EXPECT_EQ(sent["configs"][0].dump(),
            R"({"id":"errors","label":null,"val_t":"","ui":{"type":"input_readonly","select":null},)"
            R"("val":{"default":null},"is_required":false,"config_point":"","hidden":false})");
  EXPECT_EQ(sent["ui_blocks"][0].dump(),
            R"({"id":"connect","header":null,"text":null,"configs":["errors"],"buttons":null,)"
            R"("footer":null,"hidden":false})");
  EXPECT_EQ(sent["ui_buttons"][0].dump(),
            R"({"id":"connect","label":null,"req":{"serv":"hue","intf_t":"cmd.bridge.connect","val":""},)"
            R"("hidden":false})");
  EXPECT_EQ(sent["services"][0].dump(),
            R"({"name":"hue","alias":"","address":"","interfaces":[{"intf_t":"in",)"
            R"("msg_t":"cmd.system.sync","val_t":"null","ver":"1"}]})");
}

// "Type" stands before "type" in the auth object, so a reader taking the first name that matches
// in any case would give "none". The expected "oauth" shows that the exact name takes priority.
TEST_F(ManifestTest, MemberNamesMatchExactlyFirstThenInAnyCase) {
  ASSERT_TRUE(Load(R"({"UI_Buttons": [{"ID": "sync", "Hidden": true,
                       "REQ": {"Intf_T": "cmd.system.sync"}}],
                       "auth": {"Type": "none", "type": "oauth"}, "unknown": [1]})"));
  ASSERT_NE(manifest.GetButton("sync"), nullptr);
  EXPECT_TRUE(manifest.GetButton("sync")->Hidden);
  EXPECT_EQ(manifest.GetButton("sync")->Req.IntfT, "cmd.system.sync");
  EXPECT_EQ(manifest.Auth.Type, "oauth");
}

// A file that cannot be opened logs one line. Bad syntax, wrong member types and a wrong top level
// all share another, and in each case the load itself returns failure.
TEST_F(ManifestTest, BadFilesAreReportedWithTheirLogLines) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* wantLine;
  } cases[] = {
      {"missing file", nullptr, "<manifest> Can't open manifest file."},
      {"not JSON", "{\"configs\": [", "<FlMan> Can't unmarshal manifest file."},
      {"wrong member type", R"({"ui_buttons": [{"id": "sync", "hidden": "yes"}]})",
       "<FlMan> Can't unmarshal manifest file."},
      {"list expected", R"({"configs": {"id": "errors"}})",
       "<FlMan> Can't unmarshal manifest file."},
      {"not an object", "[]", "<FlMan> Can't unmarshal manifest file."},
  };
  for (const auto& c : cases) {
    // Several cases expect the same line, so one left from an earlier case would otherwise satisfy
    // the check.
    log.Clear();
    Manifest bad;
    std::string path = dir.Join(std::string(c.name) + ".json");
    if (c.content != nullptr) dir.WriteFile(std::string(c.name) + ".json", c.content);
    auto loaded = bad.LoadFromFile(path);
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_TRUE(log.Contains(c.wantLine)) << c.name;
  }
}

// Ties the manifest to the ids and commands used elsewhere. A renamed button or command shows up
// here, not as a null lookup at run time.
TEST(ShippedManifestTest, LoadsWithEveryIdTheRouterAdjusts) {
  Manifest manifest;
  ASSERT_TRUE(manifest.LoadFromFile(kShippedManifest));
  ASSERT_NE(manifest.GetAppConfig("errors"), nullptr);
  EXPECT_NE(manifest.GetUIBlock("connect"), nullptr);
  EXPECT_NE(manifest.GetUIBlock("settings"), nullptr);
  struct Case {
    const char* button;
    const char* command;
  } buttons[] = {
      {"connect", "cmd.bridge.connect"},
      {"disconnect", "cmd.bridge.disconnect"},
      {"sync", "cmd.system.sync"},
      {"discover", "cmd.bridge.discover"},
  };
  for (const auto& b : buttons) {
    const UIButton* button = manifest.GetButton(b.button);
    // Asserted because the following checks dereference the pointer.
    ASSERT_NE(button, nullptr) << b.button;
    EXPECT_EQ(button->Req.Serv, "hue") << b.button;
    EXPECT_EQ(button->Req.IntfT, b.command) << b.button;
    ASSERT_TRUE(button->Label.has_value()) << b.button;
    // at() throws when there is no English label, which also fails the test.
    EXPECT_FALSE(button->Label->at("en").empty()) << b.button;
  }
  EXPECT_EQ(manifest.Auth.Type, "none");

  const AppConfig* dimmer = manifest.GetAppConfig("dimmer_range_mode");
  ASSERT_NE(dimmer, nullptr);
  std::set<std::string> choices;
  for (const auto& choice : dimmer->UI.Select) choices.insert(choice["val"].get<std::string>());
  // Compared as sets, so the order of the choices does not matter. These are the two modes that
  // the configuration accepts; any further choice offered here would be ignored there.
  EXPECT_EQ(choices, (std::set<std::string>{"100", "255"}));

  // Every id a block shows exists.
  for (const auto& block : *manifest.UIBlocks) {
    // A block without a list counts as showing nothing. The ids are plain text, so a misspelt one
    // loads without complaint and only this check finds it.
    for (const auto& id : block.Configs.value_or(std::vector<std::string>{})) {
      EXPECT_NE(manifest.GetAppConfig(id), nullptr) << block.ID << " shows " << id;
    }
    for (const auto& id : block.Buttons.value_or(std::vector<std::string>{})) {
      EXPECT_NE(manifest.GetButton(id), nullptr) << block.ID << " shows " << id;
    }
  }
  std::set<std::string> services;
  for (const auto& service : *manifest.Services) services.insert(service.Name);
  // These services must be present; further ones in the manifest are allowed.
  for (const char* name : {"hue", "out_lvl_switch", "scene_ctrl", "color_ctrl", "battery",
                           "sensor_presence", "sensor_temp", "sensor_lumin"}) {
    EXPECT_EQ(services.count(name), 1u) << name;
  }
}

// Writes the manifest out, reads that text's structure into a second object and writes it again.
// Equal results show that reading and writing agree on names and null handling. A member ignored
// by the first load is already absent from the first output, so this test cannot reveal it.
TEST(ShippedManifestTest, SurvivesARoundTrip) {
  Manifest manifest;
  ASSERT_TRUE(manifest.LoadFromFile(kShippedManifest));
  nlohmann::ordered_json once = manifest;
  Manifest again;
  from_json(once, again);
  EXPECT_EQ(nlohmann::ordered_json(again).dump(), once.dump());
}

}  // namespace
}  // namespace tarvel::model
