#include "port/charset_converter.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "port/win32_text.hpp"

namespace hm::port {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr UINT kNoCodePage = 0;

void append_utf8(std::string& out, const wchar_t* units, int count) {
  out += win32::narrow(std::wstring_view(units, static_cast<size_t>(count)));
}

// The first of `pages` that this system has.
UINT first_code_page(std::initializer_list<UINT> pages) {
  for (UINT page : pages) {
    if (::IsValidCodePage(page)) return page;
  }
  return kNoCodePage;
}

}  // namespace

struct CharsetConverter::State {
  virtual ~State() = default;
  virtual std::string to_utf8(std::string_view bytes) = 0;
};

namespace {

// A code page of one byte per character, read through a table made once from the
// system's: a lookup per byte, whatever the input.
class SingleByte final : public CharsetConverter::State {
 public:
  // `overrides`: (byte, code point) where the charset's standard differs from the
  // system's older table.
  SingleByte(UINT page, bool windows_page, std::initializer_list<std::pair<unsigned char, char32_t>> overrides) {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      wchar_t unit[2];
      const int n = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, &byte, 1, unit, 2);
      // The Windows pages fill the holes of 0x80-0x9F with the C1 control of the
      // same number, which the charsets do not define (nor does glibc).
      const bool hole = windows_page && b >= 0x80 && b < 0xA0 && n == 1 && unit[0] == b;
      if (n == 1 && !hole) {
        append_utf8(table_[b], unit, 1);
      } else {
        table_[b] = kReplacement;
      }
    }
    for (const auto& [byte, code_point] : overrides) {
      const wchar_t unit = static_cast<wchar_t>(code_point);
      table_[byte].clear();
      append_utf8(table_[byte], &unit, 1);
    }
  }

  std::string to_utf8(std::string_view bytes) override {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) out += table_[static_cast<unsigned char>(c)];
    return out;
  }

 private:
  std::array<std::string, 256> table_;
};

// The multi-byte charsets, each read through one code page.
enum class Family { shift_jis, euc_jp, gbk, gb18030, big5, uhc };

bool in(unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; }

// The length of the character that starts `s` (not empty), as the charset forms
// its characters, or 0 when it is malformed or cut off by the end. The system's
// converters accept more than the charsets define (lone bytes above 0x7F, trail
// bytes out of range), so the form is checked here first.
size_t shape(Family family, std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  switch (family) {
    case Family::shift_jis:
      if (in(lead, 0xA1, 0xDF)) return 1;  // half-width katakana
      if (!in(lead, 0x81, 0x9F) && !in(lead, 0xE0, 0xFC)) return 0;
      return s.size() > 1 && (in(at(1), 0x40, 0x7E) || in(at(1), 0x80, 0xFC)) ? 2 : 0;
    case Family::euc_jp:
      if (in(lead, 0x80, 0x8D) || in(lead, 0x90, 0x9F)) return 1;  // C1 controls
      if (lead == 0x8E) return s.size() > 1 && in(at(1), 0xA1, 0xDF) ? 2 : 0;
      if (lead == 0x8F) return s.size() > 2 && in(at(1), 0xA1, 0xFE) && in(at(2), 0xA1, 0xFE) ? 3 : 0;
      return in(lead, 0xA1, 0xFE) && s.size() > 1 && in(at(1), 0xA1, 0xFE) ? 2 : 0;
    case Family::gbk:
    case Family::gb18030:
      if (!in(lead, 0x81, 0xFE) || s.size() < 2) return 0;
      if (in(at(1), 0x40, 0x7E) || in(at(1), 0x80, 0xFE)) return 2;
      return in(at(1), 0x30, 0x39) && s.size() > 3 && in(at(2), 0x81, 0xFE) && in(at(3), 0x30, 0x39) ? 4 : 0;
    case Family::big5:
      if (lead == 0x80) return 1;  // as glibc: the C1 control
      return in(lead, 0x81, 0xFE) && s.size() > 1 && (in(at(1), 0x40, 0x7E) || in(at(1), 0xA1, 0xFE)) ? 2 : 0;
    case Family::uhc:
      return in(lead, 0x81, 0xFE) && s.size() > 1 &&
                     (in(at(1), 0x41, 0x5A) || in(at(1), 0x61, 0x7A) || in(at(1), 0x81, 0xFE))
                 ? 2
                 : 0;
  }
  return 0;
}

// A multi-byte charset read through its code page with MB_ERR_INVALID_CHARS.
// Valid text is converted a line at a time (a line feed is never part of a longer
// character in these charsets); a line with an invalid sequence is read a
// character at a time, each invalid one becoming U+FFFD and reading going on at
// its next byte, as with glibc. Besides what the code page refuses, a sequence of
// the wrong form is invalid, and in EUC-JP, Big5 and EUC-KR so is one that the
// code page gives as a private-use character: that is how Windows fills these
// charsets' user-defined rows, which glibc leaves undefined (Shift_JIS and GBK
// define theirs as the private-use characters, on both).
class MultiByte final : public CharsetConverter::State {
 public:
  MultiByte(UINT page, Family family) : page_(page), family_(family) {}

  std::string to_utf8(std::string_view bytes) override {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    while (!bytes.empty()) {
      const size_t end = bytes.find('\n');
      const size_t line = end == std::string_view::npos ? bytes.size() : end + 1;
      if (!append_valid_line(out, bytes.substr(0, line))) append_line_by_character(out, bytes.substr(0, line));
      bytes.remove_prefix(line);
    }
    return out;
  }

 private:
  // Appends `line` when every character of it is valid; false otherwise.
  bool append_valid_line(std::string& out, std::string_view line) {
    system_bytes_.clear();
    for (size_t i = 0; i < line.size();) {
      const size_t length = shape(family_, line.substr(i));
      if (length == 0) return false;
      append_system_form(line.substr(i, length));
      i += length;
    }
    const int n = convert(system_bytes_, nullptr, 0);
    if (n <= 0) return false;
    wide_.resize(static_cast<size_t>(n));
    convert(system_bytes_, wide_.data(), n);
    if (!private_use_defined() && std::ranges::any_of(wide_, private_use)) return false;
    out += win32::narrow(wide_);
    return true;
  }

  void append_line_by_character(std::string& out, std::string_view line) {
    for (size_t i = 0; i < line.size();) {
      if (static_cast<unsigned char>(line[i]) < 0x80) {
        out += line[i++];
        continue;
      }
      const size_t length = shape(family_, line.substr(i));
      wchar_t units[4];
      int n = 0;
      if (length > 0) {
        system_bytes_.clear();
        append_system_form(line.substr(i, length));
        n = convert(system_bytes_, units, 4);
      }
      // One character: one unit, or a surrogate pair.
      const bool one = n == 1 || (n == 2 && units[0] >= 0xD800 && units[0] < 0xDC00);
      if (one && (private_use_defined() || !private_use(units[0]))) {
        append_utf8(out, units, n);
        i += length;
      } else {
        out += kReplacement;
        ++i;
      }
    }
  }

  // The code page's form of one well-formed character: EUC-JP's JIS X 0212 (0x8F
  // and two bytes) is, in code page 20932, its two bytes with the second's high
  // bit cleared.
  void append_system_form(std::string_view character) {
    if (family_ == Family::euc_jp && character.size() == 3) {
      system_bytes_ += character[1];
      system_bytes_ += static_cast<char>(character[2] & 0x7F);
    } else {
      system_bytes_ += character;
    }
  }

  int convert(const std::string& bytes, wchar_t* out, int size) const {
    return ::MultiByteToWideChar(page_, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), out, size);
  }

  static bool private_use(wchar_t unit) { return unit >= 0xE000 && unit <= 0xF8FF; }
  bool private_use_defined() const {
    return family_ == Family::shift_jis || family_ == Family::gbk || family_ == Family::gb18030;
  }

  const UINT page_;
  const Family family_;
  std::string system_bytes_;  // reused between lines
  std::wstring wide_;
};

// A code page whose converter keeps a shift state and takes no flags
// (ISO-2022-JP): the system's conversion as it is, its own replacements included.
class Stateful final : public CharsetConverter::State {
 public:
  explicit Stateful(UINT page) : page_(page) {}

  std::string to_utf8(std::string_view bytes) override {
    if (bytes.empty()) return {};
    const int n = ::MultiByteToWideChar(page_, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return std::string(kReplacement);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(page_, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return win32::narrow(wide);
  }

 private:
  UINT page_;
};

// UTF-16 in either byte order, which no code page of MultiByteToWideChar reads. As
// glibc: an unpaired surrogate is invalid, and so is a lone last byte.
class Utf16 final : public CharsetConverter::State {
 public:
  explicit Utf16(bool big_endian) : big_endian_(big_endian) {}

  std::string to_utf8(std::string_view bytes) override {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    auto unit_at = [&](size_t i) -> char16_t {
      const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
      return static_cast<char16_t>(big_endian_ ? a << 8 | b : b << 8 | a);
    };
    size_t i = 0;
    for (; i + 2 <= bytes.size(); i += 2) {
      const char16_t unit = unit_at(i);
      if (unit >= 0xD800 && unit < 0xDC00 && i + 4 <= bytes.size()) {
        const char16_t low = unit_at(i + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          const wchar_t pair[2] = {static_cast<wchar_t>(unit), static_cast<wchar_t>(low)};
          append_utf8(out, pair, 2);
          i += 2;
          continue;
        }
      }
      if (unit >= 0xD800 && unit < 0xE000) {
        out += kReplacement;
        continue;
      }
      const wchar_t one = static_cast<wchar_t>(unit);
      append_utf8(out, &one, 1);
    }
    if (i < bytes.size()) out += kReplacement;
    return out;
  }

 private:
  bool big_endian_;
};

// The system's converter of `charset`, or nullptr.
std::unique_ptr<CharsetConverter::State> state_for(Charset charset) {
  auto single = [](UINT page, bool windows_page = false,
                   std::initializer_list<std::pair<unsigned char, char32_t>> overrides = {})
      -> std::unique_ptr<CharsetConverter::State> {
    if (!::IsValidCodePage(page)) return nullptr;
    return std::make_unique<SingleByte>(page, windows_page, overrides);
  };
  auto multi = [](UINT page, Family family) -> std::unique_ptr<CharsetConverter::State> {
    if (page == kNoCodePage) return nullptr;
    return std::make_unique<MultiByte>(page, family);
  };
  switch (charset) {
    case Charset::windows_1250: return single(1250, true);
    case Charset::windows_1251: return single(1251, true);
    case Charset::windows_1252: return single(1252, true);
    case Charset::windows_1253: return single(1253, true);
    case Charset::windows_1254: return single(1254, true);
    case Charset::windows_1255: return single(1255, true);
    case Charset::windows_1256: return single(1256, true);
    case Charset::windows_1257: return single(1257, true);
    case Charset::windows_1258: return single(1258, true);
    case Charset::iso_8859_2: return single(28592);
    case Charset::iso_8859_3: return single(28593);
    case Charset::iso_8859_4: return single(28594);
    case Charset::iso_8859_5: return single(28595);
    case Charset::iso_8859_6: return single(28596);
    // The 2003 edition's additions: quotation marks, euro, drachma, ypogegrammeni.
    case Charset::iso_8859_7:
      return single(28597, false, {{0xA1, 0x2018}, {0xA2, 0x2019}, {0xA4, 0x20AC}, {0xA5, 0x20AF}, {0xAA, 0x037A}});
    // Macron, not overline; the two directional marks.
    case Charset::iso_8859_8: return single(28598, false, {{0xAF, 0x00AF}, {0xFD, 0x200E}, {0xFE, 0x200F}});
    case Charset::iso_8859_13: return single(28603);
    case Charset::iso_8859_15: return single(28605);
    case Charset::iso_8859_10:
    case Charset::iso_8859_14:
    case Charset::iso_8859_16: return nullptr;
    case Charset::koi8_r: return single(20866);
    // Windows' page is KOI8-RU's, with two Belarusian letters where KOI8-U draws boxes.
    case Charset::koi8_u: return single(21866, false, {{0xAE, 0x255D}, {0xBE, 0x256C}});
    case Charset::shift_jis: return multi(first_code_page({932}), Family::shift_jis);
    // 51932, EUC-JP proper, is no code page of MultiByteToWideChar.
    case Charset::euc_jp: return multi(first_code_page({20932}), Family::euc_jp);
    case Charset::gb18030: {
      const UINT page = first_code_page({54936, 936});
      return multi(page, page == 54936 ? Family::gb18030 : Family::gbk);
    }
    case Charset::big5: return multi(first_code_page({950}), Family::big5);
    case Charset::euc_kr: return multi(first_code_page({949}), Family::uhc);
    case Charset::iso_2022_jp: {
      const UINT page = first_code_page({50220});
      if (page == kNoCodePage) return nullptr;
      return std::make_unique<Stateful>(page);
    }
    case Charset::utf_16le: return std::make_unique<Utf16>(false);
    case Charset::utf_16be: return std::make_unique<Utf16>(true);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CharsetConverter> CharsetConverter::open(Charset charset) {
  auto state = state_for(charset);
  if (!state) return nullptr;
  // The system reads a code page's table from its file at first use: now.
  state->to_utf8("\x80\x80");
  return std::unique_ptr<CharsetConverter>(new CharsetConverter(std::move(state)));
}

CharsetConverter::CharsetConverter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CharsetConverter::~CharsetConverter() = default;

std::string CharsetConverter::to_utf8(std::string_view bytes) { return state_->to_utf8(bytes); }

}  // namespace hm::port
