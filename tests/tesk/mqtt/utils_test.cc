#include "tesk/mqtt/utils.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tesk {
namespace {

using namespace std::chrono_literals;

struct RouteCase {
  const char* pattern;
  const char* topic;
  bool matches;
};

TEST(RouteIncludesTopicTest, MatchesLevelByLevel) {
  const RouteCase cases[] = {
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b/d", false},
      {"a/b", "a/b/", false},  // a trailing empty level counts
      {"a/b/", "a/b", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a//c", true},  // "+" matches an empty level
      {"a/+/c", "a/b/c/d", false},
      {"a/+", "a", false},
      {"+", "", true},
      {"a/#", "a", true},  // "#" matches nothing as well
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "b/c", false},
      {"#", "anything/at/all", true},
      {"a/#/c", "a/b/x", true},  // "#" ends the comparison wherever it stands
      {"", "", true},
      {"", "a", false},
      {"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:cmd/rt:discovery", true},
      {"pt:j1/mt:cmd/rt:discovery", "pt:j1/mt:evt/rt:discovery", false},
      {"pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/#",
       "pt:j1/mt:cmd/rt:dev/rn:hue/ad:1/sv:out_lvl_switch/ad:l3_0", true},
      {"A/b", "a/b", false},  // byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteIncludesTopic(c.pattern, c.topic), c.matches)
        << "pattern \"" << c.pattern << "\" topic \"" << c.topic << "\"";
  }
}

TEST(SecondsTextTest, WritesWholeAndFractionalSeconds) {
  const struct {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {{10s, "10"}, {50ms, "0.05"}, {1500ms, "1.5"}, {0s, "0"}};
  for (const auto& c : cases) EXPECT_EQ(SecondsText(c.duration), c.text);
}

}  // namespace
}  // namespace tesk
