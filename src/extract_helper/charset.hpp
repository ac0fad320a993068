#pragma once
// The encoding of web pages and book chapters: a byte-order mark, else the charset
// the document declares (a meta element near its start, or its XML declaration),
// else UTF-8; whatever the encoding, the result is valid UTF-8, every byte sequence
// that is invalid in it replaced by U+FFFD.
#include <memory>
#include <string>
#include <string_view>

namespace hm::kb {

// The converters (port/charset_converter.hpp) of the declared charsets that are
// not UTF-8: the single-byte ones of ISO 8859 and Windows, KOI8, and the Chinese,
// Japanese and Korean multi-byte ones. A system may load a converter from a file at
// its first use, so constructing this opens them all, and they stay open while the
// object lives: a process that may no longer open files
// (extract_helper/sandbox.hpp) still decodes them. A charset whose converter this
// machine lacks is read as UTF-8. Not thread-safe.
class Charsets {
 public:
  Charsets();
  ~Charsets();
  Charsets(const Charsets&) = delete;
  Charsets& operator=(const Charsets&) = delete;

  // `bytes` as UTF-8: by its byte-order mark (UTF-8, UTF-16LE, UTF-16BE), else by
  // the charset it declares (a label as web browsers know it, in any letter case),
  // else as UTF-8.
  std::string decode(std::string_view bytes) const;

 private:
  struct Converters;
  std::unique_ptr<Converters> converters_;
};

// The charset label that `bytes` declare, lower-cased, or "": the encoding of an XML
// declaration at the very start, else the charset of the first meta element within
// the first 1024 bytes that names one (<meta charset=...> or <meta http-equiv
// content="...; charset=...">).
std::string declared_charset(std::string_view bytes);

}  // namespace hm::kb
