/*
 * Writes ZIP archives through libzip and builds the smallest set of parts for a Word document on
 * top of that. paragraph makes body markup, document_xml wraps it in the main part, and write_docx
 * packs that part with the two that lead to it.
 */
#include "support/docx_fixture.hpp"

#include <memory>
#include <stdexcept>

#include <zip.h>

#include "port/environment.hpp"

namespace hm::test {

void write_zip(const std::filesystem::path& file, const std::vector<std::pair<std::string, std::string>>& members) {
  // libzip creates no file for an archive without members, so an empty list leaves nothing at this
  // path.
  std::filesystem::remove(file);
  int error = 0;
  zip_t* archive = zip_open(port::path_to_utf8(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : members) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    // A name given twice keeps one entry, with the later content, instead of failing.
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add takes over the source only when it succeeds; after a failure it still has to
      // be freed here.
      if (source) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // The buffers must live until zip_close, which is where they are compressed.
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so its error text must be copied before
    // zip_discard frees it.
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("zip_close failed: " + message);
  }
}

std::string document_xml(std::string_view body_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"" + std::string(kWordNs) + "\"><w:body>" + std::string(body_xml) +
         "</w:body></w:document>";
}

void write_docx(const std::filesystem::path& file, std::string_view body_xml) {
  // The relationship names word/document.xml as the main document and the Override gives its
  // content type; the path in all three places has to agree.
  write_zip(file,
            {{"[Content_Types].xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
              "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
              "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
              "</Types>"},
             {"_rels/.rels",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
              "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
              "Target=\"word/document.xml\"/></Relationships>"},
             {"word/document.xml", document_xml(body_xml)}});
}

// Pieces go in unescaped. xml:space keeps blanks at their edges, so "a " and "b" read as "a b". No
// runs give an empty paragraph.
std::string paragraph(const std::vector<std::string>& runs) {
  std::string out = "<w:p>";
  for (const auto& run : runs) out += "<w:r><w:t xml:space=\"preserve\">" + run + "</w:t></w:r>";
  return out + "</w:p>";
}

}  // namespace hm::test
