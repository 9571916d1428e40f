// Any answer a bridge or the cloud discovery sends (lists, records, results, errors, its
// configuration): every reader must fail cleanly or read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hue/answers.h"
#include "hue/bridge_config.h"
#include "hue/client.h"
#include "hue/v2_resources.h"
#include "hue/v2_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  // The cloud's answer as the discovery reads it, status and all.
  (void)hue::ReadDiscoveryResponse("GET cloud", hue::HttpResponse{.status = 200,
                                                                  .body = std::string(body)});
  // The v2 resource readers, the view joined from them and the device events.
  if (auto resources = hue::ReadV2Resources(body)) (void)hue::BuildV2View(*resources);
  (void)hue::ReadV2DeviceEvents(body);
  auto answer = hue::ParseAnswer(body);
  if (!answer) return 0;
  (void)hue::FirstBridgeError(*answer);
  (void)hue::ReadSuccessEntries(*answer);
  (void)hue::ReadLightList(*answer);
  (void)hue::ReadSensorList(*answer);
  (void)hue::ReadRuleList(*answer);
  (void)hue::ReadGroupList(*answer);
  (void)hue::ReadSceneList(*answer);
  (void)hue::ReadGroupAnswer(1, *answer);
  (void)hue::ReadLightAnswer(1, *answer);
  (void)hue::ReadSensorAnswer(1, *answer);
  (void)hue::ReadNewLights(*answer);
  (void)hue::ReadDiscoveryAnswer(*answer);
  if (auto config = hue::ReadBridgeConfig(*answer)) {
    if (!hue::SameBridgeId(config->bridgeid, hue::LowerBridgeId(config->bridgeid))) std::abort();
  }
  return 0;
}
