#include "extract_helper/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace hm::kb {
namespace {

// The converter each label stands for; the labels are those web browsers give the
// same encodings (US-ASCII and ISO 8859-1 are read as Windows-1252, as they do).
struct Encoding {
  const char* iconv_name;
  std::vector<std::string_view> labels;
};

const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> table = {
      {"WINDOWS-1252", {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
                        "l1", "us-ascii", "ascii", "ansi_x3.4-1968", "cp819", "ibm819"}},
      {"ISO-8859-2", {"iso-8859-2", "iso8859-2", "iso_8859-2", "latin2", "l2"}},
      {"ISO-8859-3", {"iso-8859-3", "iso8859-3", "latin3", "l3"}},
      {"ISO-8859-4", {"iso-8859-4", "iso8859-4", "latin4", "l4"}},
      {"ISO-8859-5", {"iso-8859-5", "iso8859-5", "cyrillic"}},
      {"ISO-8859-6", {"iso-8859-6", "iso8859-6", "arabic"}},
      {"ISO-8859-7", {"iso-8859-7", "iso8859-7", "greek"}},
      {"ISO-8859-8", {"iso-8859-8", "iso8859-8", "hebrew", "iso-8859-8-i"}},
      {"ISO-8859-10", {"iso-8859-10", "iso8859-10", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14"}},
      {"ISO-8859-15", {"iso-8859-15", "iso8859-15", "latin9", "l9"}},
      {"ISO-8859-16", {"iso-8859-16", "iso8859-16"}},
      {"WINDOWS-1250", {"windows-1250", "cp1250", "x-cp1250"}},
      {"WINDOWS-1251", {"windows-1251", "cp1251", "x-cp1251"}},
      {"WINDOWS-1253", {"windows-1253", "cp1253"}},
      {"WINDOWS-1254", {"windows-1254", "cp1254", "iso-8859-9", "iso8859-9", "latin5"}},
      {"WINDOWS-1255", {"windows-1255", "cp1255"}},
      {"WINDOWS-1256", {"windows-1256", "cp1256"}},
      {"WINDOWS-1257", {"windows-1257", "cp1257"}},
      {"WINDOWS-1258", {"windows-1258", "cp1258"}},
      {"KOI8-R", {"koi8-r", "koi8", "koi8_r"}},
      {"KOI8-U", {"koi8-u", "koi8-ru"}},
      {"CP932", {"shift_jis", "shift-jis", "sjis", "x-sjis", "ms_kanji", "windows-31j", "cp932"}},
      {"EUC-JP", {"euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"iso-2022-jp", "csiso2022jp"}},
      {"GB18030", {"gb18030", "gbk", "gb2312", "x-gbk", "cp936", "chinese", "csgb2312"}},
      {"BIG5-HKSCS", {"big5", "big5-hkscs", "x-x-big5", "cn-big5"}},
      {"CP949", {"euc-kr", "ks_c_5601-1987", "korean", "cp949", "windows-949"}},
      {"UTF-16LE", {"utf-16le"}},
      {"UTF-16BE", {"utf-16be"}},
  };
  return table;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value after the first `key` in `text` that "=" follows, quoted or not.
std::string value_after(std::string_view text, std::string_view key) {
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    size_t end = i;
    while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'' && text[end] != ';' &&
           text[end] != '>' && text[end] != '?' && text[end] != '/') {
      ++end;
    }
    if (end > i) return std::string(text.substr(i, end - i));
  }
  return {};
}

// `bytes` converted by `cd`, each sequence it cannot convert replaced by U+FFFD;
// `unit` is the size of the encoding's code unit, which such a sequence skips.
std::string convert(iconv_t cd, std::string_view bytes, size_t unit) {
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  size_t written = 0;
  while (in_left > 0) {
    char* to = out.data() + written;
    size_t out_left = out.size() - written;
    const size_t r = ::iconv(cd, &in, &in_left, &to, &out_left);
    written = out.size() - out_left;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // An invalid sequence (EILSEQ), or one cut off by the end (EINVAL).
    if (out.size() - written < 3) out.resize(out.size() * 2);
    out.replace(written, 3, "\xEF\xBF\xBD");
    written += 3;
    const size_t skip = std::min(in_left, unit);
    in += skip;
    in_left -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(written);
  return out;
}

}  // namespace

struct Charsets::Converters {
  std::vector<iconv_t> by_encoding;  // as encodings(), (iconv_t)-1 where missing
  ~Converters() {
    for (iconv_t cd : by_encoding) {
      if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
    }
  }
  iconv_t find(std::string_view label, size_t& unit) const {
    const auto& table = encodings();
    for (size_t i = 0; i < table.size(); ++i) {
      if (std::ranges::find(table[i].labels, label) != table[i].labels.end()) {
        unit = std::string_view(table[i].iconv_name).starts_with("UTF-16") ? 2 : 1;
        return by_encoding[i];
      }
    }
    return reinterpret_cast<iconv_t>(-1);
  }
};

Charsets::Charsets() : converters_(std::make_unique<Converters>()) {
  for (const auto& encoding : encodings()) {
    converters_->by_encoding.push_back(::iconv_open("UTF-8", encoding.iconv_name));
  }
}

Charsets::~Charsets() = default;

std::string Charsets::decode(std::string_view bytes) const {
  size_t unit = 1;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  if (bytes.starts_with(kUtf8Bom)) return text::sanitize_utf8(bytes.substr(kUtf8Bom.size()));
  if (bytes.starts_with("\xFF\xFE")) {
    cd = converters_->find("utf-16le", unit);
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    cd = converters_->find("utf-16be", unit);
    bytes.remove_prefix(2);
  } else {
    const std::string label = declared_charset(bytes);
    // A page that claims UTF-16 without a byte-order mark has been written in an
    // ASCII-compatible encoding, or its declaration could not have been read.
    if (!label.starts_with("utf-16")) cd = converters_->find(label, unit);
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::sanitize_utf8(bytes);
  return convert(cd, bytes, unit);
}

std::string declared_charset(std::string_view bytes) {
  if (bytes.starts_with("<?xml")) {
    const size_t end = bytes.find("?>");
    if (end != std::string_view::npos) {
      std::string label = text::lower(value_after(bytes.substr(0, end), "encoding"));
      if (!label.empty()) return label;
    }
  }
  const std::string head = text::lower(bytes.substr(0, std::min<size_t>(bytes.size(), 1024)));
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const size_t end = head.find('>', at);
    const std::string_view tag = std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string label = value_after(tag, "charset");
    if (!label.empty()) return label;
  }
  return {};
}

}  // namespace hm::kb
