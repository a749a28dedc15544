#include "core/encoding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include "core/errors.h"

namespace tavllm::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint8_t kNotInAlphabet = 0xff;

// Byte -> 6-bit value, kNotInAlphabet for everything else (padding included).
constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = make_decode_table();

std::string to_hex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

// The decoder is a state machine over the position inside the current group
// of four (0..3), the common lenient decoder of scripting languages:
//  - a byte outside the alphabet and not '=' is skipped;
//  - '=' at position 0 or 1 is skipped; at position 2 or 3 it counts as
//    padding, and once position + consecutive pads reaches 4 the data ends
//    there (everything after it, data included, is ignored);
//  - an alphabet character resets the pad count and continues the group, so
//    a stray '=' inside data is skipped ("YW=Jj" is "abc");
//  - input ending inside a group (position 1, 2 or 3) fails.
// So "YQ==YQ==" is "a", "YQ=" and "YQ" fail, "====" and "" are empty.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  uint32_t left = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const uint8_t v = kDecodeTable[byte];
    if (v == kNotInAlphabet) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (v >> 4)));
        left = v & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (v >> 2)));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | v));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t w = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(w >> 18) & 0x3f]);
    out.push_back(kAlphabet[(w >> 12) & 0x3f]);
    out.push_back(kAlphabet[(w >> 6) & 0x3f]);
    out.push_back(kAlphabet[w & 0x3f]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t w = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(w >> 18) & 0x3f]);
    out.push_back(kAlphabet[(w >> 12) & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[(w >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw Error("MD5 digest failed");
  }
  return to_hex(digest, size);
}

std::string uuid4_hex() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL's generator is thread-safe; this per-thread fallback keeps the
    // call thread-safe when it is unavailable.
    thread_local std::mt19937_64 fallback{[] {
      std::random_device rd;
      std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
      return std::mt19937_64(seq);
    }()};
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t w = fallback();
      for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(w >> (8 * k));
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return to_hex(b.data(), b.size());
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace tavllm::encoding
