/*
 * Checks the text helpers that ignore case for ASCII letters only. One table drives the three
 * comparisons with the same pair of texts, so each row also shows how equality, prefix and
 * substring differ; lowering is tested on its own.
 */
#include "common/text.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvel {
namespace {

struct CaseCase {
  const char* name;
  std::string text;
  std::string other;
  bool equal;     // EqualNoCase(text, other)
  bool starts;    // StartsWithNoCase(text, other)
  bool contains;  // ContainsNoCase(text, other)
};

// `other` is the prefix or the part looked for, so an empty one is found in any text, while a
// longer one never is.
TEST(TextTest, ComparesIgnoringAsciiCaseOnly) {
  const CaseCase cases[] = {
      {"same", "001788FFFE4A7B01", "001788fffe4a7b01", true, true, true},
      {"longer text", "HTTPS://bridge", "https://", false, true, true},
      {"inside", "10.0.0.1:80 http://x", "HTTP://", false, false, true},
      {"other letter", "Content-Type", "Content-Typf", false, false, false},
      {"shorter text", "http", "http://", false, false, false},
      {"empty part", "abc", "", false, true, true},
      {"both empty", "", "", true, true, true},
      // Bytes beyond ASCII are compared as they are: a UTF-8 "Ä" is not an "ä".
      {"non-ascii", "\xC3\x84", "\xC3\xA4", false, false, false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining checks and rows run after a mismatch; the row's name tells which
    // one failed.
    EXPECT_EQ(EqualNoCase(c.text, c.other), c.equal) << c.name;
    EXPECT_EQ(StartsWithNoCase(c.text, c.other), c.starts) << c.name;
    EXPECT_EQ(ContainsNoCase(c.text, c.other), c.contains) << c.name;
  }
}

TEST(TextTest, AsciiLowerChangesOnlyCapitalLetters) {
  EXPECT_EQ(AsciiLower("001788FFFE4A7B01"), "001788fffe4a7b01");
  // '@' and '[' stand right beside A to Z, '`' and '{' right beside a to z, so a range test off by
  // one would show here. The two bytes beyond ASCII must come back unchanged.
  EXPECT_EQ(AsciiLower("Zz@[`{\xC3\x84"), "zz@[`{\xC3\x84");
}

}  // namespace
}  // namespace tarvel
