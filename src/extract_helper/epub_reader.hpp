#pragma once
// The chapters of an EPUB book (version 2 or 3), read with libzip, expat and gumbo
// in the calling process. Only the extraction helper (hollowmere-extract) reads
// books this way; the service asks the helper (kb/extract_book.hpp).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extract_helper/zip_members.hpp"

namespace hm::kb {

class Charsets;

class EpubBook {
 public:
  struct Chapter {
    enum class Status { text, missing, encrypted };
    Status status = Status::text;
    std::string text;  // the chapter's body text (html_body_text) with Status::text
  };

  // Opens the book whose bytes are `data` (which must outlive it): the container
  // (META-INF/container.xml) names the package document, whose manifest and spine
  // give the chapters, in spine order; META-INF/encryption.xml, when present, the
  // members that are encrypted. All it reads inflates to `max_inflated` bytes at
  // most, and each member to kMaxMemberBytes. Throws std::runtime_error when the book is no ZIP
  // archive, lacks the container or the package document, or one of those is not
  // well-formed; LimitExceeded when one of them goes beyond the reader limits
  // (inflation, nesting) or declares a document type or entities.
  EpubBook(std::string_view data, const Charsets& charsets, size_t max_inflated = kMaxArchiveBytes);
  ~EpubBook();
  EpubBook(const EpubBook&) = delete;
  EpubBook& operator=(const EpubBook&) = delete;

  // The number of spine items.
  size_t chapter_count() const { return spine_.size(); }

  // Chapter `index` (0-based, below chapter_count()): its text; Status::encrypted,
  // without reading it, when encryption.xml lists it; Status::missing when the
  // spine item names no manifest item, its member is absent or cannot be inflated.
  // Throws LimitExceeded when the member or all read so far inflate beyond the
  // reader limits, or the chapter nests elements too deep: the book as a whole
  // fails then.
  Chapter chapter(size_t index);

 private:
  struct Item {
    std::string path;  // inside the archive; empty when the spine item names nothing
    bool xhtml = true;
    bool encrypted = false;
  };

  const Charsets& charsets_;
  ZipMembers archive_;
  std::vector<Item> spine_;
};

}  // namespace hm::kb
