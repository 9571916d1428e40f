/*
 * Checks how a broker URI is split into host and port, including default ports and malformed
 * input.
 */
#include "tesk/mqtt/broker_endpoint.h"

#include <optional>

#include <gtest/gtest.h>

namespace tesk {
namespace {

TEST(BrokerEndpointFromUriTest, ReadsHostAndPort) {
  // Without a port, tcp gives 1883 and ssl 8883. IPv6 brackets are stripped, a path is dropped and
  // the scheme may be missing. An empty host, a colon with no port after it, or an unclosed
  // bracket gives no endpoint.
  const struct {
    const char* uri;
    std::optional<BrokerEndpoint> want;
  } cases[] = {
      {"tcp://localhost:1883", BrokerEndpoint{"localhost", "1883"}},
      {"mqtt://127.0.0.1:41000", BrokerEndpoint{"127.0.0.1", "41000"}},
      {"tcp://broker", BrokerEndpoint{"broker", "1883"}},
      {"ssl://broker", BrokerEndpoint{"broker", "8883"}},
      {"ws://broker:9001/mqtt", BrokerEndpoint{"broker", "9001"}},
      {"tcp://[::1]:1884", BrokerEndpoint{"::1", "1884"}},
      {"tcp://[::1]", BrokerEndpoint{"::1", "1883"}},
      {"localhost:1883", BrokerEndpoint{"localhost", "1883"}},
      {"tcp://", std::nullopt},
      {"tcp://host:", std::nullopt},
      {"tcp://[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = BrokerEndpointFromUri(c.uri);
    // Stops before the comparison below could dereference an empty want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.uri;
    if (got) {
      EXPECT_EQ(got->host, c.want->host) << c.uri;
      EXPECT_EQ(got->port, c.want->port) << c.uri;
    }
  }
}

}  // namespace
}  // namespace tesk
