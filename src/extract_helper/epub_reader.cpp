/*
 * Turns the bytes of an EPUB archive into a list of chapters and hands out their text one at a
 * time. The constructor reads the container, then the package document it points to, then the
 * optional encryption list, each through its own XML event handler, and boils them down to one
 * item per spine entry. A chapter is read and converted only when asked for. Book paths all go
 * through one resolver, so that manifest and encryption entries compare equal when they name the
 * same member.
 */
#include "extract_helper/epub_reader.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "extract_helper/charset.hpp"
#include "extract_helper/html_text.hpp"
#include "extract_helper/xml_events.hpp"

namespace hm::kb {
namespace {

constexpr std::string_view kContainer = "META-INF/container.xml";
constexpr std::string_view kEncryption = "META-INF/encryption.xml";
// Element names have the form the XML events use: namespace URI, a blank, local name.
constexpr std::string_view kRootfile = "urn:oasis:names:tc:opendocument:xmlns:container rootfile";
constexpr std::string_view kPackageType = "application/oebps-package+xml";
constexpr std::string_view kItem = "http://www.idpf.org/2007/opf item";
constexpr std::string_view kItemref = "http://www.idpf.org/2007/opf itemref";
constexpr std::string_view kCipherReference = "http://www.w3.org/2001/04/xmlenc# CipherReference";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The archive path that the relative URL `href` names from the folder `base` ("" or
// ending in "/"): without its fragment, percent-decoded, "." and ".." resolved.
// Empty for a URL with a scheme or one that leaves the archive.
std::string resolve(std::string_view base, std::string_view href) {
  // Cut before decoding, so that an encoded "%23" stays part of the name instead of starting a
  // fragment.
  href = href.substr(0, href.find_first_of("#?"));
  const size_t colon = href.find(':');
  // A colon after a slash is part of a name: "a/b:c" passes, "mailto:x" does not.
  if (colon != std::string_view::npos && href.find('/') > colon) return {};  // another scheme
  std::string joined;
  if (!href.starts_with('/')) joined = base;
  for (size_t i = 0; i < href.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands; "%41" gives 4 * 16 + 1 = 65,
    // "A".
    const int hi = href[i] == '%' && i + 2 < href.size() ? hex_value(href[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(href[i + 2]) : -1;
    if (lo >= 0) {
      joined += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      joined += href[i];
    }
  }
  // Splitting comes after decoding, so encoded dots and slashes count as well. From "OEBPS/",
  // "../img/a%20b.xhtml#p" becomes "img/a b.xhtml". The parts are views into `joined`, which must
  // stay unchanged until `path` is built.
  std::vector<std::string_view> parts;
  const std::string_view all = joined;
  for (size_t at = 0; at <= all.size();) {
    const size_t slash = std::min(all.find('/', at), all.size());
    const std::string_view part = all.substr(at, slash - at);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string path;
  for (const auto part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

std::string read_required(ZipMembers& archive, std::string_view name) {
  auto data = archive.read(name);
  if (!data) throw std::runtime_error("no " + std::string(name) + " in the book");
  return std::move(*data);
}

struct ContainerEvents : XmlEvents {
  std::string package;  // the first rootfile of a package document
  std::string any;      // the first rootfile of any type
  void start(std::string_view name, const char** attributes) override {
    if (name != kRootfile) return;
    const char* path = xml_attribute(attributes, "full-path");
    if (!path || !*path) return;
    const char* type = xml_attribute(attributes, "media-type");
    // The first match wins in both fields; later rootfiles change nothing.
    if (package.empty() && type && type == kPackageType) package = path;
    if (any.empty()) any = path;
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

struct PackageEvents : XmlEvents {
  struct Manifested {
    std::string href;
    std::string media_type;
  };
  std::map<std::string, Manifested, std::less<>> manifest;
  std::vector<std::string> spine;  // idrefs in order
  void start(std::string_view name, const char** attributes) override {
    if (name == kItem) {
      const char* id = xml_attribute(attributes, "id");
      const char* href = xml_attribute(attributes, "href");
      const char* type = xml_attribute(attributes, "media-type");
      // With a duplicate id, emplace keeps the first item.
      if (id && href) manifest.emplace(id, Manifested{href, type ? type : ""});
    } else if (name == kItemref) {
      const char* idref = xml_attribute(attributes, "idref");
      // An itemref without an idref still takes its place, so that chapter indexes keep matching
      // the spine.
      spine.emplace_back(idref ? idref : "");
    }
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

struct EncryptionEvents : XmlEvents {
  std::set<std::string> encrypted;  // archive paths
  void start(std::string_view name, const char** attributes) override {
    if (name != kCipherReference) return;
    // These URIs count from the archive root, not from the folder of encryption.xml.
    if (const char* uri = xml_attribute(attributes, "URI")) encrypted.insert(resolve("", uri));
  }
  void end(std::string_view) override {}
  void text(std::string_view) override {}
};

}  // namespace

EpubBook::EpubBook(std::string_view data, const Charsets& charsets, size_t max_inflated)
    : charsets_(charsets), archive_(data, kMaxMemberBytes, max_inflated) {
  ContainerEvents container;
  parse_xml(read_required(archive_, kContainer), kContainer, container);
  // A rootfile with the package media type is preferred; otherwise the first one of any type has
  // to do.
  const std::string package_path = container.package.empty() ? container.any : container.package;
  if (package_path.empty()) throw std::runtime_error("the book's container names no package document");
  const std::string package_name = resolve("", package_path);
  PackageEvents package;
  parse_xml(read_required(archive_, package_name), package_name, package);

  EncryptionEvents encryption;
  if (auto xml = archive_.read(kEncryption)) parse_xml(*xml, kEncryption, encryption);

  const size_t slash = package_name.rfind('/');
  // Manifest hrefs are relative to the package document: "OEBPS/content.opf" gives "OEBPS/", a
  // name without a slash gives "".
  const std::string base = slash == std::string::npos ? "" : package_name.substr(0, slash + 1);
  spine_.reserve(package.spine.size());
  for (const auto& idref : package.spine) {
    Item item;
    if (const auto it = package.manifest.find(idref); it != package.manifest.end()) {
      item.path = resolve(base, it->second.href);
      // Anything not declared exactly "text/html", even an item without a media type, is parsed as
      // XHTML.
      item.xhtml = it->second.media_type != "text/html";
      // The set holds an empty path if a cipher reference could not be resolved; the first test
      // keeps that from marking unresolved items as encrypted.
      item.encrypted = !item.path.empty() && encryption.encrypted.contains(item.path);
    }
    // Pushed even when the manifest has no such id; the empty path then makes chapter() report it
    // as missing.
    spine_.push_back(std::move(item));
  }
}

EpubBook::~EpubBook() = default;

EpubBook::Chapter EpubBook::chapter(size_t index) {
  // An index past the spine throws std::out_of_range.
  const Item& item = spine_.at(index);
  if (item.encrypted) return {Chapter::Status::encrypted, {}};
  if (item.path.empty()) return {Chapter::Status::missing, {}};
  std::optional<std::string> bytes;
  try {
    bytes = archive_.read(item.path);
  } catch (const LimitExceeded&) {
    throw;
  } catch (const std::runtime_error&) {
    return {Chapter::Status::missing, {}};
  }
  if (!bytes) return {Chapter::Status::missing, {}};
  // Outside the try block, so a chapter nested too deep throws out of here too.
  return {Chapter::Status::text, html_body_text(charsets_.decode(*bytes), item.xhtml)};
}

}  // namespace hm::kb
