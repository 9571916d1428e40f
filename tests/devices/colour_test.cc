/*
 * Checks the colour conversions between sRGB, CIE xy, kelvin and the lights' ct, and the functions
 * that work on a light's state: its colour report and the comparison of two states. Tables hold
 * inputs and expected results, with a tolerance where a conversion rounds or rests on a fitted
 * curve. The last two tests build their states with colourState, whose mode and has flags decide
 * which form of colour counts.
 */
#include "src/devices/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace tarvel::router {
namespace {

// Inside the sRGB gamut, a colour sent as xy comes back within 2 per component. Brightness
// is not in xy, so each case has its largest component at 255.
TEST(ColourTest, RgbGoesToXyAndBack) {
  // Half-bright red (128, 0, 0) has the same xy as (255, 0, 0) and would come back as the latter,
  // so a new case needs a component at 255 too.
  const Rgb cases[] = {
      {255, 0, 0},     {0, 255, 0},    {0, 0, 255},     {255, 255, 255}, {255, 255, 0},
      {0, 255, 255},   {255, 0, 255},  {255, 128, 0},   {255, 64, 128},  {30, 255, 90},
      {12, 34, 255},   {255, 200, 150}, {255, 1, 1},    {200, 255, 240}, {255, 250, 245},
  };
  for (const Rgb& c : cases) {
    SCOPED_TRACE(std::to_string(c.red) + "," + std::to_string(c.green) + "," +
                 std::to_string(c.blue));
    const auto xy = XyFromRgb(c.red, c.green, c.blue);
    const Rgb back = RgbFromXy(xy[0], xy[1]);
    EXPECT_LE(std::abs(back.red - c.red), 2);
    EXPECT_LE(std::abs(back.green - c.green), 2);
    EXPECT_LE(std::abs(back.blue - c.blue), 2);
  }
}

TEST(ColourTest, XyOutsideSrgbIsHeldAtItsEdge) {
  struct Case {
    const char* name;
    double x, y;
    Rgb rgb;
  };
  // Deep green by the usual sRGB matrix, at Y = 1, is about -0.84, 1.65 and 0.006. Red is held at
  // 0, green is scaled to full, and what is left of blue encodes to 12. With y at 0 there is no
  // x/y to work from, and white is expected instead of a division by zero.
  const Case cases[] = {
      {"D65 white", 0.3127, 0.3290, {255, 255, 255}},
      // The green corner of a gamut C bulb lies beyond sRGB's green.
      {"deep green", 0.17, 0.70, {0, 255, 12}},
      {"no luminance", 0.3, 0.0, {255, 255, 255}},
      {"nonsense", -1.0, 2.0, {0, 255, 0}},
  };
  for (const auto& c : cases) {
    const Rgb rgb = RgbFromXy(c.x, c.y);
    EXPECT_LE(std::abs(rgb.red - c.rgb.red), 2) << c.name;
    EXPECT_LE(std::abs(rgb.green - c.rgb.green), 2) << c.name;
    EXPECT_LE(std::abs(rgb.blue - c.rgb.blue), 2) << c.name;
  }
}

TEST(ColourTest, McCamyGivesTheTemperatureOfWhites) {
  struct Case {
    const char* name;
    double x, y;
    double kelvin;
  };
  const Case cases[] = {
      {"D65", 0.3127, 0.3290, 6504},
      {"D50", 0.3457, 0.3585, 5003},
      {"illuminant A", 0.44757, 0.40745, 2856},
      {"black body 2000 K", 0.5267, 0.4133, 2000},
  };
  for (const auto& c : cases) {
    // One percent is 65 K at D65 but 20 K at 2000 K, where the formula with its usual coefficients
    // gives about 1981 K. A tighter bound would fail on the approximation itself.
    EXPECT_NEAR(KelvinFromXy(c.x, c.y), c.kelvin, c.kelvin * 0.01) << c.name;
  }
}

TEST(ColourTest, BlackBodiesLieOnTheirLocus) {
  struct Case {
    double kelvin;
    double x, y;
  };
  const Case cases[] = {
      {2000, 0.5267, 0.4133}, {2856, 0.44757, 0.40745}, {3500, 0.4053, 0.3907},
      {5000, 0.3451, 0.3516}, {6500, 0.3135, 0.3237},
      {1000, 0.5656, 0.4021},  // held at 1667 K
  };
  for (const auto& c : cases) {
    const auto xy = XyFromKelvin(c.kelvin);
    EXPECT_NEAR(xy[0], c.x, 0.003) << c.kelvin;
    EXPECT_NEAR(xy[1], c.y, 0.003) << c.kelvin;
  }
  // The recorded colour lamp in temperature mode: ct 284 (3521 K) and the xy it shows.
  const auto lamp = XyFromKelvin(3521);
  EXPECT_NEAR(lamp[0], 0.4046, 0.002);
  EXPECT_NEAR(lamp[1], 0.3915, 0.002);
}

TEST(ColourTest, TemperaturesBecomeCtInsideTheLightsRange) {
  struct Case {
    const char* name;
    int64_t kelvin;
    CtRange range;
    Temperature expected;
  };
  const CtRange ambiance{153, 454};
  // ct is 1000000 / kelvin, rounded and then held in the range; {} stands for 153 to 500. A
  // request inside the range keeps its own kelvin (3700 stays 3700, though ct 270 is 3704), while
  // a held one tells the kelvin of the end it got: 1000000 / 454 = 2203. Zero and negative kelvin
  // belong at the warm end; plain division would turn -3000 into -333 and hold it at the cold end.
  const Case cases[] = {
      {"4000 K", 4000, {}, {250, 4000}},
      {"rounded", 3700, {}, {270, 3700}},  // 270.27
      {"rounded up", 2710, {}, {369, 2710}},  // 369.00
      {"6500 K", 6500, {}, {154, 6500}},  // 153.8
      {"too cold: coldest end", 10000, {}, {153, 6536}},
      {"too warm: warmest end", 1000, {}, {500, 2000}},
      {"warm end of a smaller range", 2000, ambiance, {454, 2203}},
      {"inside a smaller range", 2500, ambiance, {400, 2500}},
      {"zero", 0, {}, {500, 2000}},
      {"negative", -3000, ambiance, {454, 2203}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TemperatureFor(c.kelvin, c.range), c.expected) << c.name;
  }
}

TEST(ColourTest, CtRangeComesFromTheLightElseTheBridgesOwn) {
  hue::HueLight light;
  EXPECT_EQ(CtRangeOf(light).min, 153);
  EXPECT_EQ(CtRangeOf(light).max, 500);
  light.ctMin = 153;
  light.ctMax = 454;
  EXPECT_EQ(CtRangeOf(light).max, 454);
  // ctMax is still 454 here, so the pair is dropped as a whole: the maximum goes back to 500
  // instead of keeping the light's 454.
  light.ctMin = 500;  // upside down: not believed
  EXPECT_EQ(CtRangeOf(light).max, 500);
  EXPECT_EQ(CtRangeOf(light).min, 153);
}

// The defaults let a case name just the fields that matter to it. An xy of {0, 0} or a ct of 0
// goes with a false has flag where the light lacks that form.
hue::HueLightState colourState(const char* mode, bool hasXy, bool hasCt,
                               std::array<float, 2> xy = {0, 0}, uint16_t ct = 0,
                               uint16_t hue = 0, uint8_t sat = 0) {
  hue::HueLightState s;
  s.on = true;
  s.bri = 200;
  s.colormode = mode;
  s.hasXy = hasXy;
  s.hasCt = hasCt;
  s.xy = xy;
  s.ct = ct;
  s.hue = hue;
  s.sat = sat;
  return s;
}

// Black-body colours are compared with published sRGB tables of them (3500 K: 255, 196, 137;
// 4000 K: 255, 209, 163), which the cubic fits and McCamy meet within a few steps.
TEST(ColourTest, ReportTellsRgbFromXyAndTempInTemperatureMode) {
  struct Case {
    const char* name;
    hue::HueLightState state;
    tesk::IntMap expected;
    int64_t tolerance;  // per colour component; "temp" is exact
  };
  // The red case carries ct 366 and must still report no "temp", as the light is not in
  // temperature mode. Reported temperatures are 1000000 / ct rounded: 286 gives 3496.5, so 3497. A
  // light with ct and no xy counts as being in temperature mode even when it names no mode.
  const Case cases[] = {
      {"red in xy mode", colourState("xy", true, true, {0.64f, 0.33f}, 366),
       {{"red", 255}, {"green", 0}, {"blue", 0}}, 2},
      {"hs mode tells its xy", colourState("hs", true, false, {0.3f, 0.6f}, 0, 21000, 254),
       {{"red", 0}, {"green", 255}, {"blue", 0}}, 2},
      {"ct mode adds temp", colourState("ct", true, true, {0.4053f, 0.3907f}, 286),
       {{"red", 255}, {"green", 196}, {"blue", 137}, {"temp", 3497}}, 5},
      {"white ambiance: rgb of its temperature", colourState("ct", false, true, {0, 0}, 250),
       {{"red", 255}, {"green", 209}, {"blue", 163}, {"temp", 4000}}, 5},
      {"white ambiance without a mode", colourState("", false, true, {0, 0}, 250),
       {{"red", 255}, {"green", 209}, {"blue", 163}, {"temp", 4000}}, 5},
      {"dimmable: no colour", colourState("", false, false), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tesk::IntMap report = ColourReportOf(c.state);
    // The loop below looks up expected keys and would miss an extra one, such as a "temp" in xy
    // mode; the size check catches it.
    ASSERT_EQ(report.size(), c.expected.size());
    for (const auto& [key, value] : c.expected) {
      ASSERT_TRUE(report.contains(key)) << key;
      EXPECT_LE(std::abs(report.at(key) - value), key == "temp" ? 0 : c.tolerance)
          << key << " is " << report.at(key);
    }
  }
}

TEST(ColourTest, ColourChangesAreThoseOfTheLightsMode) {
  struct Case {
    const char* name;
    hue::HueLightState before;
    hue::HueLightState after;
    bool changed;
  };
  const auto xy = colourState("xy", true, true, {0.4575f, 0.4099f}, 366, 8401, 140);
  auto brighter = xy;
  brighter.bri = 20;
  brighter.on = false;
  // These differ by 0.00004 in x and y, the moved state below by 0.0025 in x. The comparison has
  // to ignore the first and see the second.
  auto rounded = xy;
  rounded.xy = {0.45754f, 0.40986f};  // the bridge's four decimals
  auto moved = xy;
  moved.xy = {0.46f, 0.41f};
  auto staleCt = xy;
  staleCt.ct = 153;  // not shown in xy mode
  auto toCt = xy;
  toCt.colormode = "ct";
  const auto ct = colourState("ct", false, true, {0, 0}, 366);
  auto warmer = ct;
  warmer.ct = 400;
  // Both hs states share one xy, so the change can be seen from the hue alone.
  const auto hs = colourState("hs", true, false, {0.3f, 0.3f}, 0, 1000, 200);
  auto otherHue = hs;
  otherHue.hue = 2000;
  // Without a mode it is unknown which form the light shows, so a new ct counts as a change
  // although xy stays equal.
  const auto noMode = colourState("", true, true, {0.3f, 0.3f}, 200, 10, 10);
  auto noModeCt = noMode;
  noModeCt.ct = 300;
  const Case cases[] = {
      {"brightness and on/off alone", xy, brighter, false},
      {"xy rounded by the bridge", xy, rounded, false},
      {"xy moved", xy, moved, true},
      {"stale ct in xy mode", xy, staleCt, false},
      {"mode changed", xy, toCt, true},
      {"ct changed", ct, warmer, true},
      {"hue changed", hs, otherHue, true},
      {"no mode: any form", noMode, noModeCt, true},
      {"nothing", ct, ct, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ColourChanged(c.before, c.after), c.changed) << c.name;
}

}  // namespace
}  // namespace tarvel::router
