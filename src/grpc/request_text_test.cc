/*
 * Checks that RequestText gives the same string as protobuf's own one-line printer for the three
 * request types. Each expected text comes from printing a copy whose content was replaced by the
 * size placeholder. One test covers the hand-written path over many texts and modes, the other the
 * fallback for unknown fields.
 */
#include "grpc/request_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::grpcapi {
namespace {

// What the record showed before it was written by hand: protobuf's printer on a copy.
template <typename M>
std::string Printed(M copy, void (M::*set)(const std::string&), size_t size) {
  (copy.*set)("<redacted " + std::to_string(size) + " bytes>");
  return copy.ShortDebugString();
}

// Text that needs escaping in every way the printer escapes.
const std::vector<std::string> kTexts = {
    "",
    "plain",
    "quote \" apostrophe ' backslash \\",
    "lines\r\n\ttab",
    std::string("nul\0byte", 8),
    "\x7f\x01 control",
    "привет 日本 \xf0\x9f\x98\x80",
    "\xff\xfe invalid UTF-8",
};

TEST(RequestText, SameTextAsTheProtobufPrinter) {
  for (const auto& t : kTexts) {
    SCOPED_TRACE(t);
    InspectTextRequest it;
    it.set_organization_id(t);
    it.set_http_method(t);
    it.set_http_url("http://chat.example/" + t);
    it.set_content(t);
    (*it.mutable_metadata())[t] = t;
    (*it.mutable_metadata())["b"] = "2";
    (*it.mutable_metadata())["a"] = "";
    (*it.mutable_metadata())["Z" + t] = "z";
    // Mode 0 is the default and must be left out; a value the enum does not define must print as
    // its number.
    for (int mode : {0, 1, 2, 7, -3}) {
      it.set_mode(static_cast<InspectionMode>(mode));
      EXPECT_EQ(RequestText(it), Printed(it, &InspectTextRequest::set_content, t.size()));
    }

    SendTextToInspectionRequest st;
    st.set_request_method(t);
    st.set_request_url(t);
    st.set_client_ip(t);
    st.set_username(t);
    st.set_data(t + t);
    // The placeholder counts raw bytes before escaping: "plain" twice gives 10.
    EXPECT_EQ(RequestText(st), Printed(st, &SendTextToInspectionRequest::set_data, 2 * t.size()));

    // The URL, client address and user stay unset, so their names must not appear.
    SendFileToInspectionRequest sf;
    sf.set_request_method("PUT");
    sf.set_filename(t);
    sf.set_data(t);
    EXPECT_EQ(RequestText(sf), Printed(sf, &SendFileToInspectionRequest::set_data, t.size()));
  }
  // Content is printed even when empty, since the placeholder itself is never empty.
  EXPECT_EQ(RequestText(InspectTextRequest()), "content: \"<redacted 0 bytes>\"");
}

TEST(RequestText, FieldsFromANewerClientArePrintedToo) {
  InspectTextRequest newer;
  newer.set_organization_id("org");
  newer.set_content("secret");
  // Field 15, length-delimited: what a newer client's added field arrives as.
  std::string wire = newer.SerializeAsString() + std::string("\x7a\x03new", 5);
  InspectTextRequest got;
  // Parsing keeps field 15 as an unknown field, which sends RequestText to the reflective printer.
  ASSERT_TRUE(got.ParseFromString(wire));
  const std::string text = RequestText(got);
  EXPECT_EQ(text, Printed(got, &InspectTextRequest::set_content, 6));
  EXPECT_NE(text.find("15: \"new\""), std::string::npos) << text;
  // The fallback prints a copy, so the content must be replaced there too.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::grpcapi
