/*
 * Writes PDF files in two ways. write_pdf draws text with cairo, and break_page_reference can then
 * damage a page tree in place. write_raw_pdf assembles objects, cross-reference table and trailer
 * by hand from RawPage descriptions, such as those text_page, inflating_page and endless_page
 * return. Page contents there go through deflate_repeated, which emits compressed bytes directly,
 * so a stream that inflates to a huge size is not held in memory at that size.
 */
#include "support/pdf_fixture.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <cairo-pdf.h>
#include <cairo.h>

namespace hm::test {
namespace {

// Deflate's bits: values are packed from their least significant bit, Huffman codes
// from their most significant one.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  // The value 6 in 3 bits goes out as 1, 1, 0 here, but as 0, 1, 1 through bits().
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  // The last byte is filled up with zero bits, and the buffer is moved out, so the writer is spent
  // afterwards.
  std::string finish() {
    if (used_ > 0) out_ += static_cast<char>(byte_);
    return std::move(out_);
  }

 private:
  void put(unsigned bit) {
    byte_ |= bit << used_;
    if (++used_ == 8) {
      out_ += static_cast<char>(byte_);
      byte_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  unsigned byte_ = 0;
  int used_ = 0;
};

class Adler32 {
 public:
  // The sums carry over between calls, so adding data in parts gives the same value as adding it
  // whole.
  void add(std::string_view data) {
    // 5552 bytes is the most that can be summed before b could overflow.
    for (size_t i = 0; i < data.size(); i += 5552) {
      for (const char c : data.substr(i, 5552)) {
        a_ += static_cast<unsigned char>(c);
        b_ += a_;
      }
      a_ %= 65521;
      b_ %= 65521;
    }
  }
  uint32_t value() const { return static_cast<uint32_t>((b_ << 16) | a_); }

 private:
  uint64_t a_ = 1, b_ = 0;
};

// A fixed-Huffman literal.
void literal(BitWriter& out, unsigned char c) {
  // Values 0 to 143 have 8-bit codes and the rest 9-bit ones: 'A' (65) becomes 0x71, and 0xE2
  // (226) becomes 0x1E2.
  if (c < 144) {
    out.code(0x30 + c, 8);
  } else {
    out.code(0x190 + (c - 144u), 9);
  }
}

// A back-reference of the longest length, 258, at `distance` (at most 32768).
void match_258(BitWriter& out, uint32_t distance) {
  static constexpr uint32_t BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
  out.code(0xC0 + (285 - 280), 8);  // length symbol 285: 258, no extra bits
  // Looks down for the largest base that does not exceed `distance`, which must be at least 1. For
  // 15 that is 13, symbol 7, with 7 / 2 - 1 = 2 extra bits holding 15 - 13 = 2.
  int symbol = 29;
  while (BASE[symbol] > distance) --symbol;
  out.code(static_cast<uint32_t>(symbol), 5);
  out.bits(distance - BASE[symbol], symbol < 4 ? 0 : symbol / 2 - 1);
}

// A zlib stream of head + unit * repeats + tail in one fixed-Huffman deflate block:
// after the first unit, the repetitions are back-references of 258 bytes, about
// 15 bits each.
std::string deflate_repeated(std::string_view head, std::string_view unit, uint64_t repeats, std::string_view tail) {
  // The unit length serves as the match distance, which deflate limits to 32768; an empty unit has
  // nothing to refer back to.
  if (unit.size() > 32768 || (repeats > 0 && unit.empty())) throw std::invalid_argument("unit size");
  BitWriter out;
  Adler32 adler;
  out.bits(1, 1);  // the final block
  out.bits(1, 2);  // fixed Huffman codes
  for (const char c : head) literal(out, static_cast<unsigned char>(c));
  adler.add(head);
  if (repeats > 0) {
    for (const char c : unit) literal(out, static_cast<unsigned char>(c));
    // The distance may be shorter than 258, since a match can read bytes it has just written. With
    // a 15-byte unit and 20 repeats, 285 bytes remain after the first unit: one match covers 258,
    // and the other 27 go out as literals starting at unit[258 % 15], that is unit[3].
    uint64_t left = (repeats - 1) * unit.size();
    for (; left >= 258; left -= 258) match_258(out, static_cast<uint32_t>(unit.size()));
    const uint64_t copied = (repeats - 1) * unit.size() - left;
    for (uint64_t i = 0; i < left; ++i) literal(out, static_cast<unsigned char>(unit[(copied + i) % unit.size()]));
    // The checksum covers the inflated bytes, so this loop runs over all of them although far
    // fewer are written.
    for (uint64_t i = 0; i < repeats; ++i) adler.add(unit);
  }
  for (const char c : tail) literal(out, static_cast<unsigned char>(c));
  adler.add(tail);
  out.code(0, 7);  // end of block

  std::string zlib = "\x78\x01";  // deflate, 32 KiB window, no dictionary
  zlib += out.finish();
  const uint32_t check = adler.value();
  // The checksum is stored with its highest byte first.
  for (int shift = 24; shift >= 0; shift -= 8) zlib += static_cast<char>((check >> shift) & 0xFF);
  return zlib;
}

std::string stream_object(const std::string& dictionary, const std::string& data) {
  // /Length counts the data alone, not the newline before endstream.
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (const char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

}  // namespace

void write_pdf(const std::filesystem::path& file, const std::vector<std::string>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  for (const auto& page : pages) {
    if (page.empty()) {
      cairo_rectangle(cr, 100, 100, 200, 150);  // something on the page, but no text
      cairo_fill(cr);
    }
    std::istringstream lines(page);
    std::string line;
    double y = 72;
    while (std::getline(lines, line)) {
      cairo_move_to(cr, 72, y);
      cairo_show_text(cr, line.c_str());
      y += 18;
    }
    cairo_show_page(cr);
  }
  // cairo keeps the first error, so one check after all drawing is enough, but it must be read
  // before cairo_destroy. Errors from finishing the file show up in the surface status instead.
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
}

// Replaces the reference at zero-based `index` with a string of equal length, such as "12 0 R" by
// "(xxxx)". Later bytes keep their positions, so the offsets in the cross-reference table still
// hold.
void break_page_reference(const std::filesystem::path& file, int index) {
  std::string pdf;
  {
    std::ifstream in(file, std::ios::binary);
    pdf.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t kids = pdf.find("/Kids [");
  if (kids == std::string::npos) throw std::runtime_error("no page tree in " + file.string());
  const std::regex reference(R"(\d+ \d+ R)");
  auto it = std::sregex_iterator(pdf.begin() + static_cast<long>(kids), pdf.end(), reference);
  for (int i = 0; i < index && it != std::sregex_iterator(); ++i) ++it;
  if (it == std::sregex_iterator()) throw std::runtime_error("no such page reference");
  // The match position counts from `kids`, where the search began.
  const size_t at = kids + static_cast<size_t>(it->position());
  const size_t length = static_cast<size_t>(it->length());
  pdf.replace(at, length, "(" + std::string(length - 2, 'x') + ")");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << pdf;
}

void write_raw_pdf(const std::filesystem::path& file, const std::vector<RawPage>& pages, const RawTree& tree) {
  // Objects 1 to 3 are the catalog, the root of the page tree and the font.
  std::vector<std::string> objects(3);
  // Returns the reference to the new object: with three places reserved, the first one added is "4
  // 0 R".
  const auto add = [&objects](std::string body) {
    objects.push_back(std::move(body));
    return std::to_string(objects.size()) + " 0 R";
  };
  std::string kids;
  for (const auto& page : pages) {
    std::string forms;
    if (page.forms > 0) {
      // The innermost form draws a line, and each outer one draws its inner form twice, so n forms
      // draw 2^(n-1) lines: 4 forms give 8.
      std::string next = add(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842]", "0 0 m 10 10 l S"));
      for (int i = 1; i < page.forms; ++i) {
        next = add(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 595 842] /Resources << /XObject << /X " +
                                     next + " >> >>",
                                 "/X Do /X Do"));
      }
      forms = " /XObject << /X " + next + " >>";
    }
    const std::string contents =
        add(stream_object("/Filter /FlateDecode", deflate_repeated(page.head, page.unit, page.repeats, page.tail)));
    kids += add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >>" + forms +
                " >> /Contents " + contents + " >>") +
            " ";
  }
  // /Count includes the missing pages, which get null objects but no entry in /Kids.
  uint64_t count = pages.size() + tree.missing_pages;
  if (tree.looping) {
    // Object 2 is the root of the page tree, which thus becomes its own child.
    kids += "2 0 R ";
    ++count;
  }
  for (uint64_t i = 0; i < tree.missing_pages; ++i) objects.push_back("null");
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [ " + kids + "] /Count " + std::to_string(count) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

  std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset must be that of the object's first byte, so it is taken before the object is
    // appended.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    // An entry is exactly 20 bytes, as the format requires, plus the terminating zero.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << pdf;
}

RawPage text_page(const std::string& text) { return {.head = "BT /F1 12 Tf 72 720 Td " + pdf_string(text) + " Tj ET"}; }

RawPage inflating_page(uint64_t bytes) {
  // Each string starts a new word at the start of the line; poppler keeps every one.
  const std::string unit = "(Hi) Tj 0 0 Td\n";
  // Rounds down to whole units of 15 bytes: 1000 gives 66 repeats, or 990 bytes between head and
  // tail.
  return {.head = "BT /F1 12 Tf 72 720 Td\n", .unit = unit, .repeats = bytes / unit.size(), .tail = "ET\n"};
}

// The file grows by one small object per level while the drawing work doubles: depth 30 asks for
// 2^29 lines.
RawPage endless_page(int depth) { return {.head = "/X Do", .forms = depth}; }

}  // namespace hm::test
