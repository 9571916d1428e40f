/*
 * Runs ParseCommandLine on tables of argument lists and checks the two shapes of its result. On
 * success it holds the work directory, whether one was given, and whether the version was asked
 * for; on failure it holds an error text. The tables also fix which arguments are taken as option
 * values and which as options.
 */
#include "src/service/options.h"

#include <gtest/gtest.h>

namespace tarvel::service {
namespace {

TEST(OptionsTest, WorkDirForms) {
  struct Case {
    std::vector<std::string> args;
    std::string workDir;
    bool given;
  };
  // The value may follow as the next argument, after an equals sign, or joined directly to the
  // single-dash form. When the option is repeated the last one wins, so a then b gives b.
  const Case cases[] = {
      {{}, "./", false},
      {{"-c", "/srv/tarvel"}, "/srv/tarvel", true},
      {{"-c=/srv/tarvel"}, "/srv/tarvel", true},
      {{"--c", "/srv/tarvel"}, "/srv/tarvel", true},
      {{"--c=/srv/tarvel"}, "/srv/tarvel", true},
      {{"-c/srv/tarvel"}, "/srv/tarvel", true},
      {{"-c", ""}, "./", false},
      {{"-c="}, "./", false},
      {{"-c", "a", "-c", "b"}, "b", true},
      {{"-c", "-h"}, "-h", true},  // a value is taken as it stands
      {{"--"}, "./", false},
  };
  for (const auto& c : cases) {
    auto line = ParseCommandLine(c.args);
    // The assertion has to stop the test here, because the lines below dereference the result.
    ASSERT_TRUE(line.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line->workDir, c.workDir) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line->workDirGiven, c.given) << ::testing::PrintToString(c.args);
  }
}

TEST(OptionsTest, HelpUnknownOptionsMissingValuesAndStrayArgumentsFail) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // A joined value works only with one dash: -c/srv/tarvel is accepted, while --cdir is an unknown
  // option. A lone dash counts as an argument, and whatever follows -- is an argument too.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help"}, ""},
      {{"-x"}, "unknown option: -x"},
      {{"--cdir"}, "unknown option: --cdir"},
      {{"-"}, "unexpected argument: -"},
      {{"-c"}, "option needs a value: -c"},
      {{"--c"}, "option needs a value: --c"},
      {{"/srv/tarvel"}, "unexpected argument: /srv/tarvel"},
      {{"-c", "a", "extra"}, "unexpected argument: extra"},
      {{"--", "extra"}, "unexpected argument: extra"},
  };
  for (const auto& c : cases) {
    auto line = ParseCommandLine(c.args);
    ASSERT_FALSE(line.has_value()) << ::testing::PrintToString(c.args);
    // This is a substring match, so the error text may carry more than the reason.
    EXPECT_NE(line.error().text.find(c.reason), std::string::npos) << line.error().text;
  }
  EXPECT_NE(Usage().find("-c"), std::string::npos);
  EXPECT_NE(Usage().find("Work dir"), std::string::npos);
}

TEST(OptionsTest, VersionIsAskedForOnlyByItsFullName) {
  struct Case {
    std::vector<std::string> args;
    bool wanted;
  };
  // An option's value is consumed before it can be read as an option, so --version right after -c
  // names a directory and asks for nothing.
  const Case cases[] = {
      {{"--version"}, true},
      {{"-c", "/srv/tarvel", "--version"}, true},
      {{"-c", "--version"}, false},  // the work directory "--version"
      {{}, false},
  };
  for (const auto& c : cases) {
    auto line = ParseCommandLine(c.args);
    ASSERT_TRUE(line.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(line->versionWanted, c.wanted) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(ParseCommandLine({"-version"}).has_value());
}

}  // namespace
}  // namespace tarvel::service
