/*
 * Turns the bytes of a document into UTF-8 by first choosing a converter and then running it. A
 * byte-order mark decides before a declared label, which is looked up in a fixed table of
 * encodings. The constructor opens a converter for each table row in row order, and lookups use
 * the row's index to reach it, so the two lists must stay parallel. Where no converter is found,
 * the bytes are sanitized as UTF-8.
 */
#include "extract_helper/charset.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "port/charset_converter.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace hm::kb {
namespace {

// The converter each label stands for; the labels are those web browsers give the
// same encodings (US-ASCII and ISO 8859-1 are read as Windows-1252, as they do).
struct Encoding {
  port::Charset charset;
  // Written in lower case, because the lookup compares exactly and declared labels arrive
  // lower-cased.
  std::vector<std::string_view> labels;
};

// Built once, on first use. A row's position is also the index of its converter in by_encoding.
const std::vector<Encoding>& encodings() {
  static const std::vector<Encoding> table = {
      {port::Charset::windows_1252,
       {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "us-ascii",
        "ascii", "ansi_x3.4-1968", "cp819", "ibm819"}},
      {port::Charset::iso_8859_2, {"iso-8859-2", "iso8859-2", "iso_8859-2", "latin2", "l2"}},
      {port::Charset::iso_8859_3, {"iso-8859-3", "iso8859-3", "latin3", "l3"}},
      {port::Charset::iso_8859_4, {"iso-8859-4", "iso8859-4", "latin4", "l4"}},
      {port::Charset::iso_8859_5, {"iso-8859-5", "iso8859-5", "cyrillic"}},
      {port::Charset::iso_8859_6, {"iso-8859-6", "iso8859-6", "arabic"}},
      {port::Charset::iso_8859_7, {"iso-8859-7", "iso8859-7", "greek"}},
      {port::Charset::iso_8859_8, {"iso-8859-8", "iso8859-8", "hebrew", "iso-8859-8-i"}},
      {port::Charset::iso_8859_10, {"iso-8859-10", "iso8859-10", "latin6"}},
      {port::Charset::iso_8859_13, {"iso-8859-13", "iso8859-13"}},
      {port::Charset::iso_8859_14, {"iso-8859-14", "iso8859-14"}},
      {port::Charset::iso_8859_15, {"iso-8859-15", "iso8859-15", "latin9", "l9"}},
      {port::Charset::iso_8859_16, {"iso-8859-16", "iso8859-16"}},
      {port::Charset::windows_1250, {"windows-1250", "cp1250", "x-cp1250"}},
      {port::Charset::windows_1251, {"windows-1251", "cp1251", "x-cp1251"}},
      {port::Charset::windows_1253, {"windows-1253", "cp1253"}},
      {port::Charset::windows_1254, {"windows-1254", "cp1254", "iso-8859-9", "iso8859-9", "latin5"}},
      {port::Charset::windows_1255, {"windows-1255", "cp1255"}},
      {port::Charset::windows_1256, {"windows-1256", "cp1256"}},
      {port::Charset::windows_1257, {"windows-1257", "cp1257"}},
      {port::Charset::windows_1258, {"windows-1258", "cp1258"}},
      {port::Charset::koi8_r, {"koi8-r", "koi8", "koi8_r"}},
      {port::Charset::koi8_u, {"koi8-u", "koi8-ru"}},
      {port::Charset::shift_jis,
       {"shift_jis", "shift-jis", "sjis", "x-sjis", "ms_kanji", "windows-31j", "cp932"}},
      {port::Charset::euc_jp, {"euc-jp", "x-euc-jp"}},
      {port::Charset::iso_2022_jp, {"iso-2022-jp", "csiso2022jp"}},
      {port::Charset::gb18030, {"gb18030", "gbk", "gb2312", "x-gbk", "cp936", "chinese", "csgb2312"}},
      {port::Charset::big5, {"big5", "big5-hkscs", "x-x-big5", "cn-big5"}},
      {port::Charset::euc_kr, {"euc-kr", "ks_c_5601-1987", "korean", "cp949", "windows-949"}},
      {port::Charset::utf_16le, {"utf-16le"}},
      {port::Charset::utf_16be, {"utf-16be"}},
  };
  return table;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The value after the first `key` in `text` that "=" follows, quoted or not.
std::string value_after(std::string_view text, std::string_view key) {
  // A key without "=" after it is passed over: in <meta name="charset"> a quote follows the word,
  // so the search moves on.
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    size_t end = i;
    // Either kind of quote ends the value, whichever opened it. In content="text/html;
    // charset=koi8-r" the scan starts at k and stops at the closing quote, giving koi8-r.
    while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'' && text[end] != ';' &&
           text[end] != '>' && text[end] != '?' && text[end] != '/') {
      ++end;
    }
    // An empty value, as in charset="", doesn't count, and the search goes on to the next key.
    if (end > i) return std::string(text.substr(i, end - i));
  }
  return {};
}

}  // namespace

struct Charsets::Converters {
  std::vector<std::unique_ptr<port::CharsetConverter>> by_encoding;  // as encodings(), null where missing
  // Null means either an unknown label or a known one whose converter is missing; by_encoding
  // keeps ownership of the result.
  port::CharsetConverter* find(std::string_view label) const {
    const auto& table = encodings();
    for (size_t i = 0; i < table.size(); ++i) {
      if (std::ranges::find(table[i].labels, label) != table[i].labels.end()) return by_encoding[i].get();
    }
    return nullptr;
  }
};

Charsets::Charsets() : converters_(std::make_unique<Converters>()) {
  for (const auto& encoding : encodings()) {
    // A null is stored too, since skipping it would shift the index of all later rows.
    converters_->by_encoding.push_back(port::CharsetConverter::open(encoding.charset));
  }
}

// Defined here because unique_ptr needs the complete Converters type to delete it.
Charsets::~Charsets() = default;

std::string Charsets::decode(std::string_view bytes) const {
  port::CharsetConverter* converter = nullptr;
  if (bytes.starts_with(kUtf8Bom)) return text::sanitize_utf8(bytes.substr(kUtf8Bom.size()));
  if (bytes.starts_with("\xFF\xFE")) {
    converter = converters_->find("utf-16le");
    // The mark is not text, so it is dropped before conversion.
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    converter = converters_->find("utf-16be");
    bytes.remove_prefix(2);
  } else {
    const std::string label = declared_charset(bytes);
    // A page that claims UTF-16 without a byte-order mark has been written in an
    // ASCII-compatible encoding, or its declaration could not have been read.
    if (!label.starts_with("utf-16")) converter = converters_->find(label);
  }
  // Also the path for "utf-8" and for an empty label, neither of which has a table row.
  if (!converter) return text::sanitize_utf8(bytes);
  return converter->to_utf8(bytes);
}

std::string declared_charset(std::string_view bytes) {
  if (bytes.starts_with("<?xml")) {
    const size_t end = bytes.find("?>");
    if (end != std::string_view::npos) {
      // The key is matched as written and only the value is lower-cased: encoding="ISO-8859-2"
      // gives iso-8859-2.
      std::string label = text::lower(value_after(bytes.substr(0, end), "encoding"));
      if (!label.empty()) return label;
    }
  }
  // Lower-casing the copy lets <META CHARSET=...> match and yields a label ready for lookup.
  const std::string head = text::lower(bytes.substr(0, std::min<size_t>(bytes.size(), 1024)));
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const size_t end = head.find('>', at);
    // A tag with no ">" within the head is read up to the head's end.
    const std::string_view tag = std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string label = value_after(tag, "charset");
    if (!label.empty()) return label;
  }
  return {};
}

}  // namespace hm::kb
