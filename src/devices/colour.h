// Colour arithmetic between the hub's forms (sRGB components 0..255, Kelvin) and the bridge's
// (CIE 1931 xy, mired), and the colour the hub is told a light shows. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "hue/records.h"
#include "tesk/codec/value.h"

namespace tarvel::router {

struct Rgb {
  int64_t red = 0;
  int64_t green = 0;
  int64_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// CIE 1931 xy of an sRGB colour given as 0..255 components (not clamped), through linear RGB
// and XYZ for the D65 white point; black gives the D65 white point (about 0.3127, 0.3290).
std::array<float, 2> XyFromRgb(int64_t red, int64_t green, int64_t blue);
// The inverse at full brightness: the sRGB colour of `x`, `y` with its largest component 255.
// A colour outside sRGB (a Hue bulb's deep green) is held at its edge; y at or below 0, which
// no colour has, gives white.
Rgb RgbFromXy(double x, double y);

// The correlated colour temperature of `x`, `y` in Kelvin, by McCamy's approximation; only
// meaningful near the white of black bodies.
double KelvinFromXy(double x, double y);
// The chromaticity of a black body at `kelvin`, by the cubic fits of Kim et al.; temperatures
// outside their 1667 K..25000 K are held at its ends.
std::array<double, 2> XyFromKelvin(double kelvin);

// A light's colour temperature range in mired: its "capabilities" when they give one, else
// what the bridge allows any light (153..500).
struct CtRange {
  uint16_t min = 153;
  uint16_t max = 500;
};
CtRange CtRangeOf(const hue::HueLight& light);

// What the bridge is sent for a temperature the hub asks: `ct` is 1,000,000 / kelvin rounded
// and held inside `range` (a temperature of 0 or below is the warmest end); `kelvin` is the
// one asked, or the temperature of the end it was held at.
struct Temperature {
  uint16_t ct = 0;
  int64_t kelvin = 0;
  bool operator==(const Temperature&) const = default;
};
Temperature TemperatureFor(int64_t kelvin, CtRange range);
// 1,000,000 / ct rounded; 0 for ct 0.
int64_t KelvinFromMired(uint16_t ct);

// Whether the light shows its colour temperature ("colormode" "ct", or a bulb that has only a
// colour temperature).
bool InTemperatureMode(const hue::HueLightState& state);
// The colour the hub is told a light shows: "red", "green" and "blue" from its xy (from its
// temperature for a bulb without xy), and "temp" in Kelvin in temperature mode. Empty for a
// light without colour.
tesk::IntMap ColourReportOf(const hue::HueLightState& state);
// Whether the light shows another colour: another mode, or another value in its mode (any of
// them when the record names no mode). xy is compared to the bridge's four decimals; a change
// of brightness or on/off is none.
bool ColourChanged(const hue::HueLightState& before, const hue::HueLightState& now);

}  // namespace tarvel::router
