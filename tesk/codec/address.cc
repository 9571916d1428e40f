#include "tesk/codec/address.h"

#include <vector>

namespace tesk {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Wildcards stand alone so that an address can serve as a subscription pattern.
void appendSegment(std::string_view key, std::string_view value, std::string& out) {
  if (!out.empty()) out.push_back('/');
  if (value == "+" || value == "#") {
    out.append(value);
    return;
  }
  out.append(key);
  out.push_back(':');
  out.append(value);
}

}  // namespace

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string topic;
  if (ResourceType == "dev") {
    appendSegment("pt", PayloadType, topic);
    appendSegment("mt", MsgType, topic);
    appendSegment("rt", ResourceType, topic);
    appendSegment("rn", ResourceName, topic);
    appendSegment("ad", ResourceAddress, topic);
    appendSegment("sv", ServiceName, topic);
    appendSegment("ad", ServiceAddress, topic);
  } else if (ResourceType == "ad" || ResourceType == "app" || ResourceType == "cloud") {
    appendSegment("pt", PayloadType, topic);
    appendSegment("mt", MsgType, topic);
    appendSegment("rt", ResourceType, topic);
    appendSegment("rn", ResourceName, topic);
    appendSegment("ad", ResourceAddress, topic);
  } else if (ResourceType == "discovery") {
    appendSegment("pt", PayloadType, topic);
    appendSegment("mt", MsgType, topic);
    appendSegment("rt", ResourceType, topic);
  }
  if (GlobalPrefix.empty()) return topic;
  return GlobalPrefix + "/" + topic;
}

Result<Address> NewAddressFromString(std::string_view topic) {
  Address address;
  const std::vector<std::string_view> pieces = split(topic, '/');
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      if (i != 0) return Fail("Incorrectly formatted address");
      address.GlobalPrefix = std::string(piece);
      continue;
    }
    if (piece.find(':', colon + 1) != std::string_view::npos) {
      return Fail("Incorrectly formatted address");
    }
    const std::string_view key = piece.substr(0, colon);
    std::string value(piece.substr(colon + 1));
    if (key == "pt") {
      address.PayloadType = std::move(value);
    } else if (key == "mt") {
      address.MsgType = std::move(value);
    } else if (key == "rt") {
      address.ResourceType = std::move(value);
    } else if (key == "rn") {
      address.ResourceName = std::move(value);
    } else if (key == "sv") {
      address.ServiceName = std::move(value);
    } else if (key == "ad") {
      (address.ServiceName.empty() ? address.ResourceAddress : address.ServiceAddress) =
          std::move(value);
    }
    // Any other key is ignored.
  }
  return address;
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  std::string out(prefix);
  if (!topic.empty() && topic.front() == '/') {
    out.append(topic);
  } else if (prefix.empty()) {
    return std::string(topic);
  } else {
    out.push_back('/');
    out.append(topic);
  }
  return out;
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  const std::vector<std::string_view> pieces = split(topic, '/');
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].find("pt:") == std::string_view::npos) continue;
    // The pieces are views into `topic`, so the split point is a position in it.
    const size_t at = static_cast<size_t>(pieces[i].data() - topic.data());
    const std::string_view prefix = at == 0 ? std::string_view() : topic.substr(0, at - 1);
    return {std::string(prefix), std::string(topic.substr(at))};
  }
  return {};
}

}  // namespace tesk
