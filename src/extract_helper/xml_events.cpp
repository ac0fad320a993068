/*
 * Feeds a whole in-memory XML member to expat in one call and forwards its elements and text to
 * the caller's XmlEvents. The callbacks share one Parse on parse_xml's stack, handed to them as
 * user data. A callback that refuses the member sets a flag and stops the parser; parse_xml turns
 * that flag into an exception once expat has returned.
 */
#include "extract_helper/xml_events.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include <expat.h>

namespace hm::kb {
namespace {

// Under a default namespace urn:a, an element p arrives as "urn:a p", but its unprefixed attribute
// id stays plain "id".
constexpr char kNsSeparator = ' ';

struct Parse {
  XML_Parser parser = nullptr;
  XmlEvents* events = nullptr;
  size_t depth = 0;
  bool refused = false;
  bool too_deep = false;
};

void stop(Parse& s) { XML_StopParser(s.parser, XML_FALSE); }

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& s = *static_cast<Parse*>(data);
  // The root counts as 1, so an element at depth kMaxNesting still passes; one level deeper is
  // refused before events sees its start.
  if (++s.depth > kMaxNesting) {
    s.too_deep = true;
    stop(s);
    return;
  }
  s.events->start(name, attributes);
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto& s = *static_cast<Parse*>(data);
  --s.depth;
  s.events->end(name);
}

// Expat may split one run of text over several calls, and chars has no terminating null.
void XMLCALL on_text(void* data, const XML_Char* chars, int len) {
  static_cast<Parse*>(data)->events->text(std::string_view(chars, static_cast<size_t>(len)));
}

// The byte scan before parsing misses a declaration in a UTF-16 member; the parser
// refuses it as well.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& s = *static_cast<Parse*>(data);
  s.refused = true;
  stop(s);
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  auto& s = *static_cast<Parse*>(data);
  s.refused = true;
  stop(s);
}

}  // namespace

// The result points into the array passed in; within a start callback, it is valid only until that
// callback returns.
const char* xml_attribute(const char** attributes, std::string_view name) {
  for (const char** a = attributes; a && a[0]; a += 2) {
    if (name == a[0]) return a[1];
  }
  return nullptr;
}

void parse_xml(std::string_view xml, std::string_view what, XmlEvents& events) {
  const auto refused = [&] {
    return LimitExceeded("refusing to parse " + std::string(what) + " with a DOCTYPE/entity declaration");
  };
  // This matches anywhere, so a comment or CDATA section holding the text is refused too.
  if (xml.find("<!DOCTYPE") != std::string_view::npos || xml.find("<!ENTITY") != std::string_view::npos) {
    throw refused();
  }
  // XML_Parse takes its length as an int; the cast below relies on this check.
  if (xml.size() > INT_MAX) throw LimitExceeded(std::string(what) + " is too large");
  Parse s;
  s.events = &events;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreateNS(nullptr, kNsSeparator),
                                                                  &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  s.parser = parser.get();
  XML_SetUserData(parser.get(), &s);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), &on_doctype);
  XML_SetEntityDeclHandler(parser.get(), &on_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const XML_Status status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // Stopping also makes XML_Parse fail, so the flags are tested before status; otherwise a refusal
  // would be reported as malformed XML.
  if (s.refused) throw refused();
  if (s.too_deep) throw LimitExceeded(std::string(what) + " nests elements deeper than " + std::to_string(kMaxNesting));
  if (status != XML_STATUS_OK) {
    throw std::runtime_error(std::string(what) + " is not well-formed: " +
                             XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
}

}  // namespace hm::kb
