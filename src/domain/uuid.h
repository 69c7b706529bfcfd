// UUIDs: fresh version-4 identifiers and parsing of the accepted text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::domain {

using UUID = std::array<uint8_t, 16>;

// A random version-4 UUID from the system's secure random source.
UUID NewUUIDv4();

// Canonical lower-case form: 8-4-4-4-12 hexadecimal digits.
std::string FormatUUID(const UUID& id);

// Accepts the canonical form in any case, the form in braces, the urn:uuid: form and the 32 digits
// without hyphens.
std::optional<UUID> ParseUUID(std::string_view text);

}  // namespace veltrane::domain
