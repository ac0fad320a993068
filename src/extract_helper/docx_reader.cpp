#include "extract_helper/docx_reader.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <expat.h>
#include <zip.h>

#include "port/environment.hpp"
#include "text/white_space.hpp"

namespace hm::kb {
namespace {

constexpr std::string_view kDocxNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kDocxMember = "word/document.xml";
// A real main part is a few MiB at most; anything that inflates beyond this is a
// zip bomb and is refused like a damaged file.
constexpr size_t kMaxDocxXmlBytes = size_t{64} << 20;
constexpr std::string_view kRefused = "refusing to parse .docx with a DOCTYPE/entity declaration";
// Expat joins a namespace URI and a local name with this character, which no
// local name can contain.
constexpr char kNsSeparator = ' ';

using Archive = std::unique_ptr<zip_t, void (*)(zip_t*)>;

std::runtime_error not_a_zip(zip_error_t& ze) {
  std::string message = "not a readable ZIP archive: " + std::string(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return std::runtime_error(message);
}

Archive open_archive(const std::filesystem::path& path) {
  int error = 0;
  // libzip takes a file name in UTF-8 on every platform.
  Archive archive(zip_open(port::path_to_utf8(path).c_str(), ZIP_RDONLY, &error), &zip_discard);
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    throw not_a_zip(ze);
  }
  return archive;
}

// The archive whose bytes are `data`, read in place.
Archive open_archive(std::string_view data) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!source) throw not_a_zip(ze);
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &ze), &zip_discard);
  if (!archive) {
    zip_source_free(source);
    throw not_a_zip(ze);
  }
  zip_error_fini(&ze);
  return archive;
}

std::string read_docx_member(const Archive& archive) {
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(kDocxMember).c_str(), 0);
  if (index < 0) throw std::runtime_error("no word/document.xml in the archive");
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zip_fopen_index(archive.get(), index, 0), &zip_fclose);
  if (!member) throw std::runtime_error("cannot open word/document.xml: " + std::string(zip_strerror(archive.get())));

  // Count what actually inflates; the sizes in the archive's directory may lie.
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(member.get(), buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error("cannot read word/document.xml: " + std::string(zip_file_strerror(member.get())));
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxDocxXmlBytes) {
      throw std::runtime_error("word/document.xml inflates beyond 64 MiB");
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// Paragraph texts gathered in one pass: the character data of every text run inside
// at least one open paragraph goes once into `text`; a paragraph is the range of
// `text` written between its start and end tags, which gives nested paragraphs their
// text in both places without copying it per paragraph.
struct DocxParse {
  XML_Parser parser = nullptr;
  std::string p_name;
  std::string t_name;
  std::string text;
  std::vector<std::pair<size_t, size_t>> paragraphs;  // [begin, end) in `text`, by start tag
  std::vector<size_t> open_paragraphs;
  std::vector<bool> open_is_t;  // the stack of open elements: whether each is a text run
  bool refused = false;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto& s = *static_cast<DocxParse*>(data);
  const bool is_t = s.t_name == name;
  s.open_is_t.push_back(is_t);
  if (!is_t && s.p_name == name) {
    s.open_paragraphs.push_back(s.paragraphs.size());
    s.paragraphs.emplace_back(s.text.size(), s.text.size());
  }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& s = *static_cast<DocxParse*>(data);
  s.open_is_t.pop_back();
  if (s.p_name == name && !s.open_paragraphs.empty()) {
    s.paragraphs[s.open_paragraphs.back()].second = s.text.size();
    s.open_paragraphs.pop_back();
  }
}

void XMLCALL on_characters(void* data, const XML_Char* chars, int len) {
  auto& s = *static_cast<DocxParse*>(data);
  if (!s.open_paragraphs.empty() && !s.open_is_t.empty() && s.open_is_t.back()) s.text.append(chars, len);
}

// The byte scan before parsing misses a declaration in a UTF-16 member; the parser
// refuses it as well.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& s = *static_cast<DocxParse*>(data);
  s.refused = true;
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  auto& s = *static_cast<DocxParse*>(data);
  s.refused = true;
  XML_StopParser(s.parser, XML_FALSE);
}

// The text of the main part of `archive`.
std::string docx_text(const Archive& archive) {
  const std::string xml = read_docx_member(archive);
  if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("<!ENTITY") != std::string::npos) {
    throw std::runtime_error(std::string(kRefused));
  }

  DocxParse s;
  s.p_name = std::string(kDocxNs) + kNsSeparator + "p";
  s.t_name = std::string(kDocxNs) + kNsSeparator + "t";
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreateNS(nullptr, kNsSeparator),
                                                                  &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  s.parser = parser.get();
  XML_SetUserData(parser.get(), &s);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_characters);
  XML_SetStartDoctypeDeclHandler(parser.get(), &on_doctype);
  XML_SetEntityDeclHandler(parser.get(), &on_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  const XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (s.refused) throw std::runtime_error(std::string(kRefused));
  if (status != XML_STATUS_OK) {
    throw std::runtime_error("word/document.xml is not well-formed: " +
                             std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }

  std::string out;
  bool first = true;
  for (const auto& [begin, end] : s.paragraphs) {
    const std::string_view paragraph(s.text.data() + begin, end - begin);
    if (text::is_blank(paragraph)) continue;
    if (!first) out += '\n';
    out += paragraph;
    first = false;
  }
  return out;
}

}  // namespace

std::string extract_docx(const std::filesystem::path& path) { return docx_text(open_archive(path)); }

std::string extract_docx_bytes(std::string_view document) { return docx_text(open_archive(document)); }

}  // namespace hm::kb
