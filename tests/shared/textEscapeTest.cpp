#include <gtest/gtest.h>

#include <string>

#include "shared/src/textEscape.h"

namespace {

// Outside text: the entry check refuses what fitText would replace, and controls besides.
TEST(TextEscapeTest, TextIsFitAndFitTextAgreeOnEveryKindOfBadByte) {
  static const struct {
    const char* text;
    int fit;
    const char* fitted;
  } cases[] = {
      {"", 1, ""},
      {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb6", 1, "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb6"},
      {"\xf4\x8f\xbf\xbf \xef\xbf\xbd", 1, "\xf4\x8f\xbf\xbf \xef\xbf\xbd"},
      {"Latin-1 \xe9!", 0, "Latin-1 \xef\xbf\xbd!"},
      {"\xff\xfe", 0, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe2\x82", 0, "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf \xe0\x80\xaf", 0,
       "overlong \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", 0, "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf4\x90\x80\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"U+FFFE \xef\xbf\xbe U+FFFF \xef\xbf\xbf", 0, "U+FFFE \xef\xbf\xbd U+FFFF \xef\xbf\xbd"},
      {"\x1b]0;T\x07", 0, "\xef\xbf\xbd]0;T\xef\xbf\xbd"},
      // XML allows tab, LF, CR and DEL, so they stay in what is shown; a name may not hold them.
      {"a\tb\r\nc\x7f", 0, "a\tb\r\nc\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fit, textIsFit(c.text)) << c.text;
    EXPECT_EQ(c.fitted, fitText(c.text)) << c.text;
  }
  EXPECT_EQ(0, textIsFit(nullptr));
  EXPECT_EQ("", fitText(nullptr));
}

// One check reads the characters for every place a text lands; what each place does with a
// control, a markup character or a bad byte is its own rule. A metric label keeps the controls
// a scrape can carry (only the line feed is escaped), where JSON escapes them all, markup shows
// U+FFFD for them and the terminal gets \xNN.
TEST(TextEscapeTest, EachPlaceKeepsItsRuleOverTheSameCharacterCheck) {
  static const struct {
    const char* text;
    const char* json;
    const char* label;
    const char* html;
    const char* xml;
    const char* visible;
  } cases[] = {
      {"a'b\"c", "a'b\\\"c", "a'b\\\"c", "a&#39;b&quot;c", "a&apos;b&quot;c", "a'b\"c"},
      {"<\\/&>", "<\\\\/&>", "<\\\\/&>", "&lt;\\/&amp;&gt;", "&lt;\\/&amp;&gt;", "<\\/&>"},
      {"</x", "<\\/x", "</x", "&lt;/x", "&lt;/x", "</x"},
      {"l\nf\tt\x01", "l\\nf\\tt\\u0001", "l\\nf\tt\x01", "l\nf\tt\xEF\xBF\xBD",
       "l\nf\tt\xEF\xBF\xBD", "l\\x0Af\\x09t\\x01"},
      {"\xf4\x8f\xbf\xbf\xc2\x85", "\xf4\x8f\xbf\xbf\xc2\x85", "\xf4\x8f\xbf\xbf\xc2\x85",
       "\xf4\x8f\xbf\xbf\xc2\x85", "\xf4\x8f\xbf\xbf\xc2\x85", "\xf4\x8f\xbf\xbf\\xC2\\x85"},
      {"\xef\xbf\xbe", "\xef\xbf\xbe", "\xef\xbf\xbe", "\xEF\xBF\xBD", "\xEF\xBF\xBD",
       "\xef\xbf\xbe"},
      {"\xe9\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\\xE9\\xED\\xA0\\x80"},
      {"\xf0\x8f\xbf\xbf\xf4\x90\x80\x80 cut \xe2\x82",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD cut \xEF\xBF\xBD\xEF\xBF\xBD",
       "\\xF0\\x8F\\xBF\\xBF\\xF4\\x90\\x80\\x80 cut \\xE2\\x82"},
  };
  for (const auto& c : cases) {
    std::string label;
    appendLabelValue(label, c.text);
    EXPECT_EQ(c.json, jsonText(c.text)) << c.text;
    EXPECT_EQ(c.label, label) << c.text;
    EXPECT_EQ(c.html, htmlText(c.text)) << c.text;
    EXPECT_EQ(c.xml, xmlText(c.text)) << c.text;
    EXPECT_EQ(c.visible, visibleText(c.text)) << c.text;
  }
  std::string label;
  appendLabelValue(label, nullptr);
  EXPECT_EQ("", label);
  EXPECT_EQ("(null)", jsonText(nullptr));
}

// The fields of the two line formats: CSV quotes only what would split a field or a line, the
// sync line blanks what its reader splits at.
TEST(TextEscapeTest, LineFormatsKeepOneFieldOneField) {
  static const struct {
    const char* text;
    const char* csv;
    const char* sync;
    const char* syncKeepingCommas;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"a,b", "\"a,b\"", "a b", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "say \"hi\"", "say \"hi\""},
      {"two\r\nlines", "\"two\r\nlines\"", "two  lines", "two  lines"},
      {nullptr, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.csv, csvField(c.text)) << c.csv;
    EXPECT_EQ(c.sync, syncField(c.text, false)) << c.csv;
    EXPECT_EQ(c.syncKeepingCommas, syncField(c.text, true)) << c.csv;
  }
}

}  // namespace
