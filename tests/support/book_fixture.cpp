/*
 * Makes test books in two ways: by running pandoc through the shell, and by laying out ZIP
 * archives field by field. The member builders and epub_members return RawMember values holding
 * the bytes together with the method, checksum and size to claim for them. write_raw_zip copies
 * those claims into the headers without comparing them with the bytes, so a caller can alter a
 * member in between to get an archive that contradicts itself.
 */
#include "support/book_fixture.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <zlib.h>

namespace hm::test {
namespace fs = std::filesystem;

namespace {

// Wraps text in single quotes for the shell, where nothing but another single quote is special.
// Such a quote ends the string, adds an escaped quote and opens the string again: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Raw deflate of `content` up to `flush`, continuing `stream`.
void deflate_into(z_stream& stream, std::string_view content, int flush, std::string& out) {
  // next_in may be declared without const, but deflate only reads the input. avail_in is an
  // unsigned int, so content has to be shorter than 4 GiB.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  char buffer[1 << 16];
  // A completely filled buffer may mean that zlib still holds output, so the call is repeated with
  // the same flush until some room is left over; by then all the input is consumed too.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the round
    // before filled the buffer exactly.
    if (deflate(&stream, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0);
}

// Owns the zlib state, so that it is released even when deflate_into throws.
struct Deflater {
  z_stream stream{};
  Deflater() {
    // Negative window bits select raw deflate with a 32 KiB window and no zlib header or trailer,
    // which is the form ZIP method 8 holds.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&stream); }
};

// Writes the low 16 bits of v, low byte first as ZIP wants, whatever the byte order of the
// machine: 0x0102 gives 02 01.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" mark of a local
// header.
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

// The Markdown passes through a file beside out, so the folder of out must exist, and a file
// already named like out plus ".source.md" is overwritten and then removed.
void pandoc(std::string_view markdown, const fs::path& out, const std::vector<std::string>& options) {
  const fs::path source = out.string() + ".source.md";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // pandoc starts.
  std::ofstream(source, std::ios::binary) << markdown;
  std::string command = "pandoc --from markdown " + quoted(source.string()) + " -o " + quoted(out.string());
  for (const auto& option : options) {
    command += ' ';
    command += quoted(option);
  }
  command += " 2>/dev/null";
  const int status = std::system(command.c_str());
  // Removed before the status is looked at, so a failed run leaves no source file behind either.
  fs::remove(source);
  if (status != 0) throw std::runtime_error("pandoc failed (is it installed?): " + command);
}

RawMember stored_member(std::string name, std::string_view content) {
  // ZIP checksums cover the uncompressed bytes, so deflated_member can keep this value.
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                               static_cast<uInt>(content.size())));
  return {std::move(name), std::string(content), 0, crc, static_cast<uint32_t>(content.size())};
}

// Starts from the stored member, whose checksum and size already describe the uncompressed
// content, and replaces just the bytes and the method.
RawMember deflated_member(std::string name, std::string_view content) {
  RawMember member = stored_member(std::move(name), content);
  Deflater d;
  member.data.clear();
  deflate_into(d.stream, content, Z_FINISH, member.data);
  member.method = 8;
  return member;
}

// Builds the data from whole 1 MiB blocks and a tail: 2.5 MiB of blanks become two copies of block
// and a tail of 524288 blanks. The claimed size has 32 bits, so it is true only for a count below
// 4 GiB.
RawMember deflated_blanks(std::string name, uint64_t count) {
  // A block of blanks deflated up to a full flush refers to nothing before it, so
  // its bytes repeated inflate to the block repeated.
  constexpr uint64_t kBlock = uint64_t{1} << 20;
  const std::string blanks(kBlock, ' ');
  std::string block;
  {
    Deflater d;
    // A full flush also ends on a byte boundary and does not mark the stream as finished, so
    // copies can be joined as plain bytes. Z_FINISH here would make a reader stop after the first
    // copy.
    deflate_into(d.stream, blanks, Z_FULL_FLUSH, block);
  }
  const uLong block_crc = crc32(0, reinterpret_cast<const Bytef*>(blanks.data()), static_cast<uInt>(kBlock));
  RawMember member{std::move(name), {}, 8, 0, static_cast<uint32_t>(count)};
  uLong crc = 0;
  // crc32_combine works out the checksum of two joined pieces from their own checksums and the
  // second one's length, so the blanks need not be gone through again. The start value 0 is the
  // checksum of no bytes.
  for (uint64_t done = 0; done + kBlock <= count; done += kBlock) {
    member.data += block;
    crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(kBlock));
  }
  const uint64_t rest = count % kBlock;
  Deflater d;
  // Needed even when rest is 0, since this writes the final block that ends the deflate stream.
  // The new Deflater has no history, so the tail refers to nothing before it.
  deflate_into(d.stream, std::string_view(blanks).substr(0, rest), Z_FINISH, member.data);
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(blanks.data()), static_cast<uInt>(rest)),
                      static_cast<z_off_t>(rest));
  member.crc = static_cast<uint32_t>(crc);
  return member;
}

// Writes each local header followed by its data while collecting the central directory in a second
// string, then appends that directory and the end record. Counts have 16 bits and offsets 32,
// which limits an archive to 65535 members and less than 4 GiB.
void write_raw_zip(const fs::path& file, const std::vector<RawMember>& members) {
  std::string out;
  std::string directory;
  for (const auto& m : members) {
    // Taken before the local header is written, because the central entry must point at the start
    // of that header; the first member gets 0.
    const auto offset = static_cast<uint32_t>(out.size());
    // Both kinds of header share the order of their common fields; the central one has a few more
    // in between, so the order of these calls is the format itself.
    const auto header = [&](std::string& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, 20);  // made by
      put16(to, 20);               // needed to extract
      put16(to, 0);                // flags
      put16(to, m.method);
      put16(to, 0);  // time
      // Day 1 in the low five bits and month 1 above them (1 << 5 | 1), with year 0 meaning 1980.
      // A date of 0 would have no valid day or month.
      put16(to, 0x21);  // date
      put32(to, m.crc);
      // The compressed size comes from the real data, so readers can find the next member even
      // when m.size is untrue.
      put32(to, static_cast<uint32_t>(m.data.size()));
      put32(to, m.size);
      put16(to, static_cast<uint32_t>(m.name.size()));
      put16(to, 0);  // extra field
      if (central) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, 0);  // external attributes
        put32(to, offset);
      }
      to += m.name;
    };
    header(out, false);
    out += m.data;
    header(directory, true);
  }
  const auto directory_offset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice: entries on this disk, then entries in all.
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  std::ofstream(file, std::ios::binary) << out;
}

// body goes in unescaped: it may hold markup, and has to be well-formed for the chapter to be so.
std::string xhtml_chapter(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Chapter</title></head><body>" +
         std::string(body) + "</body></html>";
}

std::vector<RawMember> epub_members(const std::vector<std::pair<std::string, std::string>>& chapters,
                                    const std::vector<std::string>& encrypted) {
  std::vector<RawMember> members;
  // EPUB wants this member first and uncompressed, so that the type can be read at a fixed place.
  members.push_back(stored_member("mimetype", "application/epub+zip"));
  members.push_back(stored_member(
      "META-INF/container.xml",
      "<?xml version=\"1.0\"?><container version=\"1.0\" "
      "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"OEBPS/book.opf\" "
      "media-type=\"application/oebps-package+xml\"/></rootfiles></container>"));
  std::string manifest, spine;
  // Ids come from the position, so the first chapter is c0 whatever its name, and the spine refers
  // to it by that id. The href is relative to book.opf, hence without OEBPS/.
  for (size_t i = 0; i < chapters.size(); ++i) {
    std::string id = "c";
    id += std::to_string(i);
    manifest += "<item id=\"" + id + "\" href=\"" + chapters[i].first + "\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
  }
  members.push_back(stored_member(
      "OEBPS/book.opf",
      "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
      "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier "
      "id=\"id\">x</dc:identifier><dc:title>Book</dc:title></metadata><manifest>" +
          manifest + "</manifest><spine>" + spine + "</spine></package>"));
  // This only declares the names as encrypted; the chapters themselves are still stored as plain
  // text below.
  if (!encrypted.empty()) {
    std::string data;
    for (const auto& name : encrypted) {
      // References here count from the root of the archive, so unlike the manifest they carry the
      // OEBPS/ prefix.
      data += "<enc:EncryptedData><enc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#aes128-cbc\"/>"
              "<enc:CipherData><enc:CipherReference URI=\"OEBPS/" + name + "\"/></enc:CipherData></enc:EncryptedData>";
    }
    members.push_back(stored_member("META-INF/encryption.xml",
                                    "<?xml version=\"1.0\"?><encryption "
                                    "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\" "
                                    "xmlns:enc=\"http://www.w3.org/2001/04/xmlenc#\">" + data + "</encryption>"));
  }
  for (const auto& [name, xhtml] : chapters) members.push_back(stored_member("OEBPS/" + name, xhtml));
  return members;
}

}  // namespace hm::test
