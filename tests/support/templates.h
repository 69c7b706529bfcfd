// REQMOD templates as the tests' configuration files hold them: a YAML block scalar, its lines
// indented by four spaces.
#pragma once

namespace veltrane::testing {

// The request line, the ICAP head's Host and Encapsulated, and an HTTP head with its length.
inline constexpr const char* kPlainTemplate = R"(REQMOD $icap_url$ ICAP/1.0
    Host: $icap_host$
    Encapsulated: $icap_encapsulated$

    $http_method$ $http_url$ HTTP/1.1
    Content-Length: $body_length$

    $body$)";

// As a DLP server that may answer 204 is asked, with the HTTP head's host and content type.
inline constexpr const char* kAllow204Template = R"(REQMOD $icap_url$ ICAP/1.0
    Host: $icap_host$
    Allow: 204
    Encapsulated: $icap_encapsulated$

    $http_method$ $http_url$ HTTP/1.1
    Host: $http_host$
    Content-Type: $content_type$
    Content-Length: $body_length$

    $body$)";

}  // namespace veltrane::testing
