#include "llm/utf8_pieces.hpp"

#include <cstdint>

namespace hm::llm {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the sequence announced by lead byte `b`; 0 when `b` cannot start one.
size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow `lead` as the second byte (excludes overlong forms,
// surrogates and code points above U+10FFFF).
bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

}  // namespace

std::string Utf8Pieces::push(std::string_view bytes) {
  std::string in = pending_;
  in.append(bytes);
  pending_.clear();

  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    const size_t need = sequence_length(lead);
    if (need == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    // Count the continuation bytes that fit this lead byte.
    size_t have = 1;
    while (have < need && i + have < in.size()) {
      const auto b = static_cast<unsigned char>(in[i + have]);
      const bool ok = have == 1 ? valid_second(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++have;
    }
    if (have == need) {
      out.append(in, i, need);
      i += need;
    } else if (i + have == in.size()) {
      pending_ = in.substr(i);  // may still complete with the next token
      break;
    } else {
      out.append(REPLACEMENT);  // a broken sequence: one replacement for the lot
      i += have;
    }
  }
  return out;
}

std::string Utf8Pieces::finish() {
  std::string out = pending_.empty() ? std::string() : std::string(REPLACEMENT);
  pending_.clear();
  return out;
}

}  // namespace hm::llm
