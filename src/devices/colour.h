// Colour arithmetic between the hub's forms (sRGB components 0..255, Kelvin) and the bridge's
// (CIE 1931 xy, mired), and the colour the hub is told a light shows. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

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

// What a light shows colour with. A room, or a light not read yet, is taken to have both.
struct ColourForms {
  bool colour = true;       // "xy", "hue" and "sat"
  bool temperature = true;  // "ct"
};
ColourForms ColourFormsOf(const hue::HueLight& light);

// The sRGB colour of a hue (0..65535 around the circle) and saturation (0..255) at full value.
Rgb RgbFromHueSat(int64_t hue, int64_t sat);
// The temperature a bulb with only a colour temperature shows for a colour: the redder (red,
// orange, yellow) the warmer, the bluer the cooler, linear in mired between the ends of
// `range`; white, grey, green and magenta sit in the middle.
Temperature TemperatureForColour(Rgb rgb, CtRange range);

// The colour change of a "cmd.color.set" made fit for what a light has, and what the hub is
// told once the bridge takes it. `asked` holds the components as held in range ("hue" and
// "sat", or "red", "green" and "blue"); `kelvin` a colour temperature asked instead. A light
// with colour takes hue and saturation, or xy; a temperature is sent as "ct" where the light
// has one, else as the xy of that temperature; a bulb with only a colour temperature gets the
// temperature of the colour (TemperatureForColour). None when the light has neither form.
struct FittedColour {
  std::optional<uint16_t> hue;
  std::optional<uint8_t> sat;
  std::optional<std::array<float, 2>> xy;
  std::optional<uint16_t> ct;
  tesk::IntMap report;
};
std::optional<FittedColour> FitColour(const tesk::IntMap& asked, std::optional<int64_t> kelvin,
                                      ColourForms forms, CtRange range);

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
