/*
 * Checks how commands arriving as text and JSON are parsed and routed, and where the replies go.
 * The first tests call the parsing helpers directly with tables of accepted and refused text. The
 * others push commands through the fixture with Send or SendRaw, then look at the published
 * messages and the HTTP requests. Refused input shows up as an absence: no value, no message, no
 * request.
 */
#include "src/commands/from_tesk.h"

#include <gtest/gtest.h>

#include "tests/commands/router_fixture.h"

namespace tarvel::router::testing {
namespace {

// An address is the letter l, then digits, with or without the _0 ending, so l12_0 gives 12 and l7
// gives 7. A number too large for int, as in l99999999999_0, gives no value, and so does trailing
// text, as in l3_0x.
TEST(LightNumberTest, ServiceAddressesGiveTheBridgeLightNumber) {
  struct Case {
    const char* address;
    std::optional<int> light;
  };
  const Case cases[] = {
      {"l12_0", 12},      {"l7", 7},        {"l10_0", 10},   {"l3_0", 3},
      {"s3_0", std::nullopt}, {"", std::nullopt}, {"l", std::nullopt}, {"l_0", std::nullopt},
      {"l3_0x", std::nullopt}, {"x3_0", std::nullopt}, {"l99999999999_0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromTeskRouter::LightNumberFromServiceAddress(c.address), c.light) << c.address;
  }
}

// Parsing takes the whole text or nothing, with no spaces, prefix or fraction and at most one
// sign. The sign mode decides which sign may lead: +5 is 5 under kPlusOrMinus but no value under
// kMinus or kNone.
TEST(ParseDecimalTest, AcceptsOnlyTheWholeTextAsADecimalNumber) {
  struct Case {
    const char* text;
    DecimalSign sign;
    std::optional<int64_t> value;
  };
  constexpr auto kPlus = DecimalSign::kPlusOrMinus;
  constexpr auto kMinus = DecimalSign::kMinus;
  constexpr auto kNone = DecimalSign::kNone;
  const Case cases[] = {
      {"12", kPlus, 12},           {"-3", kPlus, -3},           {"+5", kPlus, 5},
      {"0", kPlus, 0},             {"", kPlus, std::nullopt},   {"-", kPlus, std::nullopt},
      {"+-1", kPlus, std::nullopt}, {"--1", kPlus, std::nullopt}, {" 1", kPlus, std::nullopt},
      {"1 ", kPlus, std::nullopt}, {"0x1", kPlus, std::nullopt}, {"1.5", kPlus, std::nullopt},
      {"99999999999999999999", kPlus, std::nullopt},
      {"+5", kMinus, std::nullopt}, {"-3", kMinus, -3},         {"-3", kNone, std::nullopt},
      {"+5", kNone, std::nullopt}, {"42", kNone, 42},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal<int64_t>(c.text, c.sign), c.value) << c.text;
  // The range is that of the type asked for.
  EXPECT_EQ(ParseDecimal<int>("2147483647"), 2147483647);
  // One past the largest int gives no value instead of wrapping to a negative number.
  EXPECT_EQ(ParseDecimal<int>("2147483648"), std::nullopt);
}

using FromTeskRouterTest = RouterTest;

// Names are matched by case, so HUE is not taken for hue, and a service that is known still
// ignores a type it does not offer.
TEST_F(FromTeskRouterTest, UnknownServiceOrTypePublishesNothing) {
  Send(DeviceCmd("out_bin_switch", "l1_0"), Command("cmd.binary.set", "out_bin_switch", "bool", true));
  Send(kAdapterCmd, Command("cmd.no.such_command", "hue", "null", nullptr));
  Send(kAdapterCmd, Command("cmd.state.get_full_report", "HUE", "null", nullptr));
  // Not offered by the light's switch service.
  Send(DeviceCmd("out_lvl_switch", "l1_0"),
       Command("cmd.lvl.get_report", "out_lvl_switch", "null", nullptr));
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(http.Requests().empty());
}

TEST_F(FromTeskRouterTest, MalformedPayloadsAreDroppedOrReadLeniently) {
  SendRaw(kAdapterCmd, "not json at all");
  SendRaw(kAdapterCmd, "{\"type\": 5, \"serv\": [1], \"val\": {}}");
  SendRaw(DeviceCmd("out_lvl_switch", "l1_0"),
          R"({"type":"cmd.lvl.set","serv":"out_lvl_switch","val_t":"int","val":"high"})");
  SendRaw(DeviceCmd("color_ctrl", "l1_0"),
          R"({"type":"cmd.color.set","serv":"color_ctrl","val_t":"int_map","val":[1,2]})");
  SendRaw(kAdapterCmd, "");
  SendRaw(kAdapterCmd, R"({"type":"cmd.system.sync","serv":"hue")");  // cut off
  // A level with a text value changes nothing; nothing is published.
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(http.RequestsTo("PUT", "/state").empty());
}

TEST_F(FromTeskRouterTest, AdapterNameIsHandledAsHueAndRepliesSayHue) {
  Send(kAdapterCmd, Command("cmd.state.get_full_report", "tarvel", "null", nullptr, "full-1"));
  const auto replies = PublishedOn(kAdapterEvt);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["type"], "evt.state.full_report");
  EXPECT_EQ(replies[0]["serv"], "hue");
  EXPECT_EQ(replies[0]["corid"], "full-1");
}

TEST_F(FromTeskRouterTest, RepliesGoToRespToElseToTheAdapterTopic) {
  const std::string respTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  struct Case {
    const char* uid;
    nlohmann::json respTo;
    std::string topic;
  };
  const Case cases[] = {
      {"with", respTo, respTo},
      {"without", nullptr, kAdapterEvt},
      // A pattern is no topic one can publish to: the reply falls back to the adapter topic.
      {"pattern", "pt:j1/mt:rsp/#", kAdapterEvt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    ClearPublished();
    auto request = Command("cmd.state.get_full_report", "hue", "null", nullptr, c.uid);
    // Without a reply topic the key is left out altogether, which is not the same as sending
    // resp_to as null.
    if (!c.respTo.is_null()) request["resp_to"] = c.respTo;
    Send(kAdapterCmd, request);
    const auto published = Published();
    // Counted over all topics, so a reply sent both to resp_to and to the adapter topic would fail
    // here.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].first, c.topic);
    EXPECT_EQ(published[0].second["corid"], c.uid);
  }
}

}  // namespace
}  // namespace tarvel::router::testing
