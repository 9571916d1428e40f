/*
 * Checks the topic codec in both directions: a topic string is parsed into an Address, and an
 * Address is written back as a topic. The parse table compares the fields as well as the text
 * written back, because the two topics may differ where segments are reordered, dropped or filled
 * in. Separate tables cover rejected topics, the segments chosen for each resource type, and the
 * two helpers that add or split off a global prefix. Serialize can change the object it is called
 * on, and the tests check that effect too.
 */
#include "tesk/codec/address.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tesk {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of Address, outside the unnamed one. Fields are printed in the order used by the braced
// initialisers in the tables, which lets a failure be compared with its row.
void PrintTo(const Address& a, std::ostream* os) {
  *os << "{" << a.GlobalPrefix << "|" << a.PayloadType << "|" << a.MsgType << "|" << a.ResourceType
      << "|" << a.ResourceName << "|" << a.ResourceAddress << "|" << a.ServiceName << "|"
      << a.ServiceAddress << "}";
}

namespace {

struct ParseCase {
  const char* name;
  const char* topic;
  Address want;
  const char* serialized;  // Serialize of the parsed address
};

class ParseAddressTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAddressTest, ParsesSegmentsAndWritesThemBack) {
  const ParseCase& c = GetParam();
  auto parsed = NewAddressFromString(c.topic);
  // The assertion ends the test on a parse error, so the dereferences below do not touch an empty
  // result.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(*parsed, c.want);
  // Compared with its own column and not with the input: ad:1/sv:x/ad:2/ad:3 comes back as
  // ad:1/sv:x/ad:3, with an empty rn: segment added in front.
  EXPECT_EQ(parsed->Serialize(), c.serialized);
}

// What an ad: segment means depends on whether sv: has been seen. Before it the value is the
// resource address, after it the service address, and a later one replaces an earlier one:
// ad:1/ad:2/.../sv:x leaves resource address 2 and no service address. An empty pt: parses as
// empty and is written as j1. An unknown resource type parses without error but serializes to an
// empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAddressTest,
    ::testing::Values(ParseCase{"DeviceService",
                                "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0",
                                {"", "j1", "cmd", "dev", "hue", "1", "out_lvl_switch", "l3_0"},
                                "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0"},
                      ParseCase{"Adapter",
                                "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1",
                                {"", "j1", "cmd", "ad", "hue", "1", "", ""},
                                "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1"},
                      ParseCase{"Discovery",
                                "pt:j1/mt:evt/rt:discovery",
                                {"", "j1", "evt", "discovery", "", "", "", ""},
                                "pt:j1/mt:evt/rt:discovery"},
                      ParseCase{"LastServiceAddressWins",
                                "pt:j1/mt:evt/rt:dev/ad:1/sv:x/ad:2/ad:3",
                                {"", "j1", "evt", "dev", "", "1", "x", "3"},
                                "pt:j1/mt:evt/rt:dev/rn:/ad:1/sv:x/ad:3"},
                      ParseCase{"AdBeforeSvIsResourceAddress",
                                "pt:j1/ad:1/ad:2/mt:evt/rt:dev/sv:x",
                                {"", "j1", "evt", "dev", "", "2", "x", ""},
                                "pt:j1/mt:evt/rt:dev/rn:/ad:2/sv:x/ad:"},
                      ParseCase{"GlobalPrefix",
                                "site7/pt:j1/mt:cmd/rt:ad/rn:hue/ad:1",
                                {"site7", "j1", "cmd", "ad", "hue", "1", "", ""},
                                "site7/pt:j1/mt:cmd/rt:ad/rn:hue/ad:1"},
                      ParseCase{"LeadingSlash",
                                "/pt:j1/mt:cmd/rt:ad/rn:hue/ad:1",
                                {"", "j1", "cmd", "ad", "hue", "1", "", ""},
                                "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1"},
                      ParseCase{"EmptyTopic", "", {}, ""},
                      ParseCase{"UnknownKeysIgnored",
                                "pt:j1/mt:evt/xx:1/long:2/:3/rt:ad/rn:hue/ad:1",
                                {"", "j1", "evt", "ad", "hue", "1", "", ""},
                                "pt:j1/mt:evt/rt:ad/rn:hue/ad:1"},
                      ParseCase{"ValuesVerbatim",
                                "pt:/mt: cmd /rt:app/rn:/ad:",
                                {"", "", " cmd ", "app", "", "", "", ""},
                                "pt:j1/mt: cmd /rt:app/rn:/ad:"},
                      ParseCase{"UnknownResourceType",
                                "pt:j1/mt:evt/rt:thing/rn:hue/ad:1",
                                {"", "j1", "evt", "thing", "hue", "1", "", ""},
                                ""}),
    [](const auto& info) { return info.param.name; });

// One leading slash is accepted, but an empty segment in the middle or at the end is not. Neither
// is a segment without a colon after the first one, nor a segment with two colons. That is why
// a/b/pt:j1 fails here, although DetachGlobalPrefixFromTopic can split the same kind of prefix.
TEST(AddressTest, MalformedTopicsFail) {
  for (const char* topic :
       {"pt:j1/mt:cmd/rt:ad/rn:hue/ad:1/", "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/#",
        "pt:j1/mt:cmd/rt:ad/rn:hue/ad:1:2", "pt:j1//mt:cmd", "a/b/pt:j1", "pt:j1:x"}) {
    auto parsed = NewAddressFromString(topic);
    ASSERT_FALSE(parsed.has_value()) << topic;
    EXPECT_EQ(parsed.error().text, "Incorrectly formatted address");
  }
}

struct SerializeCase {
  const char* name;
  Address address;
  const char* topic;
};

// A dev address gets its sv: and ad: segments even when both are empty, app and cloud stop after
// the resource address, and discovery stops after rt:. The wildcards + and # replace the whole
// segment, key included. With an unsupported type only the prefix and its slash remain.
TEST(AddressTest, SerializeChoosesSegmentsByResourceType) {
  const SerializeCase cases[] = {
      {"DeviceDefaultsPayloadType",
       {"", "", "evt", "dev", "hue", "1", "out_lvl_switch", "l3_0"},
       "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0"},
      {"DeviceWithoutService",
       {"", "j1", "evt", "dev", "hue", "1", "", ""},
       "pt:j1/mt:evt/rt:dev/rn:hue/ad:1/sv:/ad:"},
      {"WildcardServiceAddress",
       {"", "j1", "cmd", "dev", "hue", "1", "out_lvl_switch", "+"},
       "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/+"},
      {"MultiLevelWildcard",
       {"", "j1", "cmd", "dev", "hue", "1", "#", "x"},
       "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/#/ad:x"},
      {"App",
       {"", "j1", "cmd", "app", "ui", "1", "ignored", "ignored"},
       "pt:j1/mt:cmd/rt:app/rn:ui/ad:1"},
      {"Cloud", {"", "j1", "evt", "cloud", "c", "2", "", ""}, "pt:j1/mt:evt/rt:cloud/rn:c/ad:2"},
      {"DiscoveryHasThreeSegments",
       {"", "j1", "cmd", "discovery", "hue", "1", "", ""},
       "pt:j1/mt:cmd/rt:discovery"},
      {"EmptyResourceType", {"", "j1", "evt", "", "hue", "1", "", ""}, ""},
      {"PrefixBeforeEmptyTopic", {"site7", "j1", "evt", "other", "", "", "", ""}, "site7/"},
  };
  for (const auto& c : cases) {
    // Works on a copy because Serialize fills in an empty payload type on the object itself, which
    // the const table does not allow.
    Address a = c.address;
    EXPECT_EQ(a.Serialize(), c.topic) << c.name;
    EXPECT_FALSE(a.PayloadType.empty()) << c.name;
  }
  // Shows the same side effect alone: the payload type starts empty, the returned text is ignored,
  // and j1 is found in the field afterwards.
  Address a;
  a.ResourceType = "ad";
  a.Serialize();
  EXPECT_EQ(a.PayloadType, "j1");
}

TEST(AddressTest, GlobalPrefixIsAddedAndDetached) {
  struct AddCase {
    const char* prefix;
    const char* topic;
    const char* result;
  };
  // With a prefix, exactly one slash joins the parts, so p gives p/x/y for both x/y and /x/y. An
  // empty prefix returns the topic untouched, leading slash included.
  const AddCase adds[] = {
      {"p", "x/y", "p/x/y"}, {"p", "/x/y", "p/x/y"}, {"", "x/y", "x/y"},
      {"", "/x/y", "/x/y"},  {"p", "", "p/"},
  };
  for (const auto& c : adds) {
    EXPECT_EQ(AddGlobalPrefixToTopic(c.prefix, c.topic), c.result) << c.prefix << " " << c.topic;
  }

  struct DetachCase {
    const char* topic;
    const char* prefix;
    const char* rest;
  };
  // The split falls at the slash before the segment holding pt:, and that text need not start the
  // segment: a/xpt:y/z splits into a and xpt:y/z. Without pt: both halves are empty, so a caller
  // does not get a/b/c back as the rest.
  const DetachCase detaches[] = {
      {"a/b/pt:j1/mt:evt/rt:ad/rn:hue/ad:1", "a/b", "pt:j1/mt:evt/rt:ad/rn:hue/ad:1"},
      {"pt:j1/mt:evt/rt:discovery", "", "pt:j1/mt:evt/rt:discovery"},
      {"a/xpt:y/z", "a", "xpt:y/z"},
      {"a/b/c", "", ""},
      {"", "", ""},
  };
  for (const auto& c : detaches) {
    auto [prefix, rest] = DetachGlobalPrefixFromTopic(c.topic);
    EXPECT_EQ(prefix, c.prefix) << c.topic;
    EXPECT_EQ(rest, c.rest) << c.topic;
  }
}

}  // namespace
}  // namespace tesk
