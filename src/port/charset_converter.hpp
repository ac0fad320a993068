#pragma once
// Text in a legacy charset turned into UTF-8 by the platform's own converters:
// glibc's iconv on POSIX, the system's code pages (MultiByteToWideChar) on
// Windows, where there is no iconv.
//
// Both give the same UTF-8 for text that is valid in the charset, with these
// exceptions on Windows, where the system's tables are followed:
//   - ISO 8859-10, -14 and -16 have no Windows code page: no converter;
//   - GB 18030 needs code page 54936: without it (Wine has none), GBK (936) reads
//     everything but the four-byte sequences, which become U+FFFD;
//   - ISO-2022-JP needs code page 50220 (Wine has none): without it, no converter;
//     with it, the system's own handling of invalid sequences applies;
//   - Big5 is read without the Hong Kong (HKSCS) additions, EUC-JP without
//     JIS X 0212, and the few other characters where a system's tables differ;
//   - Windows-1255 and -1258 letters followed by combining marks stay decomposed
//     (glibc composes them), which is the same text in Unicode's eyes.
#include <memory>
#include <string>
#include <string_view>

namespace hm::port {

enum class Charset {
  windows_1250,
  windows_1251,
  windows_1252,
  windows_1253,
  windows_1254,  // also read for ISO 8859-9, which it extends
  windows_1255,
  windows_1256,
  windows_1257,
  windows_1258,
  iso_8859_2,
  iso_8859_3,
  iso_8859_4,
  iso_8859_5,
  iso_8859_6,
  iso_8859_7,
  iso_8859_8,
  iso_8859_10,
  iso_8859_13,
  iso_8859_14,
  iso_8859_15,
  iso_8859_16,
  koi8_r,
  koi8_u,
  shift_jis,    // in Microsoft's form, CP932
  euc_jp,
  iso_2022_jp,
  gb18030,      // also read for GBK and GB 2312, which it extends
  big5,         // with the Hong Kong additions where the platform has them
  euc_kr,       // in Microsoft's form, CP949 (Unified Hangul Code)
  utf_16le,
  utf_16be,
};

class CharsetConverter {
 public:
  // The converter of `charset`, or nullptr when this system has none. Whatever the
  // system loads to convert (glibc reads a module file at a converter's first use)
  // is loaded here, so that a process that may no longer open files converts all
  // the same.
  static std::unique_ptr<CharsetConverter> open(Charset charset);
  ~CharsetConverter();
  CharsetConverter(const CharsetConverter&) = delete;
  CharsetConverter& operator=(const CharsetConverter&) = delete;

  // `bytes` as UTF-8. A sequence that is invalid in the charset, or cut off by the
  // end, becomes U+FFFD, and reading goes on one code unit (one byte; two in
  // UTF-16) after its start, in the charset's initial state. Never fails. One
  // thread at a time per converter.
  std::string to_utf8(std::string_view bytes);

  struct State;  // the platform's, defined with its implementation

 private:
  explicit CharsetConverter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hm::port
