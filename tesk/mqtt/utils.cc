#include "tesk/mqtt/utils.h"

#include <cstddef>

#include <spdlog/fmt/fmt.h>

namespace tesk {

namespace {

// The next level of `text` from `pos`; advances `pos` past the "/" (or to npos at the end).
std::string_view nextLevel(std::string_view text, size_t& pos) {
  const size_t slash = text.find('/', pos);
  std::string_view level = text.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
  pos = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  return level;
}

}  // namespace

bool RouteIncludesTopic(std::string_view pattern, std::string_view topic) {
  // npos marks "no levels left"; a string always has at least one (possibly empty) level.
  size_t p = 0;
  size_t t = 0;
  while (true) {
    if (p == std::string_view::npos) return t == std::string_view::npos;
    const std::string_view patternLevel = nextLevel(pattern, p);
    if (patternLevel == "#") return true;
    if (t == std::string_view::npos) return false;
    const std::string_view topicLevel = nextLevel(topic, t);
    if (patternLevel != "+" && patternLevel != topicLevel) return false;
  }
}

std::string SecondsText(std::chrono::nanoseconds duration) {
  return fmt::format("{}", std::chrono::duration<double>(duration).count());
}

}  // namespace tesk
