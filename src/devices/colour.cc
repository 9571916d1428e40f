/*
 * Converts colours between the hub's RGB or Kelvin and the bridge's xy or mired, and derives from
 * a light's state the colour to report and whether it changed. The functions share no state, so
 * each result depends on the arguments alone. A report starts from xy, or from mired by way of
 * Kelvin and XyFromKelvin when there is no xy, and ends in RgbFromXy. A temperature to be sent
 * goes through TemperatureFor, whose range must have its lower end first, as CtRangeOf ensures.
 */
#include "src/devices/colour.h"

#include <algorithm>
#include <cmath>

namespace tarvel::router {
namespace {

// The sRGB transfer function removed (IEC 61966-2-1), and put back.
double linearFromSrgb(double c) {
  // The curve is a straight line near 0: component 10 (0.0392) takes the line, 11 (0.0431) the
  // power.
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double srgbFromLinear(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Half the step of the bridge's four decimals, and a little for float rounding.
constexpr double kXyTolerance = 1e-4;

bool xyDiffers(const std::array<float, 2>& a, const std::array<float, 2>& b) {
  return std::abs(a[0] - b[0]) > kXyTolerance || std::abs(a[1] - b[1]) > kXyTolerance;
}

}  // namespace

std::array<float, 2> XyFromRgb(int64_t red, int64_t green, int64_t blue) {
  const double r = linearFromSrgb(static_cast<double>(red) / 255.0);
  const double g = linearFromSrgb(static_cast<double>(green) / 255.0);
  const double b = linearFromSrgb(static_cast<double>(blue) / 255.0);
  double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  // The sum is the divisor below, so all-zero components would give 0/0.
  if (std::abs(x + y + z) < 1e-14) {
    // Black has no chromaticity; use the D65 reference white.
    x = 0.95047;
    y = 1.0;
    z = 1.08883;
  }
  const double sum = x + y + z;
  return {static_cast<float>(x / sum), static_cast<float>(y / sum)};
}

Rgb RgbFromXy(double x, double y) {
  // Written as !(y > 0) so that a NaN y is caught too; y divides both terms below.
  if (!(y > 0) || !std::isfinite(x) || !std::isfinite(y)) return {255, 255, 255};
  // XYZ at luminance 1, then linear sRGB by the inverse of the matrix XyFromRgb uses.
  const double bigX = x / y;
  const double bigZ = (1.0 - x - y) / y;
  double linear[3] = {
      3.2404542 * bigX - 1.5371385 - 0.4985314 * bigZ,
      -0.9692660 * bigX + 1.8760108 + 0.0415560 * bigZ,
      0.0556434 * bigX - 0.2040259 + 1.0572252 * bigZ,
  };
  // A negative component lies outside sRGB. It is cut to 0 before the scaling, which also keeps
  // std::pow from a negative base.
  for (double& c : linear) c = std::max(c, 0.0);
  const double largest = std::max({linear[0], linear[1], linear[2]});
  if (!(largest > 0)) return {255, 255, 255};
  int64_t out[3];
  for (int i = 0; i < 3; ++i) {
    // Scaling happens in linear light, before the transfer curve, to keep the ratios: linear 2.0,
    // 0.5, 0 becomes 1, 0.25, 0 and then 255, 137, 0.
    out[i] = std::clamp<int64_t>(std::lround(srgbFromLinear(linear[i] / largest) * 255.0), 0, 255);
  }
  return {out[0], out[1], out[2]};
}

double KelvinFromXy(double x, double y) {
  // n is the inverse slope of the line from the point (0.3320, 0.1858) to the colour; x 0.3127, y
  // 0.3290 gives n of about -0.135 and about 6505 K.
  const double n = (x - 0.3320) / (y - 0.1858);
  return -449.0 * n * n * n + 3525.0 * n * n - 6823.3 * n + 5520.33;
}

std::array<double, 2> XyFromKelvin(double kelvin) {
  // std::clamp would let a NaN through, so anything not finite, infinity included, becomes 6500 K.
  const double t = std::isfinite(kelvin) ? std::clamp(kelvin, 1667.0, 25000.0) : 6500.0;
  const double t2 = t * t;
  const double t3 = t2 * t;
  const double x = t <= 4000 ? -0.2661239e9 / t3 - 0.2343589e6 / t2 + 0.8776956e3 / t + 0.179910
                             : -3.0258469e9 / t3 + 2.1070379e6 / t2 + 0.2226347e3 / t + 0.240390;
  const double x2 = x * x;
  const double x3 = x2 * x;
  double y = 0;
  if (t <= 2222) {
    y = -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683;
  } else if (t <= 4000) {
    y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
  } else {
    y = 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
  }
  return {x, y};
}

CtRange CtRangeOf(const hue::HueLight& light) {
  // A range with a zero end or with its ends reversed is passed over whole, since std::clamp in
  // TemperatureFor needs min <= max.
  if (light.ctMin > 0 && light.ctMax > 0 && light.ctMin <= light.ctMax) {
    return {light.ctMin, light.ctMax};
  }
  return {};
}

Temperature TemperatureFor(int64_t kelvin, CtRange range) {
  if (kelvin <= 0) return {range.max, KelvinFromMired(range.max)};
  const int64_t asked = std::llround(1e6 / static_cast<double>(kelvin));
  // With 153..500, 6500 K gives 154 and is still reported as 6500, not as the 6494 that 154
  // converts back to; 10000 K gives 100, is held at 153 and reported as 6536.
  const int64_t ct = std::clamp<int64_t>(asked, range.min, range.max);
  const auto mired = static_cast<uint16_t>(ct);
  return {mired, ct == asked ? kelvin : KelvinFromMired(mired)};
}

int64_t KelvinFromMired(uint16_t ct) {
  return ct == 0 ? 0 : std::llround(1e6 / static_cast<double>(ct));
}

bool InTemperatureMode(const hue::HueLightState& state) {
  if (!state.hasCt || state.ct == 0) return false;
  // Without a mode named, a light that also has xy is not taken to show its temperature.
  return state.colormode == "ct" || (state.colormode.empty() && !state.hasXy);
}

tesk::IntMap ColourReportOf(const hue::HueLightState& state) {
  tesk::IntMap report;
  const bool temperature = InTemperatureMode(state);
  Rgb rgb;
  // xy is preferred even in temperature mode; the mode only decides whether "temp" is added.
  if (state.hasXy) {
    rgb = RgbFromXy(state.xy[0], state.xy[1]);
  } else if (state.hasCt && state.ct != 0) {
    const auto xy = XyFromKelvin(static_cast<double>(KelvinFromMired(state.ct)));
    rgb = RgbFromXy(xy[0], xy[1]);
  } else {
    return report;
  }
  report["red"] = rgb.red;
  report["green"] = rgb.green;
  report["blue"] = rgb.blue;
  if (temperature) report["temp"] = KelvinFromMired(state.ct);
  return report;
}

bool ColourChanged(const hue::HueLightState& before, const hue::HueLightState& now) {
  if (before.colormode != now.colormode || before.hasXy != now.hasXy || before.hasCt != now.hasCt) {
    return true;
  }
  // Hue, saturation and ct are integers from the record and compared exactly; only xy needs a
  // tolerance.
  const bool hs = before.hue != now.hue || before.sat != now.sat;
  const bool xy = xyDiffers(before.xy, now.xy);
  const bool ct = before.ct != now.ct;
  // In one mode the bridge keeps the other forms in step, or leaves them stale.
  if (now.colormode == "hs") return hs;
  if (now.colormode == "xy") return xy;
  if (now.colormode == "ct") return ct;
  return hs || xy || ct;
}

}  // namespace tarvel::router
