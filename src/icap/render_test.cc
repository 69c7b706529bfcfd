#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "icap/icap.h"

namespace veltrane::icap {
namespace {

constexpr const char* kWorkedTemplate =
    "REQMOD $icap_url$ ICAP/1.0\n"
    "Host: $icap_host$\n"
    "Allow: $icap_allow$\n"
    "X-Client-IP: %client_ip%\n"
    "X-Authenticated-User: %user_name%\n"
    "X-File-Name: %file_name%\n"
    "X-Server-IP: $server_ip$\n"
    "Encapsulated: $icap_encapsulated$\n"
    "\n"
    "POST $http_url$ HTTP/1.1\n"
    "Host: $http_host$\n"
    "Content-Type: $content_type$\n"
    "Content-Length: $body_length$\n"
    "Content-Disposition: $text_content_disposition$\n"
    "\n"
    "$body$\n";

HostInfo FixedHost() {
  return HostInfo{[] { return std::string("gw1"); },
                  []() -> Expected<std::string> { return std::string("192.0.2.20"); }};
}

std::unique_ptr<Client> MakeClient(const std::string& tmpl) {
  auto t = domain::NewTemplate(tmpl);
  EXPECT_TRUE(t.has_value());
  auto s =
      domain::NewSettings("192.0.2.1", 1344, "/full", "/fast", std::make_shared<domain::TLS>(), *t);
  auto c = Client::New(*s, std::chrono::seconds(1), FixedHost());
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

domain::Request TextRequest(std::string url = "http://192.0.2.30/api/send",
                            std::string text = "hello") {
  auto r = domain::NewTextRequest("POST", url, "fast", std::move(text));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::string Drain(icapclient::Request& req) {
  auto stream = icapclient::DumpRequest(req);
  std::string out;
  char buf[7];  // small on purpose: parts are crossed mid-read
  while (true) {
    auto r = stream->Read(buf);
    out.append(buf, r.count);
    if (r.end || r.error) break;
  }
  return out;
}

Expected<std::string> RenderText(const std::string& tmpl, domain::Request req) {
  auto client = MakeClient(tmpl);
  auto rendered = client->Render({}, req);
  if (!rendered) return std::unexpected(rendered.error());
  return Drain(*rendered);
}

TEST(Render, WorkedExampleByteForByte) {
  auto req = TextRequest();
  req.AddMetadata("client_ip", "198.51.100.7");
  req.AddMetadata("user_name", "alice");
  auto out = RenderText(kWorkedTemplate, std::move(req));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out,
            "REQMOD icap://192.0.2.1:1344/fast ICAP/1.0\r\n"
            "Host: gw1\r\n"
            "Allow: 204\r\n"
            "X-Client-IP: 198.51.100.7\r\n"
            "X-Authenticated-User: alice\r\n"
            "X-Server-IP: 192.0.2.20\r\n"
            "Encapsulated: req-hdr=0, req-body=209\r\n"
            "\r\n"
            "POST http://192.0.2.30/api/send HTTP/1.1\r\n"
            "Host: 192.0.2.30\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 5\r\n"
            "Content-Disposition: attachment; filename=\"chatmessage\"; "
            "filename*=UTF-8''chatmessage\r\n"
            "\r\n"
            "5\r\n"
            "hello\r\n"
            "0\r\n"
            "\r\n");
}

TEST(Render, BodyShapes) {
  struct Case {
    std::string name, tmpl, url, content, want;
  } cases[] = {
      {"no http head",
       "REQMOD $icap_url$ ICAP/1.0\nHost: x\nEncapsulated: $icap_encapsulated$\n\n$body$",
       "http://a/", "hello",
       "REQMOD icap://192.0.2.1:1344/fast ICAP/1.0\r\nHost: x\r\n"
       "Encapsulated: req-hdr=0, req-body=0\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"prefix and suffix",
       "REQMOD x ICAP/1.0\nEncapsulated: $icap_encapsulated$\n\nPUT / HTTP/1.0\n"
       "Content-Length: $body_length$\n\na$body$b",
       "/up", "0123456789",
       "REQMOD icap://192.0.2.1:1344/fast ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=38\r\n"
       "\r\nPUT / HTTP/1.0\r\nContent-Length: 12\r\n\r\nc\r\na0123456789b\r\n0\r\n\r\n"},
      {"space in url: no http head",
       "REQMOD x ICAP/1.0\nEncapsulated: $icap_encapsulated$\n\nPOST $http_url$ HTTP/1.1\n"
       "Host: $http_host$\n\n$body$",
       "http://h/a b", "x",
       "REQMOD icap://192.0.2.1:1344/fast ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=0\r\n"
       "\r\n28\r\nPOST http://h/a b HTTP/1.1\r\nHost: h\r\n\r\nx\r\n0\r\n\r\n"},
      {"literal markers and placeholder forms",
       "REQMOD x ICAP/1.0\nX-A: $body_length$ %client_ip%\nX-B: %client_ip%\n\n"
       "$icap_encapsulated$ $Body$ 5$ %x y% $body$ [%client_ip%]",
       "/rel", "z",
       "REQMOD icap://192.0.2.1:1344/fast ICAP/1.0\r\nX-A: $body_length$ \r\n\r\n"
       "28\r\n$icap_encapsulated$ $Body$ 5$ %x y% z []\r\n0\r\n\r\n"},
      {"doubled and trailing delimiters",
       "REQMOD x ICAP/1.0\n\n$$icap_allow$ %%client_ip% 100%$body$", "/", "z",
       "REQMOD icap://192.0.2.1:1344/fast ICAP/1.0\r\n\r\nc\r\n$204 % 100%z\r\n0\r\n\r\n"},
      {"ipv6 host", "REQMOD x ICAP/1.0\nX-H: $http_host$\n\n$body$", "http://[2001:db8::1]:80/p",
       "q",
       "REQMOD icap://192.0.2.1:1344/fast ICAP/1.0\r\nX-H: 2001:db8::1\r\n\r\n1\r\nq\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto out = RenderText(c.tmpl, TextRequest(c.url, c.content));
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Text();
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(Render, FullModeAndContentLength) {
  auto client = MakeClient("REQMOD x ICAP/1.0\n\na$body$bc");
  auto req = TextRequest("/", "0123456789");
  req.mode = "full";
  auto out = client->Render({}, req);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(req.content_length, 13);
  EXPECT_EQ(Drain(*out).rfind("REQMOD icap://192.0.2.1:1344/full ICAP/1.0\r\n", 0), 0u);
}

TEST(Render, Failures) {
  struct Case {
    std::string tmpl, url, error;
    ErrorKind kind = ErrorKind::kInvalidTemplate;
  } cases[] = {
      {"REQMOD x ICAP/1.0\n\nno body", "/", "invalid template value: no body key found"},
      {"REQMOD x ICAP/1.0\n\n$body$ $body$", "/", "invalid template value: more than one body key"},
      {"REQMOD x ICAP/1.0\n$body$", "/", "invalid template value: expected icap and http"},
      {"REQMOD x ICAP/1.0\n\nPOST / HTTP/1.1\nbroken\n\n$body$", "/",
       "parsing http headers: invalid template value: broken header: broken"},
      {"GET x ICAP/1.0\n\nPOST / HTTP/1.1\nbroken\n\n$body$", "/",
       "parsing http headers: invalid template value: broken header: broken"},
      {"RESPMOD x ICAP/1.0\nA: b\n\n$body$", "/",
       "invalid template value: broken icap head: RESPMOD x ICAP/1.0"},
      {"REQMOD $icap_url$ ICAP/1.0\nbroken\n\n$body$", "/",
       "parsing icap headers: invalid template value: broken header: broken"},
      {"REQMOD x ICAP/1.0\n$first$: $second$\n\n$body$", "/", "unknown template fixed key: second",
       ErrorKind::kUnknownTemplateFixedKey},
      {"REQMOD x ICAP/1.0\nX: $nope$\n\n", "/", "unknown template fixed key: nope",
       ErrorKind::kUnknownTemplateFixedKey},
      {"REQMOD x ICAP/1.0\nX: $body$\n\ntext", "/",
       "invalid template value: body key inside a head"},
      {"REQMOD x ICAP/1.0\n\nPOST / HTTP/1.1\nX: $body$", "/",
       "invalid template value: http head is not followed by an empty line"},
      {"REQMOD x ICAP/1.0\n\n$body$", "http://a/\x01", "", ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    auto out = RenderText(c.tmpl, TextRequest(c.url));
    ASSERT_FALSE(out.has_value()) << c.tmpl;
    if (!c.error.empty()) {
      EXPECT_EQ(out.error().Text(), c.error) << c.tmpl;
    }
    if (c.kind != ErrorKind::kOther) {
      EXPECT_TRUE(out.error().Is(c.kind)) << c.tmpl;
    }
  }
}

// One client renders many calls: each gets its own URL's host, and a bad URL fails every time,
// whatever came before it.
TEST(Render, EachCallGetsItsOwnURLsHost) {
  auto client = MakeClient("REQMOD x ICAP/1.0\nX-Host: $http_host$\n\n$body$");
  struct Case {
    std::string url, host;  // host "" = the URL is refused
  } cases[] = {
      {"http://a.example/x", "a.example"},       {"http://b.example:8080/y", "b.example"},
      {"http://a.example/x", "a.example"},       {"http://a/\x01", ""},
      {"http://[2001:db8::1]/z", "2001:db8::1"}, {"http://a/\x01", ""},
      {"http://a.example/x", "a.example"},
  };
  for (const auto& c : cases) {
    auto req = TextRequest(c.url);
    auto rendered = client->Render({}, req);
    if (c.host.empty()) {
      EXPECT_FALSE(rendered.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(rendered.has_value()) << c.url << ": " << rendered.error().Text();
    EXPECT_NE(Drain(*rendered).find("X-Host: " + c.host + "\r\n"), std::string::npos) << c.url;
  }
}

TEST(Render, ValuesCannotChangeTheHeads) {
  const std::string tmpl =
      "REQMOD x ICAP/1.0\nX-User: %user_name%\n\nPOST $http_url$ HTTP/1.1\nX-M: $http_method$\n\n"
      "[%note%] $body$";
  struct Case {
    std::string user, method, note;
    bool ok;
    std::string names;
  } cases[] = {
      {"alice\r\nX-Evil: 1", "POST", "", false, "%user_name%"},
      {"alice\nEncapsulated: req-body=0", "POST", "", false, "%user_name%"},
      {std::string("a\0b", 3), "POST", "", false, "%user_name%"},
      {"$body$", "POST", "", false, "%user_name%"},
      {"$icap_encapsulated$", "POST", "", false, "%user_name%"},
      {"alice", "PO\r\n\r\nST", "", false, "$http_method$"},
      {"alice", "POST $body_length$", "", false, "$http_method$"},
      {"alice", "POST", "line1\r\n\r\n$body$ $body_length$", true, ""},
  };
  for (const auto& c : cases) {
    auto req = TextRequest("/", "x");
    req.method = c.method;
    req.AddMetadata("user_name", c.user);
    req.AddMetadata("note", c.note);
    auto out = RenderText(tmpl, std::move(req));
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      EXPECT_NE(out->find("[" + c.note + "] x\r\n0\r\n\r\n"), std::string::npos) << *out;
      continue;
    }
    ASSERT_FALSE(out.has_value()) << c.user << c.method;
    EXPECT_TRUE(out.error().Is(ErrorKind::kInvalidTemplate));
    EXPECT_NE(out.error().Text().find(c.names), std::string::npos) << out.error().Text();
  }
}

TEST(Render, FileContentDisposition) {
  const std::string tmpl =
      "REQMOD x ICAP/1.0\nX-D: $file_content_disposition$\nX-T: "
      "$text_content_disposition$\n\n$body$";
  std::unique_ptr<domain::ContentStream> content = std::make_unique<domain::MemoryStream>("pdf");
  auto req = domain::NewFileRequest("PUT", "/f", "fast", content, 3, "application/pdf",
                                    "r\xC3\xA9sum\xC3\xA9 a.pdf");
  auto out = RenderText(tmpl, std::move(*req));
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("X-D: attachment; filename=\"r_sum_%20a.pdf\"; "
                      "filename*=UTF-8''r%C3%A9sum%C3%A9%20a.pdf\r\n\r\n"),
            std::string::npos)
      << *out;
  EXPECT_EQ(out->find("X-T:"), std::string::npos);

  content = std::make_unique<domain::MemoryStream>("pdf");
  req = domain::NewFileRequest("PUT", "/f", "fast", content, 3, "application/pdf", "");
  out = RenderText(tmpl, std::move(*req));
  EXPECT_EQ(out->find("X-D:"), std::string::npos);
}

TEST(ContentDisposition, Forms) {
  EXPECT_EQ(ContentDisposition("chatmessage"),
            "attachment; filename=\"chatmessage\"; filename*=UTF-8''chatmessage");
  EXPECT_EQ(ContentDisposition("a\"b/c;d,e?f%g$&+:=@~!\xFF"),
            "attachment; filename=\"a%22b%2Fc%3Bd%2Ce%3Ff%25g$&+:=@~%21_\"; "
            "filename*=UTF-8''a%22b%2Fc%3Bd%2Ce%3Ff%25g$&+:=@~%21%FF");
}

TEST(ParseHeaders, DropsEmptyValues) {
  std::vector<std::string_view> lines = {"REQMOD x ICAP/1.0", "A: 1", "B:  ", "C:", "D:x:y"};
  EXPECT_EQ(*ParseHeaders(lines), "A: 1\r\nD:x:y\r\n");
}

TEST(GenerateCertificate, SelfSignedClientCertificate) {
  auto pair = GenerateCertificate();
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_EQ(pair->first.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(pair->second.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  BIO* bio = BIO_new_mem_buf(pair->first.data(), static_cast<int>(pair->first.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_EQ(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE, KU_DIGITAL_SIGNATURE);
  EXPECT_EQ(X509_get_extended_key_usage(cert), XKU_SSL_CLIENT | XKU_SSL_SERVER);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3654);
  X509_free(cert);
  BIO_free(bio);

  auto tls = std::make_shared<domain::TLS>(domain::TLS{true, false});
  auto s = domain::NewSettings("h", 1, "/a", "/b", tls, domain::Template{"t"});
  auto a = Client::New(*s, std::chrono::seconds(0));
  auto b = Client::New(*s, std::chrono::seconds(0));
  EXPECT_NE(a.value()->TLSConfig().cert, b.value()->TLSConfig().cert);
  EXPECT_EQ(a.value()->Protocol().Timeout(), std::chrono::seconds(15));
}

}  // namespace
}  // namespace veltrane::icap
