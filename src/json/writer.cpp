/*
 * Serialises a boost::json value in one recursive walk that appends to a single string.
 * write_compact and write_event differ only in a template flag, which put hands down to nested
 * values and to put_string, so separators and escaping change together. Numbers come out the same
 * in both forms.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "text/utf8.hpp"

namespace hm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low 16 bits only, so a code point above U+FFFF must be split into two units first.
void put_u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

template <bool Ascii>
void put_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = text::decode_utf8(s, i, cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp < 0x20) {
          put_u_escape(out, cp);
        } else if (cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (!Ascii) {
          if (len == 0) text::append_utf8(out, 0xFFFD);  // invalid byte
          else out.append(s.substr(i, len));
        } else if (cp <= 0xFFFF) {
          put_u_escape(out, cp);
        } else {
          // U+1F600: v is 0xF600, which gives the pair D83D DE00.
          uint32_t v = cp - 0x10000;
          put_u_escape(out, 0xD800 + (v >> 10));
          put_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    // A length of 0 marks a byte that does not decode; stepping over it keeps the loop from
    // standing still.
    i += len == 0 ? 1 : len;
  }
  out += '"';
}

void put_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no such numbers; never produced by the service
    out += "null";
    return;
  }
  char buf[64];
  // The shortest form that reads back to the same double takes at most 24 characters, so the
  // buffer cannot run out and `ec` is not looked at.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, end - buf);
  out.append(text);
  // 1.0 arrives as "1" and gains ".0", so a reader still sees a double rather than an integer;
  // "1e+16" is left alone.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

template <bool Event>
void put(std::string& out, const boost::json::value& v) {
  constexpr std::string_view sep = Event ? ", " : ",";
  constexpr std::string_view colon = Event ? ": " : ":";
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: put_double(out, v.get_double()); break;
    case boost::json::kind::string: put_string<Event>(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        // The separator goes before each element but the first, so an empty array is "[]".
        if (!first) out += sep;
        first = false;
        put<Event>(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += sep;
        first = false;
        put_string<Event>(out, m.key());
        out += colon;
        put<Event>(out, m.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write_compact(const boost::json::value& v) {
  std::string out;
  put<false>(out, v);
  return out;
}

std::string write_event(const boost::json::value& v) {
  std::string out;
  put<true>(out, v);
  return out;
}

}  // namespace hm::json
