// Books (EPUB), web pages (HTML, XHTML) and OpenDocument text, read through the
// extraction helper as the service reads them: documents made by pandoc, a table of
// HTML cases, and hostile archives and markup.
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kb/extract.hpp"
#include "support/backend_process.hpp"
#include "support/book_fixture.hpp"
#include "support/extract_helper.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;
using Sections = std::vector<std::string>;
using test::expect_failure_warning;
using test::RawMember;

// Three chapters whose sentences must land in their own sections.
constexpr std::string_view kFieldNotes =
    "---\ntitle: Field Notes\n---\n\n"
    "# Water\n\nBoil water for one minute.\n\n"
    "# Fire\n\nKeep the tinder *dry* & close.\n\n"
    "# Shelter\n\n- Face away from the wind.\n- Insulate the floor.\n";
// In chapter order: sentence i belongs to chapter i, counted from 0. These are the texts after
// conversion, so the Markdown emphasis around "dry" is gone and the ampersand is a plain
// character.
const std::vector<std::string> kSentences = {"Boil water for one minute.", "Keep the tinder dry & close.",
                                             "Face away from the wind."};

// Documents are built in a temporary directory and then read through extract(), which hands back
// the sections together with what was logged, so a test can check both from one run.
class Kinds : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given, which the charset cases depend on. The stream is a
  // temporary that closes at the end of its statement, so the content is on disk before the path
  // is returned.
  fs::path write_file(const std::string& name, std::string_view content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  // The members are written as the test describes them, including a size or checksum the test has
  // altered to disagree with the data.
  fs::path raw_zip(const std::string& name, const std::vector<RawMember>& members) {
    test::write_raw_zip(dir_ / name, members);
    return dir_ / name;
  }
  // Without a --to option pandoc picks the output format from the extension of the name, so
  // "notes.odt" becomes OpenDocument text. EPUB 2 and EPUB 3 share an extension and need the
  // option.
  fs::path made_by_pandoc(const std::string& name, const std::vector<std::string>& options = {}) {
    test::pandoc(kFieldNotes, dir_ / name, options);
    return dir_ / name;
  }

  // The first of the pair is the sections, the second the log text; an empty log means that no
  // warning was written.
  static std::pair<Sections, std::string> extract(const fs::path& path, const ExtractLimits& limits = {}) {
    return test::extract_logged(path, limits);
  }

  // Must stay declared before dir_, whose initialiser calls it: members are initialised in the
  // order of declaration.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// The 0-based index of every section that holds `text`.
std::vector<size_t> sections_holding(const Sections& sections, std::string_view text) {
  // A section is listed once however often it holds the text. Comparing the whole result with a
  // one-element vector thus proves that the text is in that section and in no other.
  std::vector<size_t> found;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].find(text) != std::string::npos) found.push_back(i);
  }
  return found;
}

TEST(IsSupported, BooksWebPagesAndOpenDocumentInAnyLetterCase) {
  // The last extension decides, so "b.tar.odt" counts as an OpenDocument text.
  for (const char* name : {"a.epub", "a.EPUB", "a.html", "a.Htm", "a.xhtml", "a.XHTML", "a.odt", "b.tar.odt"}) {
    EXPECT_TRUE(is_supported(fs::path("/f") / name)) << name;
  }
  // Near misses: in "a.epub.part" the last extension is ".part", ".epub" is a file name with a
  // leading dot and has no extension, and the extension of "a.html." is a lone dot.
  for (const char* name : {"a.epub.part", "a.ods", "a.odp", "a.fodt", "a.shtml", "a.mhtml", ".epub", "a.html."}) {
    EXPECT_FALSE(is_supported(fs::path("/f") / name)) << name;
  }
}

TEST_F(Kinds, EpubChaptersAreSectionsInSpineOrder) {
  // EPUB 3 and EPUB 2 as pandoc writes them: a title page, then one chapter per
  // heading; the navigation document is in the manifest, not in the spine.
  for (const char* format : {"epub3", "epub2"}) {
    // The format is part of the file name, so the second round does not write over the book of the
    // first.
    const auto path = made_by_pandoc(std::string("notes-") + format + ".epub", {"--to", format});
    const auto [sections, log] = extract(path);
    EXPECT_EQ(log, "") << format;
    // An assertion that stops the test, because the lines below index sections up to 3.
    ASSERT_EQ(sections.size(), 4u) << format;
    EXPECT_EQ(sections[0], "Field Notes") << format;
    for (size_t i = 0; i < kSentences.size(); ++i) {
      // Section 0 is the title page, so sentence 0, about water, is expected in section 1, and so
      // on. A sentence that also turned up elsewhere would make the vector longer and fail the
      // comparison.
      EXPECT_EQ(sections_holding(sections, kSentences[i]), std::vector<size_t>{i + 1}) << format << ": " << kSentences[i];
    }
    // The heading opens its chapter's section on a line of its own.
    EXPECT_EQ(sections[1], "Water\nBoil water for one minute.") << format;
    EXPECT_EQ(sections[3], "Shelter\nFace away from the wind.\nInsulate the floor.") << format;
    // The headings are only in their chapters: the table of contents was not read.
    EXPECT_EQ(sections_holding(sections, "Fire"), std::vector<size_t>{2}) << format;
  }
}

TEST_F(Kinds, OpenDocumentIsItsParagraphsAndHeadingsInOrder) {
  const auto path = made_by_pandoc("notes.odt");
  const auto [sections, log] = extract(path);
  EXPECT_EQ(log, "");
  // Unlike a book, the document is one section: title, headings, paragraphs and list items are
  // lines of a single string, and the chapters are not split.
  EXPECT_EQ(sections, (Sections{"Field Notes\nWater\nBoil water for one minute.\nFire\nKeep the tinder dry & close.\n"
                                "Shelter\nFace away from the wind.\nInsulate the floor."}));
}

TEST_F(Kinds, WebPageIsTheTextOfItsBody) {
  // With --standalone pandoc writes a full page with a head; without it the result would be a bare
  // fragment and the test would not show that the head is left out.
  const auto path = made_by_pandoc("notes.html", {"--standalone"});
  const auto [sections, log] = extract(path);
  EXPECT_EQ(log, "");
  // The style sheet and title in the head are not text.
  EXPECT_EQ(sections, (Sections{"Field Notes\nWater\nBoil water for one minute.\nFire\nKeep the tinder dry & close.\n"
                                "Shelter\nFace away from the wind.\nInsulate the floor."}));
}

TEST_F(Kinds, OpenDocumentSpacesNotesCommentsAndTrackedChanges) {
  // The real namespace names are needed because elements are recognised by namespace and not by
  // prefix, as the last paragraph of the body shows by binding the same prefix to another name.
  const std::string ns =
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  // Each piece has its trace in the expected text: text:s with a count of 3 gives three spaces,
  // text:tab a tab and text:line-break a newline. The deleted words, the paragraph of blanks, the
  // comment with its author and the paragraph in the other namespace leave nothing, not even an
  // empty line.
  const std::string body =
      "<text:tracked-changes><text:changed-region><text:deletion><text:p>Deleted words</text:p>"
      "</text:deletion></text:changed-region></text:tracked-changes>"
      "<text:h text:outline-level=\"1\">Knots</text:h>"
      "<text:p>Tie<text:s text:c=\"3\"/>a<text:tab/>bowline<text:line-break/>twice</text:p>"
      "<text:p>  </text:p>"
      "<text:p>Main<text:note><text:note-citation>1</text:note-citation><text:note-body>"
      "<text:p>A footnote</text:p></text:note-body></text:note> text"
      "<office:annotation><dc:creator>Ann</dc:creator><text:p>A comment</text:p></office:annotation></text:p>"
      "<table:table><table:table-row><table:table-cell><text:p>Cell one</text:p></table:table-cell>"
      "<table:table-cell><text:p>Cell <text:span>two</text:span></text:p></table:table-cell></table:table-row>"
      "</table:table>"
      "<text:p xmlns:text=\"urn:other\">Other namespace</text:p>";
  const auto path = raw_zip(
      "notes.odt", {test::stored_member("mimetype", "application/vnd.oasis.opendocument.text"),
                    test::deflated_member("content.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                                         "<office:document-content " + ns +
                                                             "><office:body><office:text>" + body +
                                                             "</office:text></office:body></office:document-content>")});
  // "Main1A footnote text" is the paragraph's own "Main", the citation "1", the note body "A
  // footnote" and the remaining " text", joined without separators.
  const auto [sections, log] = extract(path);
  EXPECT_EQ(log, "");
  // A note's paragraph counts in the paragraph around it and again on its own.
  EXPECT_EQ(sections, (Sections{"Knots\nTie   a\tbowline\ntwice\nMain1A footnote text\nA footnote\nCell one\nCell two"}));
}

TEST_F(Kinds, HtmlCases) {
  struct Case {
    const char* what;
    const char* suffix;
    // A std::string and not a C string, since the UTF-16 row contains zero bytes: it is built with
    // its length of 24, two for the mark and 22 for eleven characters.
    std::string bytes;
    std::string text;
  };
  // 900 open elements must still be read, while NestingBeyondTheLimitSkipsTheFile expects 5000 to
  // be refused. A changed limit has to stay between the two. The tags are left unclosed, which
  // HTML tolerates.
  std::string nested;
  for (int i = 0; i < 900; ++i) nested += "<div>";
  nested += "deep";
  // Two rows need tracing. One br ends a line and a second in a row leaves an empty line, hence
  // the double newline before "after". In the entity row the document type ends at the first
  // closing angle bracket, inside the declarations, so the leftover "]>" appears as text; "&b;"
  // names no known entity and stays as written instead of growing to 80 letters.
  const std::vector<Case> cases = {
      {"head, scripts, styles, templates and comments are not text", ".html",
       "<html><head><title>Title</title><style>p{color:red}</style><script>var head=1;</script></head><body>"
       "<p>One<script>document.write('Two')</script> Three</p><style>.x{}</style><template><p>Four</p></template>"
       "<!-- Five --><noscript>Six</noscript></body></html>",
       "One Three\nSix"},
      {"character references", ".html",
       "<p>Fish &amp; chips &lt;3 &eacute;t&#233; &#x1F525; &nbsp;x &nosuchname; &amp</p>",
       "Fish & chips <3 \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\xa5 \xc2\xa0x &nosuchname; &"},
      {"blocks on lines of their own, inline elements joined", ".htm",
       "<h1>Title</h1><p>in<b>li</b>ne <i><span>text</span></i></p><ul><li>one</li><li>two</li></ul>"
       "<table><tr><td>c1</td><td>c2</td></tr></table>line<br>break<br><br>after<div><div>block</div></div>",
       "Title\ninline text\none\ntwo\nc1\nc2\nline\nbreak\n\nafter\nblock"},
      {"white space runs are one space, except inside pre", ".html",
       "<p>  many\n\t spaces  </p><pre>keep\n  this</pre>", "many spaces\nkeep\n  this"},
      {"no head or body tags at all", ".html", "Just text, <em>emphasised</em>.", "Just text, emphasised."},
      {"nothing outside the file is loaded", ".html",
       "<link rel=\"stylesheet\" href=\"/etc/hostname\"><p>A</p><img src=\"/etc/hostname\" alt=\"picture\">"
       "<iframe src=\"/etc/hostname\"></iframe><object data=\"/etc/passwd\"></object><p>B</p>",
       "A\nB"},
      {"invalid UTF-8 without a declaration", ".html", "<p>bad \xff byte \xc3</p>",
       "bad \xef\xbf\xbd byte \xef\xbf\xbd"},
      {"meta charset", ".html", "<meta charset=\"windows-1252\"><p>caf\xe9 \x80 \x93quoted\x94</p>",
       "caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x9cquoted\xe2\x80\x9d"},
      {"meta http-equiv, ISO-8859-1 read as Windows-1252", ".html",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\"><p>na\xefve \x80</p>",
       "na\xc3\xafve \xe2\x82\xac"},
      {"KOI8-R", ".html", "<meta charset=koi8-r><p>\xf0\xd2\xc9\xd7\xc5\xd4</p>",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"Shift_JIS", ".html", "<meta charset=\"Shift_JIS\"><p>\x93\xfa\x96\x7b</p>", "\xe6\x97\xa5\xe6\x9c\xac"},
      {"a byte-order mark wins over the declaration", ".html",
       "\xef\xbb\xbf<meta charset=\"iso-8859-1\"><p>\xc3\xa9</p>", "\xc3\xa9"},
      {"UTF-16 by its byte-order mark", ".html",
       std::string("\xff\xfe<\0p\0>\0H\0i\0 \0\xe9\0<\0/\0p\0>\0", 24), "Hi \xc3\xa9"},
      {"an unknown charset is read as UTF-8", ".html", "<meta charset=\"x-nonsense\"><p>\xc3\xa9</p>", "\xc3\xa9"},
      {"XHTML: the XML declaration's encoding", ".xhtml",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
       "<p>\xa4 5</p></body></html>",
       "\xe2\x82\xac 5"},
      {"XHTML: a self-closed title or script is empty, as in XML", ".xhtml",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title/><script src=\"a.js\"/></head><body>"
       "<p>Seen</p><script type=\"x\" data-a='/>'/><p>Also seen</p></body></html>",
       "Seen\nAlso seen"},
      {"a document type with entities declares nothing", ".xhtml",
       "<!DOCTYPE html [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<html><body><p>&b;</p></body></html>",
       "]>\n&b;"},
      {"deep nesting within the limit", ".html", nested, "deep"},
  };
  for (const auto& c : cases) {
    // The suffix matters beyond the name: the .xhtml rows expect a self-closed title or script to
    // end at once, where HTML rules would swallow the text after it.
    const auto path = write_file(std::string("page") + c.suffix, c.bytes);
    const auto [sections, log] = extract(path);
    EXPECT_EQ(log, "") << c.what;
    // A page is one section, so the expected value is a vector of one string.
    EXPECT_EQ(sections, Sections{c.text}) << c.what;
  }
}

TEST_F(Kinds, EncryptedChaptersGiveNothingAndOneWarningForTheBook) {
  // The last argument names the chapters that the book lists as encrypted. The content of d.xhtml
  // is readable markup on purpose: its absence from the result shows that the list decides, not
  // the look of the bytes.
  const auto path = raw_zip("locked.epub", test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>Open one</p>")},
                                                               {"b.xhtml", "\x13\x99\xfe\x01 ciphertext <p>secret</p>"},
                                                               {"c.xhtml", test::xhtml_chapter("<p>Open two</p>")},
                                                               {"d.xhtml", "<p>secret too</p>"}},
                                                              {"b.xhtml", "d.xhtml"}));
  const auto [sections, log] = extract(path);
  // An encrypted chapter keeps its place as an empty string, so the positions of the chapters
  // after it do not shift.
  EXPECT_EQ(sections, (Sections{"Open one", "", "Open two", ""}));
  EXPECT_TRUE(log.ends_with(": hollowmere_ai.kb.extract: WARNING: Skipped 2 encrypted chapters of locked.epub\n")) << log;
  // Two skipped chapters share one line, which carries the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(Kinds, MissingOrDamagedChaptersGiveNothingAndTheRestStand) {
  auto members = test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>First</p>")},
                                     {"gone.xhtml", ""},
                                     {"bad.xhtml", ""},
                                     {"sub/c%20d.xhtml#top", test::xhtml_chapter("<p>Last</p>")}});
  // gone.xhtml is not in the archive; bad.xhtml fails its checksum; the last one is
  // named by a percent-encoded href with a fragment.
  members.erase(std::ranges::find(members, "OEBPS/gone.xhtml", &RawMember::name));
  auto bad = std::ranges::find(members, "OEBPS/bad.xhtml", &RawMember::name);
  *bad = test::deflated_member(bad->name, test::xhtml_chapter("<p>Damaged</p>"));
  // Flipping one bit of the stored checksum leaves the compressed data intact, so the chapter
  // still inflates and only the comparison of checksums can reject it.
  bad->crc ^= 1;
  // The manifest keeps the encoded href while the member gets the decoded name, so the chapter is
  // found only if "%20" is turned into a blank and "#top" is cut off.
  std::ranges::find(members, "OEBPS/sub/c%20d.xhtml#top", &RawMember::name)->name = "OEBPS/sub/c d.xhtml";
  // A spine item that names no manifest item.
  auto& opf = *std::ranges::find(members, "OEBPS/book.opf", &RawMember::name);
  // The extra itemref goes in just before the closing spine tag, which makes it the fifth and last
  // entry. The insertion works on a copy of the data, and the member is then replaced as a whole.
  opf = test::stored_member(opf.name, std::string(opf.data).insert(opf.data.find("</spine>"), "<itemref idref=\"none\"/>"));
  const auto path = raw_zip("holes.epub", members);
  const auto [sections, log] = extract(path);
  // Five spine entries give five sections: the missing, the damaged and the unresolvable one are
  // empty strings in their places.
  EXPECT_EQ(sections, (Sections{"First", "", "", "Last", ""}));
  // One warning for each of the three empty sections, unlike encrypted chapters, which are summed
  // up in a single line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find(": hollowmere_ai.kb.extract: WARNING: Failed to extract a chapter from holes.epub\n"),
            std::string::npos)
      << log;
}

TEST_F(Kinds, BrokenBooksAndDocumentsFailWithOneWarning) {
  // The chapter itself is sound, so whatever fails below is due to the damaged container or
  // package around it.
  const auto chapter = std::pair<std::string, std::string>{"a.xhtml", test::xhtml_chapter("<p>Text</p>")};
  auto without_container = test::epub_members({chapter});
  without_container.erase(std::ranges::find(without_container, "META-INF/container.xml", &RawMember::name));
  auto without_package = test::epub_members({chapter});
  without_package.erase(std::ranges::find(without_package, "OEBPS/book.opf", &RawMember::name));
  auto malformed_package = test::epub_members({chapter});
  // Cut to 60 bytes, the package document ends before its elements are closed and is no longer
  // well-formed XML.
  std::ranges::find(malformed_package, "OEBPS/book.opf", &RawMember::name)->data.resize(60);

  const std::vector<fs::path> paths = {
      write_file("not-a-zip.epub", "plain text, not an archive"),
      write_file("not-a-zip.odt", "plain text, not an archive"),
      raw_zip("no-container.epub", without_container),
      raw_zip("no-package.epub", without_package),
      raw_zip("malformed-package.epub", malformed_package),
      raw_zip("no-content.odt", {test::stored_member("mimetype", "application/vnd.oasis.opendocument.text")}),
      raw_zip("malformed.odt", {test::stored_member("content.xml", "<office:document-content><unclosed>")}),
  };
  for (const auto& path : paths) {
    const auto [sections, log] = extract(path);
    // Without a readable container, package or content there is no list of chapters to keep places
    // for, so the result is empty and not a row of empty strings.
    EXPECT_TRUE(sections.empty()) << path;
    expect_failure_warning(log, path);
  }
}

TEST_F(Kinds, DeclarationsInXmlPartsAreRefused) {
  // Fully expanded, b would be only 30 characters, ten times "lol". No size limit could be what
  // stops it, so a refusal must come from the declarations themselves.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"lol\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>";
  auto container = test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>Text</p>")}});
  auto& c = *std::ranges::find(container, "META-INF/container.xml", &RawMember::name);
  // The prefix brings its own XML declaration, which may stand only at the very start of a
  // document; the part's original one is therefore cut off up to and including its "?>".
  c = test::stored_member(c.name, laughs + c.data.substr(c.data.find("?>") + 2));
  auto package = test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>Text</p>")}});
  auto& p = *std::ranges::find(package, "OEBPS/book.opf", &RawMember::name);
  // This one declares no entity and only points to an external file, so the document type alone
  // must be enough for a refusal.
  p = test::stored_member(p.name, "<?xml version=\"1.0\"?><!DOCTYPE package SYSTEM \"file:///etc/passwd\">" +
                                      p.data.substr(p.data.find("?>") + 2));
  // A chapter name that the book does not have makes the builder add encryption.xml without
  // marking a.xhtml as encrypted. The empty result can then not be blamed on a skipped chapter.
  auto encryption = test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>Text</p>")}}, {"none.xhtml"});
  auto& e = *std::ranges::find(encryption, "META-INF/encryption.xml", &RawMember::name);
  e = test::stored_member(e.name, laughs + e.data.substr(e.data.find("?>") + 2));
  const std::vector<fs::path> paths = {
      raw_zip("container.epub", container),
      raw_zip("package.epub", package),
      raw_zip("encryption.epub", encryption),
      raw_zip("entities.odt", {test::stored_member("content.xml", laughs + "<x>&b;</x>")}),
      // In UTF-16 the bytes do not spell "<!ENTITY"; the parser refuses it all the same.
      raw_zip("utf16.odt", {test::stored_member("content.xml", [] {
                              const std::string ascii = "<!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>";
                              std::string utf16 = "\xff\xfe";
                              // Little-endian, to match the mark: the character first, then a zero
                              // byte, so "<" becomes 3C 00. This works because the text is pure
                              // ASCII.
                              for (char ch : ascii) utf16 += std::string{ch, '\0'};
                              return utf16;
                            }())}),
  };
  for (const auto& path : paths) {
    const auto [sections, log] = extract(path);
    EXPECT_TRUE(sections.empty()) << path;
    expect_failure_warning(log, path);
  }
}

// The largest resident size this process has had, in KiB.
long peak_resident_kib() {
  // RUSAGE_SELF leaves child processes out, so memory used by the helper does not count here. The
  // value is a high-water mark that never falls, hence the tests compare it before and after.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(Kinds, InflationBeyondTheLimitsSkipsTheFileAndCostsOnlyTheHelper) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const auto chapter = [](const char* text) { return test::xhtml_chapter(std::string("<p>") + text + "</p>"); };
  // A chapter of 1 GiB of blanks, some 1 MiB on disk.
  auto blank_book = test::epub_members({{"a.xhtml", chapter("Before")}, {"b.xhtml", ""}});
  *std::ranges::find(blank_book, "OEBPS/b.xhtml", &RawMember::name) = test::deflated_blanks("OEBPS/b.xhtml", kGiB);
  // A chapter that claims 100 bytes and inflates to 100 MiB.
  auto lying_book = test::epub_members({{"a.xhtml", chapter("Before")}, {"b.xhtml", ""}});
  auto& liar = *std::ranges::find(lying_book, "OEBPS/b.xhtml", &RawMember::name);
  liar = test::deflated_blanks(liar.name, uint64_t{100} << 20);
  // Set after the member has been replaced, since the assignment above overwrites the size as
  // well.
  liar.size = 100;
  // Six chapters of 4 MiB each: every one under the member limit, all together
  // over the book's.
  std::vector<std::pair<std::string, std::string>> many;
  // Six is the smallest number that works: five chapters of 4 MiB make exactly the 20 MiB allowed
  // below, six make 24 MiB.
  for (int i = 0; i < 6; ++i) many.emplace_back("c" + std::to_string(i) + ".xhtml", "");
  auto large_book = test::epub_members(many);
  for (auto& m : large_book) {
    // Replaces the chapters only; the container and package keep their content, so the book can be
    // opened and its spine read.
    if (m.name.ends_with(".xhtml")) m = test::deflated_blanks(m.name, uint64_t{4} << 20);
  }
  const std::vector<fs::path> paths = {
      raw_zip("blanks.epub", blank_book),
      raw_zip("lying.epub", lying_book),
      raw_zip("large.epub", large_book),
      raw_zip("blanks.odt", {test::deflated_blanks("content.xml", kGiB)}),
  };
  // Confirms that the files are small on disk, so that it is their inflated size that gets them
  // refused.
  for (const auto& path : paths) ASSERT_LT(fs::file_size(path), uint64_t{4} << 20) << path;

  // Taken after the archives are built, so that the memory spent on making them is already part of
  // the mark.
  const long peak_before = peak_resident_kib();
  // Parsing the book's limit of blanks would take long; the limit is the service's
  // to set, and the same for any size.
  ExtractLimits limits;
  // 20 MiB lies below what each of the four files inflates to: 1 GiB, 100 MiB, 24 MiB and 1 GiB.
  limits.book_inflation = uint64_t{20} << 20;
  for (const auto& path : paths) {
    const auto [sections, log] = extract(path, limits);
    // The text "Before" of the first chapters is lost too: going over the limit fails the whole
    // book, where a damaged chapter would cost only its own section.
    EXPECT_TRUE(sections.empty()) << path;
    expect_failure_warning(log, path);
  }
  // A limit's worth of any of them would have shown here.
  EXPECT_LT(peak_resident_kib() - peak_before, 32 * 1024);
}

TEST_F(Kinds, MembersThatClaimWrongSizesAreReadForWhatTheyHold) {
  auto members = test::epub_members({{"a.xhtml", ""}, {"b.xhtml", ""}, {"c.xhtml", test::xhtml_chapter("<p>Last</p>")}});
  // One claims 2 GiB and holds a page; another claims one byte and holds a page.
  auto& huge = *std::ranges::find(members, "OEBPS/a.xhtml", &RawMember::name);
  huge = test::deflated_member(huge.name, test::xhtml_chapter("<p>Claims more</p>"));
  // 2147483647, one byte short of 2 GiB. As with the tiny member, the false size is set after the
  // member is built, because building replaces the whole entry.
  huge.size = 0x7FFFFFFFu;
  auto& tiny = *std::ranges::find(members, "OEBPS/b.xhtml", &RawMember::name);
  tiny = test::deflated_member(tiny.name, test::xhtml_chapter("<p>Claims less</p>"));
  tiny.size = 1;
  const auto path = raw_zip("sizes.epub", members);
  const long peak_before = peak_resident_kib();
  const auto [sections, log] = extract(path);
  // A buffer reserved and filled by the claimed size would go far past these 32 MiB.
  EXPECT_LT(peak_resident_kib() - peak_before, 32 * 1024);
  // Nothing is sized by the claims: each member is what it inflates to.
  EXPECT_EQ(sections, (Sections{"Claims more", "Claims less", "Last"}));
  EXPECT_EQ(log, "");
}

TEST_F(Kinds, NestingBeyondTheLimitSkipsTheFile) {
  // Far above the 900 levels that HtmlCases expects to be read.
  constexpr int kDepth = 5000;
  std::string divs, spans;
  for (int i = 0; i < kDepth; ++i) divs += "<div>";
  divs += "deep";
  // Unlike the divs, the spans are closed again: the content must be well-formed XML, or the file
  // would be refused for its syntax and not for its depth.
  for (int i = 0; i < kDepth; ++i) spans += "<text:span>";
  spans += "deep";
  for (int i = 0; i < kDepth; ++i) spans += "</text:span>";
  const std::vector<fs::path> paths = {
      write_file("deep.html", divs),
      write_file("deep.xhtml", divs),
      raw_zip("deep.epub", test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>Fine</p>")},
                                               {"b.xhtml", test::xhtml_chapter(divs)}})),
      raw_zip("deep.odt",
              {test::deflated_member("content.xml",
                                     "<office:document-content "
                                     "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                                     "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
                                     "<office:text><text:p>" +
                                         spans + "</text:p></office:text></office:body></office:document-content>")}),
  };
  for (const auto& path : paths) {
    const auto [sections, log] = extract(path);
    // For the EPUB this includes the chapter "Fine": nesting that is too deep in one chapter gives
    // up the whole book.
    EXPECT_TRUE(sections.empty()) << path;
    expect_failure_warning(log, path);
  }
}

}  // namespace
}  // namespace hm::kb
