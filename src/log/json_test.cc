#include "log/json.h"

#include <gtest/gtest.h>

namespace veltrane::log {
namespace {

TEST(JSONString, Escaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  } cases[] = {
      {"plain", false, "\"plain\""},
      {"a\"b\\c\n\r\t\x01", false, "\"a\\\"b\\\\c\\n\\r\\t\\u0001\""},
      {"<a&b>", false, "\"<a&b>\""},
      {"<a&b>", true, "\"\\u003ca\\u0026b\\u003e\""},
      {"r\xC3\xA9sum\xC3\xA9", false, "\"r\xC3\xA9sum\xC3\xA9\""},
      {"x\xFFy", false, "\"x\\ufffdy\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", true, "\"\\u2028|\\u2029\""},
      {"\xE2\x80\xA8", false, "\"\xE2\x80\xA8\""},
      {"\xED\xA0\x80", false, "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not valid UTF-8
      {"\xC3", false, "\"\\ufffd\""},                        // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONString(c.in, {c.html}), c.want) << c.in;
    // A limit the text cannot reach but that takes the bounded path escapes the same way.
    const size_t bounded = c.in.size() * 6 + kTruncatedMark.size() + 1;
    EXPECT_EQ(JSONString(c.in, {.html_safe = c.html, .max_bytes = bounded}), c.want) << c.in;
  }
}

TEST(JSONString, CutAtACharacterWithinTheLimit) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 100, "\"short\""},
      {std::string(30, 'a'), 30, "\"" + std::string(14, 'a') + "...(truncated)\""},
      {std::string(14, 'a'), 16, "\"" + std::string(14, 'a') + "\""},
      {std::string(15, 'a'), 16, "\"...(truncated)\""},
      // A Cyrillic letter (two bytes) or an escape is never split.
      {"\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96\xD0\x96", 21,
       "\"\xD0\x96\xD0\x96...(truncated)\""},
      {std::string(20, '\x01'), 28, "\"\\u0001\\u0001...(truncated)\""},
  };
  for (const auto& c : cases) {
    const std::string got = JSONString(c.in, {.max_bytes = c.max});
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.max);
  }
}

}  // namespace
}  // namespace veltrane::log
