// Operator tuning read from the environment at start-up (main task, before StartUp). Every
// value is in milliseconds; unset keeps the default, and an unreadable or non-positive value
// is logged and ignored.
//   TARVEL_HUE_TIMEOUT_MS      a whole bridge request, answer included (10000)
//   TARVEL_RECEIVE_TIMEOUT_MS  how long a received command waits for a busy router before it
//                              is dropped with "Channel is not read for " (10000)
//   TARVEL_POLL_ERROR_PAUSE_MS how long polling rests after a cycle that read nothing (30000)
//   TARVEL_BROKER_RETRY_MS     the unit of the broker pauses (1000): n² units after failed
//                              start-up attempt n (285 units in all), then every 81 units
//   TARVEL_BRIDGE_RETRY_MS     first pause before a bridge that does not answer is tried
//                              again (5000), doubling up to 60 times that; a bridge that
//                              refuses the stored user is tried every 60 times that
//   TARVEL_DISCOVERY_PAUSE_MS  the unit of the pauses between failed discoveries (5000):
//                              1, 2, ... 10 units, then doubling up to 60 units
//   TARVEL_STREAM_REOPEN_MS    first pause before the bridge's event stream is opened again
//                              after it ended (1000), doubling up to 60 times that
//   TARVEL_STREAM_CHECK_MS     how often a poll's changes the stream never delivered are
//                              looked for, to reopen a stream that died silently (5000)
//   TARVEL_STREAM_LAG_MS       how late the stream may deliver a change a poll saw (2000)
//   TARVEL_STREAM_IDLE_MS      a stream with no byte that long is opened again (120000)
//   TARVEL_BRIDGE_CHANGES_PER_S light changes sent to the bridge in any one second (10);
//                              0 sends them as they come (a count, not milliseconds)
//   TARVEL_BRIDGE_GROUP_CHANGES_PER_S room and zone changes sent in any one second (1),
//                              paced apart from light changes; 0 sends them as they come
// The cloud discovery address (TARVEL_HUE_DISCOVERY_URL) is read by the bridge client itself,
// the local discovery's destination, wait and interface (TARVEL_MDNS_DESTINATION,
// TARVEL_MDNS_WAIT_MS, TARVEL_MDNS_INTERFACE) by hue::MdnsQueryOptionsFromEnv.
#pragma once

#include <functional>

#include "src/service/service.h"

namespace tarvel::service {

using EnvLookup = std::function<const char*(const char*)>;

void ApplyEnvironment(ServiceSettings& settings, const EnvLookup& lookup);

}  // namespace tarvel::service
