/*
 * Checks the function that merges the cloud's and mDNS's results into one list with one entry per
 * bridge id. The table covers merges that succeed, including those where one source failed; the
 * separate test covers total failure and the different weight given to the two sources. The
 * function works on its arguments alone, so no fixture or network is needed.
 */
#include "hue/discovery/discovery_union.h"

#include <gtest/gtest.h>

namespace hue {
namespace {

using Bridges = std::vector<HueBridge>;

const HueBridge kA{"192.168.1.20", "", "001788fffe4a7b01"};
// The same bridge as kA but at another address, so the merged entry shows which source it was
// taken from.
const HueBridge kAUpper{"192.168.1.99", "", "001788FFFE4A7B01"};
const HueBridge kB{"192.168.1.21", "", "001788fffe4a7b02"};
const HueBridge kC{"127.0.0.2:8080", "", "001788fffe4a7b03"};

struct UnionCase {
  const char* name;
  Result<Bridges> cloud;
  Result<Bridges> mdns;
  Bridges expected;
  // Sources that failed although the merge as a whole succeeded.
  size_t failures;
};

class DiscoveryUnionTest : public ::testing::TestWithParam<UnionCase> {};

TEST_P(DiscoveryUnionTest, CloudFirstThenMdnsOnlyOnePerId) {
  auto result = UniteDiscoveries(GetParam().cloud, GetParam().mdns);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->bridges, GetParam().expected);
  EXPECT_EQ(result->failures.size(), GetParam().failures);
}

// With B from the cloud and C, A from mDNS the result is B, C, A: cloud order first, then the new
// mDNS entries in their own order. For an id in both, the cloud's address wins (.99 here) and the
// id is lowered. Empty ids are not duplicates of each other, so both such entries stay.
INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryUnionTest,
    ::testing::Values(
        UnionCase{"BothAgree", Bridges{kA, kB}, Bridges{kB, kA}, {kA, kB}, 0},
        UnionCase{"MdnsOnlyOnesFollow", Bridges{kB}, Bridges{kC, kA}, {kB, kC, kA}, 0},
        UnionCase{"IdsComparedIgnoringCaseAndLowered",
                  Bridges{kAUpper},
                  Bridges{kA},
                  {HueBridge{"192.168.1.99", "", "001788fffe4a7b01"}},
                  0},
        UnionCase{"CloudFailedMdnsStands", Fail("HTTP 503"), Bridges{kC}, {kC}, 1},
        UnionCase{"MdnsFailedCloudStands", Bridges{kA}, Fail("no socket"), {kA}, 1},
        UnionCase{"EntriesWithoutIdKept",
                  Bridges{HueBridge{"10.0.0.1", "", ""}, HueBridge{"10.0.0.2", "", ""}},
                  Bridges{},
                  {HueBridge{"10.0.0.1", "", ""}, HueBridge{"10.0.0.2", "", ""}},
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryUnionTest, FailsWhenBothSourcesFailOrTheCloudFailedAndMdnsFoundNothing) {
  auto result = UniteDiscoveries(Fail("HTTP 503"), Fail("no socket"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "cloud discovery failed: HTTP 503; mDNS discovery failed: no socket");
  // mDNS worked but found nothing, so the cloud's error is returned as it is, without the prefix
  // used when both fail.
  auto nothing = UniteDiscoveries(Fail("GET https://cloud/: HTTP 503"), Bridges{});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text, "GET https://cloud/: HTTP 503");
  // The reverse is no failure: an empty cloud answer counts even when mDNS could not run.
  auto cloudEmpty = UniteDiscoveries(Bridges{}, Fail("no socket"));
  ASSERT_TRUE(cloudEmpty) << "the cloud's empty answer stands";
  auto one = UniteDiscoveries(Fail("HTTP 503"), Bridges{kC});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->failures, std::vector<std::string>{"cloud discovery failed: HTTP 503"});
}

}  // namespace
}  // namespace hue
