#include "port/charset_converter.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace hm::port {
namespace {

const char* iconv_name(Charset charset) {
  switch (charset) {
    case Charset::windows_1250: return "WINDOWS-1250";
    case Charset::windows_1251: return "WINDOWS-1251";
    case Charset::windows_1252: return "WINDOWS-1252";
    case Charset::windows_1253: return "WINDOWS-1253";
    case Charset::windows_1254: return "WINDOWS-1254";
    case Charset::windows_1255: return "WINDOWS-1255";
    case Charset::windows_1256: return "WINDOWS-1256";
    case Charset::windows_1257: return "WINDOWS-1257";
    case Charset::windows_1258: return "WINDOWS-1258";
    case Charset::iso_8859_2: return "ISO-8859-2";
    case Charset::iso_8859_3: return "ISO-8859-3";
    case Charset::iso_8859_4: return "ISO-8859-4";
    case Charset::iso_8859_5: return "ISO-8859-5";
    case Charset::iso_8859_6: return "ISO-8859-6";
    case Charset::iso_8859_7: return "ISO-8859-7";
    case Charset::iso_8859_8: return "ISO-8859-8";
    case Charset::iso_8859_10: return "ISO-8859-10";
    case Charset::iso_8859_13: return "ISO-8859-13";
    case Charset::iso_8859_14: return "ISO-8859-14";
    case Charset::iso_8859_15: return "ISO-8859-15";
    case Charset::iso_8859_16: return "ISO-8859-16";
    case Charset::koi8_r: return "KOI8-R";
    case Charset::koi8_u: return "KOI8-U";
    case Charset::shift_jis: return "CP932";
    case Charset::euc_jp: return "EUC-JP";
    case Charset::iso_2022_jp: return "ISO-2022-JP";
    case Charset::gb18030: return "GB18030";
    case Charset::big5: return "BIG5-HKSCS";
    case Charset::euc_kr: return "CP949";
    case Charset::utf_16le: return "UTF-16LE";
    case Charset::utf_16be: return "UTF-16BE";
  }
  return "";
}

}  // namespace

struct CharsetConverter::State {
  State(iconv_t cd, size_t unit) : cd(cd), unit(unit) {}
  ~State() { ::iconv_close(cd); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const iconv_t cd;
  const size_t unit;  // bytes of a code unit, which an invalid sequence skips
};

std::unique_ptr<CharsetConverter> CharsetConverter::open(Charset charset) {
  iconv_t cd = ::iconv_open("UTF-8", iconv_name(charset));
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  const size_t unit = charset == Charset::utf_16le || charset == Charset::utf_16be ? 2 : 1;
  return std::unique_ptr<CharsetConverter>(new CharsetConverter(std::make_unique<State>(cd, unit)));
}

CharsetConverter::CharsetConverter(std::unique_ptr<State> state) : state_(std::move(state)) {}
CharsetConverter::~CharsetConverter() = default;

std::string CharsetConverter::to_utf8(std::string_view bytes) {
  iconv_t cd = state_->cd;
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(bytes.size() * 2 + 16, '\0');
  size_t written = 0;
  // Runs iconv on what is left of the input (or, with `in` null, on what the
  // converter holds), growing `out` as it needs; false at an invalid sequence.
  auto convert = [&](char** in, size_t* in_left) {
    for (;;) {
      char* to = out.data() + written;
      size_t out_left = out.size() - written;
      const size_t r = ::iconv(cd, in, in_left, &to, &out_left);
      written = out.size() - out_left;
      if (r != static_cast<size_t>(-1)) return true;
      if (errno != E2BIG) return false;
      out.resize(out.size() * 2);
    }
  };
  // Converters that compose (Windows-1255, -1258) hold a letter back until they
  // see whether a combining mark follows; flushing lets it out before what comes
  // next, and returns the converter to its initial state.
  auto flush = [&] { convert(nullptr, nullptr); };

  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0 && !convert(&in, &in_left)) {
    // An invalid sequence (EILSEQ), or one cut off by the end (EINVAL).
    flush();
    if (out.size() - written < 3) out.resize(out.size() * 2);
    out.replace(written, 3, "\xEF\xBF\xBD");
    written += 3;
    const size_t skip = std::min(in_left, state_->unit);
    in += skip;
    in_left -= skip;
  }
  flush();
  out.resize(written);
  return out;
}

}  // namespace hm::port
