/*
 * Tests full-text search over a folder of ZIM archives, from the pieces up. Term picking and
 * snippet building are tested on plain strings, run_query on one open archive, and search_one and
 * search on the whole path. search_one sends a precise query and then one per term until k
 * passages are found; search joins the results of the folder's archives in name order and logs
 * those that fail. The ZimSearch fixture keeps one ZimArchives object for the length of a test, so
 * later searches meet archives that earlier ones opened.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zim/archive.h>
#include <zim/search.h>

#include "config.hpp"
#include "kb/zim.hpp"
#include "kb/zim_content.hpp"
#include "kb/zim_internal.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/zim_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;

const fs::path kDataDir = test::use_temp_data_dir("zim-search");

std::vector<std::string> locators(const std::vector<schema::Source>& passages) {
  std::vector<std::string> out;
  for (const auto& p : passages) out.push_back(p.locator);
  return out;
}

test::ZimArticle article(const std::string& path, const std::string& text) {
  return {path, "Title of " + path, test::html_page(path, "<p>" + text + "</p>")};
}

// Articles "<prefix>0" ... whose text holds `words`.
std::vector<test::ZimArticle> many(const std::string& prefix, int count, const std::string& words) {
  std::vector<test::ZimArticle> out;
  for (int i = 0; i < count; ++i) out.push_back(article(prefix + std::to_string(i), words + " entry " + std::to_string(i)));
  return out;
}

class ZimSearch : public ::testing::Test {
 protected:
  // Built anew for each test but shared by the searches within it, which is what lets a test
  // change a file between two searches.
  ZimArchives archives;

  fs::path write(const std::string& name, std::vector<test::ZimArticle> articles, bool fulltext = true) {
    test::ZimSpec spec;
    spec.articles = std::move(articles);
    spec.fulltext = fulltext;
    test::write_zim(dir_ / name, spec);
    return dir_ / name;
  }
  // Truncates and rewrites an existing file in place, so a good archive of that name becomes a
  // damaged one.
  void write_junk(const std::string& name) { std::ofstream(dir_ / name, std::ios::binary) << "ZIM? no."; }

  // Runs `fn` and returns what the process log got meanwhile.
  template <typename Fn>
  static std::string logged(Fn&& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }

  // Must stay above dir_, which is initialised from it.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST(ZimSignificantTerms, KeepsLongAsciiRunsThatAreNoStopWords) {
  using Terms = std::vector<std::string>;
  const std::vector<std::pair<std::string, Terms>> cases = {
      {"How do I purify water?", {"purify", "water"}},
      {"Is it on?", {}},
      {"caf\xc3\xa9 au lait", {"caf", "lait"}},
      {"Water WATER water", {"water", "water", "water"}},
      {"ham radio: 2m band, 146MHz!", {"ham", "radio", "band", "146mhz"}},
      {"na\xc3\xafve snake-bite first_aid", {"snake", "bite", "first", "aid"}},
      // Full lower-casing: U+0130 becomes "i" + U+0307, the Kelvin sign becomes "k".
      {"\xc4\xb0STANBUL \xe2\x84\xaa" "ettle", {"stanbul", "kettle"}},
      {"\xd0\xb2\xd0\xbe\xd0\xb4\xd0\xb0 \xe6\xb0\xb4", {}},
      {"thee abouts whom shoulder", {"thee", "abouts", "whom", "shoulder"}},
      {"", {}},
  };
  for (const auto& [query, terms] : cases) EXPECT_EQ(detail::significant_terms(query), terms) << query;
}

TEST(ZimSignificantTerms, DropsEveryStopWord) {
  const std::string stop_words =
      "a i an as at be by do if in is it me my of on or so to we and are but can did for how the who why you "
      "does from into than that then this what when will with your about could these those where which would "
      "should";
  EXPECT_EQ(detail::significant_terms(stop_words), std::vector<std::string>{});
  // Upper case must fall too, so the stop-word check has to work on lower-cased terms.
  std::string upper = stop_words;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(detail::significant_terms(upper), std::vector<std::string>{});
}

// Text pieces of neighbouring elements are joined with one space, even inline ones, and head,
// style and script text is left out. No-break, em and ideographic spaces collapse like blanks, but
// the zero-width space U+200B is kept as text.
TEST(ZimSnippet, CollapsesWhiteSpaceOfTheBodyText) {
  const std::string long_text(500, 'x');
  std::string accented;
  for (int i = 0; i < 450; ++i) accented += "\xc3\xa9";  // 450 code points, 900 bytes
  // The default limit is 400 code points, not bytes: 450 two-byte letters are cut to 400, so 800
  // bytes are expected. Where a letter such as b follows an escape, the literal is split, or the
  // escape would swallow it as a hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html><body>  Fire\n\n  starting\xc2\xa0" "basics </body></html>", "Fire starting basics"},
      {"<p>Fire</p><p>starting</p>", "Fire starting"},
      {"<b>Fire</b><i>starting</i> basics", "Fire starting basics"},
      {"<p>Tom &amp; Jerry&nbsp;&nbsp;<br>again</p>", "Tom & Jerry again"},
      {"<head><title>Head title</title><style>p{}</style></head><body><script>var x;</script>Text</body>",
       "Text"},
      {"<p>\xe2\x80\x83\xe3\x80\x80 spaced\tout \xe2\x80\x8b joined</p>", "spaced out \xe2\x80\x8b joined"},
      {"<p>bad \xff byte</p>", "bad \xef\xbf\xbd byte"},
      {"", ""},
      {"<p>   </p>", ""},
      {"<p>" + long_text + "</p>", std::string(400, 'x')},
      {"<p>" + accented + "</p>", accented.substr(0, 800)},
  };
  for (const auto& [html, snippet] : cases) EXPECT_EQ(detail::snippet(html), snippet) << html.substr(0, 80);
}

// White space collapses first, to "ab cd ef", and the cut is made on that: 5 gives "ab cd", 3
// gives "ab " with its blank kept.
TEST(ZimSnippet, CutsAtTheLimitAfterCollapsing) {
  EXPECT_EQ(detail::snippet("<p>ab   \n cd ef</p>", 5), "ab cd");
  EXPECT_EQ(detail::snippet("<p>ab   \n cd ef</p>", 3), "ab ");
  EXPECT_EQ(detail::snippet("<p>ab cd</p>", 0), "");
}

// Random documents of the shapes archive pages have, and of the ones that behave
// differently when a document is cut short: unclosed raw-text elements, comments,
// character references, tables (text moved before them), broken UTF-8.
std::string random_page(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "water ", "boil ", "\xc3\xa9t\xc3\xa9 ", "\xe6\xb0\xb4 ", "  \n\t ", "\xc2\xa0", "&amp;", "&nbsp;", "&#x41;",
      "&lt;", "<p>", "</p>", "<b>", "</b>", "<i>", "<br>", "<div>", "</div>", "<table><tr><td>", "cell", "</td></tr></table>",
      "<table>stray text", "<script>var a = '<p>x</p>';</script>", "<style>p { color: red }</style>",
      "<template><p>hidden</p></template>", "<!-- a comment -->", "<textarea>typed</textarea>",
      "<title>in body</title>", "\xff", "\xe2\x80", "<a href=\"x\">link</a>", "</body>", "<h1>", "</h1>"};
  std::string html = "<!DOCTYPE html><html><head><title>t</title><style>body{}</style></head><body>";
  // Draws with % on raw mt19937 output, whose sequence the standard fixes for a given seed, so a
  // failing page can be built again on another platform; the distribution classes give no such
  // promise. A page gets 500 to 6499 pieces.
  const size_t length = 500 + rng() % 6000;
  for (size_t i = 0; i < length; ++i) html += pieces[rng() % pieces.size()];
  return html;
}

TEST(ZimSnippet, ReadingPrefixesGivesTheWholeDocumentsSnippet) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 300; ++i) {
    const std::string html = random_page(rng);
    for (size_t limit : {size_t{40}, size_t{400}}) {
      // npos reads the document in one go and serves as the reference. A prefix of 1 byte ends
      // inside the doctype, so the reader has to go on to more of the page before it may answer;
      // the larger ones can stop inside a tag or a character.
      const std::string whole = detail::snippet(html, limit, std::string::npos);
      for (size_t first : {size_t{1}, size_t{700}, size_t{1500}, size_t{5000}}) {
        ASSERT_EQ(detail::snippet(html, limit, first), whole) << "page " << i << ", limit " << limit << ", prefix " << first;
      }
    }
  }
}

TEST_F(ZimSearch, ArchivesStayOpenOnlyWhileTheirFilesStayTheSame) {
  const auto path = write("a.zim", many("old", 2, "shelter"));
  EXPECT_EQ(locators(archives.search(dir_, "shelter", 5)), (std::vector<std::string>{"old0", "old1"}));

  // Replaced by another file of the same name.
  write("a.zim", many("new", 1, "shelter"));
  EXPECT_EQ(locators(archives.search(dir_, "shelter", 5)), std::vector<std::string>{"new0"});

  // Changed in place (same inode).
  const fs::path other = tmp_.path() / "other.zim";
  test::write_zim(other, {.articles = many("inplace", 3, "shelter")});
  {
    // Truncating keeps the inode, so only other file properties give the change away. The block
    // closes the stream before the next search reads the file.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << test::read_file(other);
  }
  // The helper file lies in the searched folder. Left there, its three articles would count too
  // and the search would give 5 passages, not 3.
  fs::remove(other);
  EXPECT_EQ(archives.search(dir_, "shelter", 5).size(), 3u);

  // Damaged: logged by every search that meets it.
  write_junk("a.zim");
  const std::string log = logged([&] {
    EXPECT_TRUE(archives.search(dir_, "shelter", 5).empty());
    EXPECT_TRUE(archives.search(dir_, "shelter", 5).empty());
  });
  // Two searches must give two lines, so a failure met once does not silence the next one.
  size_t lines = 0;
  for (size_t at = log.find("ZIM search failed for a.zim"); at != std::string::npos;
       at = log.find("ZIM search failed for a.zim", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;

  fs::remove(path);
  EXPECT_TRUE(archives.search(dir_, "shelter", 5).empty());
  write("a.zim", many("back", 1, "shelter"));
  EXPECT_EQ(locators(archives.search(dir_, "shelter", 5)), std::vector<std::string>{"back0"});
}

TEST_F(ZimSearch, PassageCarriesTitlePathAndSnippet) {
  const auto path = write("a.zim", {{"Water_purification", "Water purification",
                                     test::html_page("Water purification",
                                                     "<h1>Water  purification</h1><p>Boil\nwater first.</p>")},
                                    article("Fire", "Fire starting basics")});
  const auto passages = archives.search_one(path, "How do I purify water?", 5);
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0].label, "");
  EXPECT_EQ(passages[0].origin, "wikipedia");
  EXPECT_EQ(passages[0].title, "Water purification");
  EXPECT_EQ(passages[0].locator, "Water_purification");
  EXPECT_EQ(passages[0].snippet, "Water purification Boil water first.");
}

TEST_F(ZimSearch, PerTermQueriesAddUnseenPathsUntilK) {
  // "purify water" matches the two "both" articles; "purify" alone matches them and
  // four more.
  auto articles = many("both", 2, "purify water");
  for (auto& a : many("purify", 4, "purify")) articles.push_back(a);
  for (auto& a : many("water", 3, "water")) articles.push_back(a);
  const auto path = write("a.zim", articles);

  zim::Archive archive(path.string());
  zim::Searcher searcher(archive);
  const auto precise = locators(detail::run_query(searcher, archive, "purify water", 5));
  ASSERT_EQ(precise.size(), 2u);
  EXPECT_EQ(precise[0].substr(0, 4), "both");
  // Rebuilds the fill-up step: precise hits first, then unseen purify hits up to 5. The purify
  // query returns 5 of its 6 matches, at most 2 of them already present, so at least 3 are new and
  // the list reaches 5.
  std::vector<std::string> expected = precise;
  for (const auto& l : locators(detail::run_query(searcher, archive, "purify", 5))) {
    if (expected.size() < 5 && std::find(expected.begin(), expected.end(), l) == expected.end()) expected.push_back(l);
  }
  ASSERT_EQ(expected.size(), 5u);

  EXPECT_EQ(locators(archives.search_one(path, "How do I purify water?", 5)), expected);
  // With room for everything, the "water" articles follow after all "purify" ones.
  const auto all = locators(archives.search_one(path, "How do I purify water?", 20));
  // 2 both, 4 purify and 3 water articles, so the water ones sit at indexes 6 to 8.
  ASSERT_EQ(all.size(), 9u);
  for (size_t i = 6; i < 9; ++i) EXPECT_EQ(all[i].substr(0, 5), "water") << i;
  // A precise query that finds k passages runs no per-term query.
  EXPECT_EQ(locators(archives.search_one(path, "purify water", 2)), precise);
}

// Without the estimate of matches up to k = 10, and with content read past libzim,
// a query gives what the estimate-first, libzim-read way gives.
TEST_F(ZimSearch, RunMatchesTheEstimateFirstLibzimReadWay) {
  auto articles = many("plenty", 14, "shelter");
  for (auto& a : many("some", 6, "shelter rain")) articles.push_back(a);
  for (auto& a : many("few", 2, "rain storm")) articles.push_back(a);
  const auto path = write("a.zim", articles);
  zim::Archive archive(path.string());
  zim::Searcher searcher(archive);
  ZimContentReader content(path);
  for (const std::string query : {"shelter", "rain", "storm", "shelter rain", "volcano", "rain OR storm"}) {
    // Runs past 10 so that queries with and without the estimate are both covered, and past the
    // number of matches: rain has 8, so from k = 9 fewer than k come back.
    for (int k = 1; k <= 12; ++k) {
      zim::Search search = searcher.search(zim::Query(query));
      const int count = std::min(k, search.getEstimatedMatches());
      std::vector<std::string> expected;
      if (count > 0) {
        const auto results = search.getResults(0, count);
        for (auto it = results.begin(); it != results.end(); ++it) expected.push_back(it.getPath());
      }
      const auto plain = detail::run_query(searcher, archive, query, k);
      EXPECT_EQ(locators(plain), expected) << query << ", k " << k;
      // With the reader passed, the page content comes from it and not from libzim; order, title
      // and snippet must not change.
      const auto direct = detail::run_query(searcher, archive, query, k, &content);
      ASSERT_EQ(direct.size(), plain.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(direct[i].locator, plain[i].locator);
        EXPECT_EQ(direct[i].title, plain[i].title);
        EXPECT_EQ(direct[i].snippet, plain[i].snippet);
      }
    }
  }
}

TEST_F(ZimSearch, RepeatedTermsAddNothingTwice) {
  const auto path = write("a.zim", many("water", 3, "water"));
  // The three terms are the same word and k leaves room for repeats, but paths already found are
  // skipped: 3 passages, not 9.
  const auto passages = archives.search_one(path, "Water WATER water", 10);
  EXPECT_EQ(passages.size(), 3u);
}

TEST_F(ZimSearch, QueryWithoutTermsIsSentUnchanged) {
  const auto path = write("a.zim", {article("switch", "Is it on? Yes, it is on."), article("other", "nothing here")});
  // Each word is a stop word, so no terms remain and the query goes out as typed instead of
  // finding nothing.
  EXPECT_EQ(locators(archives.search_one(path, "Is it on?", 5)), std::vector<std::string>{"switch"});
}

TEST_F(ZimSearch, BlankQueryAndNoMatchSearchNothing) {
  const auto path = write("a.zim", many("water", 2, "water"));
  zim::Archive archive(path.string());
  zim::Searcher searcher(archive);
  // No-break and ideographic spaces count as blank too, so the query is treated as empty.
  EXPECT_TRUE(detail::run_query(searcher, archive, " \t\xc2\xa0\xe3\x80\x80 ", 5).empty());
  EXPECT_TRUE(detail::run_query(searcher, archive, "", 5).empty());
  EXPECT_TRUE(detail::run_query(searcher, archive, "volcano", 5).empty());
  EXPECT_EQ(detail::run_query(searcher, archive, "water", 1).size(), 1u);
  EXPECT_TRUE(detail::run_query(searcher, archive, "water", 0).empty());
}

TEST_F(ZimSearch, ArchivesInNameOrderFillUpToK) {
  // Written before a.zim, so the order of the results must come from the names and not from
  // creation.
  write("b.zim", many("second", 6, "shelter"));
  write("a.zim", many("first", 2, "shelter"));
  const auto passages = archives.search(dir_, "shelter", 5);
  ASSERT_EQ(passages.size(), 5u);
  EXPECT_EQ(passages[0].locator.substr(0, 5), "first");
  EXPECT_EQ(passages[1].locator.substr(0, 5), "first");
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(passages[i].locator.substr(0, 6), "second");
  // The first 3 of the second archive's own 5.
  const auto got = locators(passages);
  const auto second = locators(archives.search_one(dir_ / "b.zim", "shelter", 5));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()),
            std::vector<std::string>(second.begin(), second.begin() + 3));
}

TEST_F(ZimSearch, EveryArchiveIsSearchedAndAFailingOneAddsNothing) {
  write("a.zim", many("first", 5, "shelter"));
  write_junk("b.zim");
  write("c.zim", many("third", 2, "shelter"));
  std::vector<schema::Source> full, partial;
  const std::string log = logged([&] {
    full = archives.search(dir_, "shelter", 5);
    partial = archives.search(dir_, "shelter", 7);
  });
  // The first archive alone fills k, yet the damaged one is still opened.
  EXPECT_EQ(full.size(), 5u);
  // 5 from a.zim and 2 from c.zim, so the damaged archive between them does not stop the search.
  ASSERT_EQ(partial.size(), 7u);
  EXPECT_EQ(partial[5].locator.substr(0, 5), "third");

  size_t lines = 0;
  for (size_t at = log.find("ZIM search failed"); at != std::string::npos; at = log.find("ZIM search failed", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("hollowmere_ai.kb.zim: ERROR: ZIM search failed for b.zim\nException: "), std::string::npos) << log;
  EXPECT_EQ(log.find("a.zim"), std::string::npos);
  EXPECT_EQ(log.find("c.zim"), std::string::npos);
}

// A named pipe among the archives fails like a damaged archive, at once: neither
// the search's own reader nor libzim waits on it for a writer.
TEST_F(ZimSearch, NamedPipeAmongTheArchivesFailsWithoutWaiting) {
  write("a.zim", many("first", 2, "shelter"));
  test::make_fifo(dir_ / "b.zim");
  write("c.zim", many("third", 2, "shelter"));
  std::vector<schema::Source> passages;
  std::string log;
  const bool prompt = test::returns_without_pipe_writer(
      {dir_ / "b.zim"}, [&] { log = logged([&] { passages = archives.search(dir_, "shelter", 5); }); });
  EXPECT_TRUE(prompt) << "the search waited on the named pipe";
  // 2 from each good archive, so c.zim after the pipe is still searched.
  EXPECT_EQ(passages.size(), 4u);
  EXPECT_NE(log.find("hollowmere_ai.kb.zim: ERROR: ZIM search failed for b.zim\n"), std::string::npos) << log;
}

// Partial downloads, another letter case and subfolders are passed over, and so is a.zim, which
// has no index. That last is no failure, so nothing is logged for it.
TEST_F(ZimSearch, OnlyIndexedArchivesOfTheFolderCount) {
  write("a.zim", many("plain", 3, "shelter"), /*fulltext=*/false);
  write("b.zim.part", many("partial", 3, "shelter"));
  write("c.ZIM", many("upper", 3, "shelter"));
  fs::create_directories(dir_ / "sub");
  test::write_zim(dir_ / "sub" / "d.zim", {.articles = many("nested", 3, "shelter")});
  write("e.zim", many("indexed", 1, "shelter"));
  std::vector<schema::Source> passages;
  const std::string log = logged([&] { passages = archives.search(dir_, "shelter", 5); });
  EXPECT_EQ(locators(passages), std::vector<std::string>{"indexed0"});
  EXPECT_EQ(log, "");
}

TEST_F(ZimSearch, NothingIsOpenedForKZeroOrWithoutArchives) {
  // Serves as a tripwire: opening it would log an error, so a silent log shows that a k of 0 or
  // less returns first.
  write_junk("a.zim");
  std::string log = logged([&] {
    EXPECT_TRUE(archives.search(dir_, "shelter", 0).empty());
    EXPECT_TRUE(archives.search(dir_, "shelter", -3).empty());
  });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(archives.search(dir_ / "missing", "shelter", 5).empty());
  fs::remove(dir_ / "a.zim");
  EXPECT_TRUE(archives.search(dir_, "shelter", 5).empty());
}

TEST_F(ZimSearch, ConcurrentSearchesAgree) {
  write("a.zim", many("first", 4, "shelter rain"));
  write("b.zim", many("second", 4, "shelter"));
  // a.zim gives its 4 articles with both words; b.zim has no rain, so it adds 2 of its own through
  // the shelter term. This run alone sets the result the threads must repeat.
  const auto expected = locators(archives.search(dir_, "rain shelter", 6));
  ASSERT_EQ(expected.size(), 6u);
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int i = 0; i < 4; ++i) {
    // launch::async forces a thread per run; the default policy may put the work off until get()
    // and run the searches one by one. The threads share one archives object.
    runs.push_back(std::async(std::launch::async, [&] { return locators(archives.search(dir_, "rain shelter", 6)); }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), expected);
}

}  // namespace
}  // namespace hm::kb
