/*
 * Makes, prints and parses 16-byte UUIDs. New ids come from a generator each thread owns, so no
 * lock is needed. Parsing reduces the accepted spellings to 32 digits before decoding them, and
 * formatting writes the bytes in the same order, so parsing its output gives back the same id.
 */
#include "domain/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "domain/domain.h"

namespace veltrane::domain {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID NewUUIDv4() {
  // Request ids need to be unique, not secret: a per-thread generator seeded once from the
  // system saves a system call per request.
  thread_local std::mt19937_64 gen = [] {
    std::array<uint32_t, 8> seed{};  // seed_seq takes 32 bits of each value
    size_t got = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(seed.data());
    // A short read or an interrupted call goes round again for the missing bytes; any other error
    // replaces the whole seed.
    while (got < sizeof seed) {
      const ssize_t n = ::getrandom(bytes + got, sizeof seed - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR) {
        std::random_device rd;  // no kernel entropy call: the library's device
        for (auto& w : seed) w = rd();
        break;
      }
    }
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  UUID id{};
  for (size_t i = 0; i < id.size(); i += 8) {
    const uint64_t v = gen();
    std::memcpy(id.data() + i, &v, 8);
  }
  // Only the high nibble gives way to version 4: 0xAB becomes 0x4B.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  // The top two bits become 10, the RFC variant: 0xFF becomes 0xBF.
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string FormatUUID(const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dash already there
    out[at++] = kHex[id[i] >> 4];
    out[at++] = kHex[id[i] & 0xF];
  }
  return out;
}

std::optional<UUID> ParseUUID(std::string_view s) {
  // 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces, so a wrapped form must
  // hold the hyphenated one.
  if (s.size() == 45 && EqualFold(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  // The 32 hex digits, without a copy.
  std::array<char, 32> digits;
  if (s.size() == 36) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Hyphens must stand at these four places and nowhere else, which leaves exactly 32
      // characters to fill digits.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) digits[n++] = s[i];
    }
  } else if (s.size() == 32) {
    std::memcpy(digits.data(), s.data(), 32);
  } else {
    return std::nullopt;
  }
  UUID id{};
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(digits[2 * i]);
    const int lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace veltrane::domain
