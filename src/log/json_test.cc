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
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in, {c.html}), c.want) << c.in;
}

}  // namespace
}  // namespace veltrane::log
