/*
 * Feeds a ZimSpec to libzim's creator in the order it requires: settings, start, metadata and
 * items, finish. Also builds the small HTML pages used as article content.
 */
#include "support/zim_fixture.hpp"

#include <zim/writer/creator.h>
#include <zim/writer/item.h>

#include "port/environment.hpp"

namespace hm::test {

void write_zim(const std::filesystem::path& file, const ZimSpec& spec) {
  zim::writer::Creator creator;
  // Settings have to be made before startZimCreation(), the indexing choice included.
  creator.configVerbose(false).configNbWorkers(1);
  if (spec.fulltext) creator.configIndexing(true, "eng");
  creator.startZimCreation(port::path_to_utf8(file));  // UTF-8 names on every platform
  if (spec.title) creator.addMetadata("Title", *spec.title);
  creator.addMetadata("Language", "eng");
  for (const auto& article : spec.articles) {
    creator.addItem(zim::writer::StringItem::create(article.path, "text/html", article.title,
                                                    zim::writer::Hints{{zim::writer::FRONT_ARTICLE, 1}},
                                                    article.html));
  }
  // The first article becomes the main page; an archive without articles gets none, as front()
  // needs a non-empty list.
  if (!spec.articles.empty()) creator.setMainPath(spec.articles.front().path);
  creator.finishZimCreation();
}

// The title is inserted unescaped as well, so markup characters in it must already be escaped.
std::string html_page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + body +
         "</body></html>";
}

}  // namespace hm::test
