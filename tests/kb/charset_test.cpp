// How a web page or book chapter is decoded: by its byte-order mark, else by the
// charset it declares, else as UTF-8. Runs on Linux and, as a Windows program,
// under Wine.
#include "extract_helper/charset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace hm::kb {
namespace {

// A mark settles the encoding and is itself dropped from the result, while a declaration stays in
// the text as ordinary markup; the expected strings therefore repeat the meta tag or XML
// declaration.
TEST(Charsets, DecodeByMarkThenDeclarationThenAsUtf8) {
  struct Case {
    std::string_view name;
    // The UTF-16 rows hold zero bytes, so they pass an explicit length of 10: two for the mark and
    // two for each of four characters. Built from the bare literal, the view would end at the
    // first zero.
    std::string_view bytes;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"UTF-8 mark, whatever is declared", "\xef\xbb\xbf<meta charset=\"iso-8859-1\"><p>\xc3\xa9</p>",
       "<meta charset=\"iso-8859-1\"><p>\xc3\xa9</p>"},
      {"UTF-16LE mark", std::string_view("\xff\xfe<\0p\0>\0\xe9\0", 10), "<p>\xc3\xa9"},
      {"UTF-16BE mark", std::string_view("\xfe\xff\0<\0p\0>\0\xe9", 10), "<p>\xc3\xa9"},
      {"meta charset, any letter case", "<META CHARSET=\"Windows-1252\"><p>caf\xe9 \x80</p>",
       "<META CHARSET=\"Windows-1252\"><p>caf\xc3\xa9 \xe2\x82\xac</p>"},
      {"ISO 8859-1 read as Windows-1252", "<meta http-equiv=refresh content=\"text/html; charset=ISO-8859-1\">\x93",
       "<meta http-equiv=refresh content=\"text/html; charset=ISO-8859-1\">\xe2\x80\x9c"},
      {"XML declaration", "<?xml version=\"1.0\" encoding=\"koi8-r\"?><p>\xf0\xd2\xc9</p>",
       "<?xml version=\"1.0\" encoding=\"koi8-r\"?><p>\xd0\x9f\xd1\x80\xd0\xb8</p>"},
      {"Shift_JIS", "<meta charset=shift_jis>\x93\xfa\x96\x7b", "<meta charset=shift_jis>\xe6\x97\xa5\xe6\x9c\xac"},
      {"GBK label", "<meta charset=gbk>\xd6\xd0", "<meta charset=gbk>\xe4\xb8\xad"},
      {"an unknown label: UTF-8, sanitised", "<meta charset=\"x-nonsense\">\xc3\xa9\xff",
       "<meta charset=\"x-nonsense\">\xc3\xa9\xef\xbf\xbd"},
      {"UTF-16 claimed without a mark: read as UTF-8", "<meta charset=utf-16><p>\xc3\xa9",
       "<meta charset=utf-16><p>\xc3\xa9"},
      {"nothing declared", "<p>\xc3\xa9\x80</p>", "<p>\xc3\xa9\xef\xbf\xbd</p>"},
  };
  // One object decodes the rows in turn, so a row would also fail if an earlier charset left
  // something behind.
  const Charsets charsets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charsets.decode(c.bytes), c.text);
  }
}

TEST(Charsets, TheDeclarationIsTheFirstOneNearTheStart) {
  // The XML declaration comes first and wins over the meta tag; the label is returned in lower
  // case.
  EXPECT_EQ(declared_charset("<?xml version='1.0' encoding='EUC-JP'?><meta charset=utf-8>"), "euc-jp");
  // A meta tag without a charset is passed over, and blanks around the equals sign are accepted.
  EXPECT_EQ(declared_charset("<meta name=x><meta charset = 'Big5' ><meta charset=gbk>"), "big5");
  // The 1100 blanks push the tag out of the searched range.
  EXPECT_EQ(declared_charset(std::string(1100, ' ') + "<meta charset=gbk>"), "");
  EXPECT_EQ(declared_charset("<p>no declaration</p>"), "");
}

}  // namespace
}  // namespace hm::kb
