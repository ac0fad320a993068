// The charset converters give the same UTF-8 on every platform: these cases run
// unchanged against glibc's iconv on Linux and, as a Windows program under Wine,
// against the system's code pages.
#include "port/charset_converter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace hm::port {
namespace {

struct Case {
  Charset charset;
  std::string_view name;  // for the failure message
  std::string_view bytes;
  std::string_view utf8;
};

// The bytes of `s` in hex, so that a failure shows what differs.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// U+FFFD, as UTF-8.
#define R "\xEF\xBF\xBD"

const std::vector<Case> kCases = {
    // Single-byte charsets: letters, and the bytes that a charset leaves undefined.
    {Charset::windows_1252, "windows-1252", "caf\xe9 \x80 \x93q\x94",
     "caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cq\xe2\x80\x9d"},
    {Charset::windows_1252, "windows-1252 holes", "a\x81" "b\x8d\x8f\x90\x9d", "a" R "b" R R R R},
    {Charset::windows_1250, "windows-1250", "\x8a\xe8\x83", "\xc5\xa0\xc4\x8d" R},
    {Charset::windows_1251, "windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2\x98",
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82" R},
    {Charset::windows_1253, "windows-1253", "\xc1\xe8\xde\xed\xe1\xaa", "\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1" R},
    {Charset::windows_1254, "windows-1254", "\xd0\xfd\x81", "\xc4\x9e\xc4\xb1" R},
    // A text that ends in a letter keeps it, though a combining mark might have
    // followed; so does one whose letter an invalid byte follows.
    {Charset::windows_1255, "windows-1255", "\xf9\xec\xe5\xed", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},
    {Charset::windows_1255, "windows-1255 hole after a letter", "\xe0\x81\xe1", "\xd7\x90" R "\xd7\x91"},
    {Charset::windows_1256, "windows-1256", "\xc7\xe1\xda\xd1\xc8\xed\xc9",
     "\xd8\xa7\xd9\x84\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a\xd8\xa9"},
    {Charset::windows_1257, "windows-1257", "\xe0\xf0\x81", "\xc4\x85\xc5\xa1" R},
    {Charset::windows_1258, "windows-1258", "\xd0\xf0", "\xc4\x90\xc4\x91"},
    {Charset::windows_1258, "windows-1258 hole after a letter", "a\x81" "b", "a" R "b"},
    {Charset::iso_8859_2, "ISO 8859-2", "\xb1\xe6", "\xc4\x85\xc4\x87"},
    {Charset::iso_8859_3, "ISO 8859-3", "\xa6\xa5", "\xc4\xa4" R},
    {Charset::iso_8859_4, "ISO 8859-4", "\xa1\xe0", "\xc4\x84\xc4\x81"},
    {Charset::iso_8859_5, "ISO 8859-5", "\xbf\xe0\xd8\xd2\xd5\xe2", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    {Charset::iso_8859_6, "ISO 8859-6", "\xc7\xe1\xa1", "\xd8\xa7\xd9\x81" R},
    {Charset::iso_8859_7, "ISO 8859-7, 2003 edition", "\xa4\xc1\xa1\xa2",
     "\xe2\x82\xac\xce\x91\xe2\x80\x98\xe2\x80\x99"},
    {Charset::iso_8859_8, "ISO 8859-8", "\xe0\xfd\xaf\xa1", "\xd7\x90\xe2\x80\x8e\xc2\xaf" R},
    {Charset::iso_8859_13, "ISO 8859-13", "\xe0\xff", "\xc4\x85\xe2\x80\x99"},
    {Charset::iso_8859_15, "ISO 8859-15", "\xa4\xbd", "\xe2\x82\xac\xc5\x93"},
    {Charset::koi8_r, "KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    {Charset::koi8_u, "KOI8-U", "\xa4\xae\xbe", "\xd1\x94\xe2\x95\x9d\xe2\x95\xac"},
    // Multi-byte charsets: characters of each length, then sequences of the wrong
    // form, undefined ones and ones cut off by the end, each becoming U+FFFD with
    // reading going on at the next byte.
    {Charset::shift_jis, "Shift_JIS", "\x93\xfa\x96\x7b\xb1 A\n\x82\xa0",
     "\xe6\x97\xa5\xe6\x9c\xac\xef\xbd\xb1 A\n\xe3\x81\x82"},
    {Charset::shift_jis, "Shift_JIS invalid", "\x81\x20\x80\x85\x40\xa0\x93", R " " R R "@" R R},
    {Charset::euc_jp, "EUC-JP", "\xc6\xfc\xcb\xdc\x8e\xb1\x8f\xb0\xa1.",
     "\xe6\x97\xa5\xe6\x9c\xac\xef\xbd\xb1\xe4\xb8\x82."},
    {Charset::euc_jp, "EUC-JP invalid", "\xa1\x41\x8e\xe0\x41\xa0\xf5\xa1\x41", R "A" R R "A" R R R "A"},
    {Charset::gb18030, "GBK", "\xd6\xd0\xce\xc4\x81\x40", "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\x82"},
    {Charset::gb18030, "GBK invalid", "\x80\xd6\x7f\xff\xd6", R R "\x7f" R R},
    {Charset::big5, "Big5", "\xa4\xa4\xa4\xe5\xa1\x40", "\xe4\xb8\xad\xe6\x96\x87\xe3\x80\x80"},
    {Charset::big5, "Big5 invalid", "\xa4\x81" "A\x81\x41\xff\xa4", R R "A" R "A" R R},
    {Charset::euc_kr, "EUC-KR", "\xc7\xd1\xb1\xdb\x81\x41", "\xed\x95\x9c\xea\xb8\x80\xea\xb0\x82"},
    {Charset::euc_kr, "EUC-KR invalid", "\xc9\xa1\x41\x80\xff\xc7", R "\xec\xa2\xa5" R R R},
    // UTF-16: a pair of surrogates is one character; an unpaired one, and a lone
    // last byte, are invalid.
    {Charset::utf_16le, "UTF-16LE", std::string_view("A\0\x3d\xd8\x42\xde", 6), "A\xf0\x9f\x99\x82"},
    {Charset::utf_16le, "UTF-16LE invalid", std::string_view("\x3d\xd8" "B\0\x42\xde" "C", 7), R "B" R R},
    {Charset::utf_16be, "UTF-16BE", std::string_view("\0A\xd8\x3d\xde\x42", 6), "A\xf0\x9f\x99\x82"},
    {Charset::utf_16be, "UTF-16BE invalid", std::string_view("\xd8\x3d\0B\xdc\x00\xd8\x3d", 8), R "B" R R},
};

TEST(CharsetConverter, GivesTheSameUtf8ForEachCharsetFamily) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto converter = CharsetConverter::open(c.charset);
    ASSERT_NE(converter, nullptr);
    const std::string out = converter->to_utf8(c.bytes);
    EXPECT_EQ(hex(out), hex(c.utf8));
    // Each conversion starts afresh: the same input gives the same text again.
    EXPECT_EQ(converter->to_utf8(c.bytes), out);
  }
}

TEST(CharsetConverter, EmptyInputGivesEmptyText) {
  for (const Charset charset : {Charset::windows_1252, Charset::shift_jis, Charset::utf_16le}) {
    auto converter = CharsetConverter::open(charset);
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(converter->to_utf8(""), "");
  }
}

// The charsets that Windows' code pages lack are missing there, never wrong.
TEST(CharsetConverter, ACharsetIsConvertedWhereverItIsPresent) {
  const std::vector<Case> cases = {
      {Charset::iso_8859_10, "ISO 8859-10", "\xa1\xbd", "\xc4\x84\xe2\x80\x95"},
      {Charset::iso_8859_14, "ISO 8859-14", "\xa1\xa2", "\xe1\xb8\x82\xe1\xb8\x83"},
      {Charset::iso_8859_16, "ISO 8859-16", "\xa4\xa1", "\xe2\x82\xac\xc4\x84"},
      {Charset::iso_2022_jp, "ISO-2022-JP", "\x1b$B\x46\x7c\x4b\x5c\x1b(B.", "\xe6\x97\xa5\xe6\x9c\xac."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = CharsetConverter::open(c.charset);
#if defined(_WIN32)
    if (!converter) continue;
#else
    ASSERT_NE(converter, nullptr);
#endif
    EXPECT_EQ(hex(converter->to_utf8(c.bytes)), hex(c.utf8));
  }
}

#undef R

}  // namespace
}  // namespace hm::port
