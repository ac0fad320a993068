#include "kb/extract.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "extract_helper/docx_reader.hpp"
#include "kb/extract_text.hpp"
#include "rag/chunker.hpp"
#include "text/utf8.hpp"
#include "support/backend_process.hpp"
#include "support/docx_fixture.hpp"
#include "support/extract_helper.hpp"
#include "support/pdf_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;
using Sections = std::vector<std::string>;
using test::expect_failure_warning;

class Documents : public ::testing::Test {
 protected:

  fs::path write_file(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }
  fs::path docx(const std::string& name, const std::string& body_xml) {
    test::write_docx(dir_ / name, body_xml);
    return dir_ / name;
  }

  static std::pair<Sections, std::string> extract(const fs::path& path, const ExtractLimits& limits = {}) {
    return test::extract_logged(path, limits);
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

TEST(IsSupported, ByTheLastSuffixInAnyLetterCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"notes.md", true},       {"notes.markdown", true}, {"notes.txt", true},  {"manual.pdf", true},
      {"letter.docx", true},    {"NOTES.TXT", true},      {"Manual.Pdf", true}, {"a.DocX", true},
      {"archive.tar.pdf", true}, {"manual.pdf.bak", false}, {".md", false},       {"notes.", false},
      {"README", false},        {"notes.doc", false},     {"notes.rtf", false}, {".hidden.txt", true},
      {"notes.mdx", false},     {"x.MARKDOWN", true},
  };
  for (const auto& [name, supported] : cases) {
    EXPECT_EQ(is_supported(fs::path("/some/folder") / name), supported) << name;
  }
  // Only the name counts, not the folders around it.
  EXPECT_FALSE(is_supported("/data.txt/README"));
  EXPECT_TRUE(is_supported("relative/dir.d/file.md"));
}

TEST_F(Documents, PlainTextIsOneSectionDecodedWithReplacement) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"# Title\r\n\r\nBody \xe2\x80\x94 text\n", "# Title\r\n\r\nBody \xe2\x80\x94 text\n"},
      {"bad \xff\xfe bytes \xc3", "bad \xef\xbf\xbd\xef\xbf\xbd bytes \xef\xbf\xbd"},
      {"\xef\xbb\xbf" "bom kept", "\xef\xbb\xbf" "bom kept"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  int i = 0;
  for (const auto& [content, text] : cases) {
    for (const char* suffix : {".txt", ".md", ".MARKDOWN"}) {
      const auto path = write_file("doc" + std::to_string(i++) + suffix, content);
      const auto [sections, log] = extract(path);
      EXPECT_EQ(sections, Sections{text}) << path;
      EXPECT_EQ(log, "");
    }
  }
  // A PDF named as text is read as text.
  test::write_pdf(dir_ / "real.pdf", {"hello"});
  fs::rename(dir_ / "real.pdf", dir_ / "real.txt");
  const auto [sections, log] = extract(dir_ / "real.txt");
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].substr(0, 5), "%PDF-");
  EXPECT_EQ(log, "");
}

// A text file is read a few bytes at a time here, a read buffer at a time in the
// service: wherever a read ends (inside a word, a multi-byte separator, a character
// or an invalid sequence), the pieces are the decoding of the whole file, and the
// chunks cut from them are those of the whole text.
TEST_F(Documents, TextReadInPiecesIsTheWholeFileWhereverAReadEnds) {
  const std::vector<std::string> contents = {
      "",
      "plain words\nand lines\r\n",
      "caf\u00e9 na\u00efve \U0001F600 \u4e2d\u6587",     // two, three and four bytes
      "a\u00a0b\u2028c\u3000d\u0085e\u200bf",            // multi-byte separators and a joiner
      "bad \xff\xfe bytes \xc3",                          // invalid, and cut short at the end
      "cut \xe2\x80 short \xf0\x9f\x98" "A \xed\xa0\x80 surrogate \xc0\xaf overlong",
      "\xef\xbb\xbf" "bom " + std::string("nul\0inside", 10),
      std::string(3, '\xe2') + "\x80\x83" + std::string(2, '\x80'),
  };
  int n = 0;
  for (const auto& content : contents) {
    const auto path = write_file("doc" + std::to_string(n++) + ".txt", content);
    const std::string whole = text::sanitize_utf8(content);
    for (const size_t read_size : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, TextFile::kReadSize}) {
      SCOPED_TRACE(::testing::PrintToString(content) + " read " + std::to_string(read_size));
      TextFile file(path, read_size);
      rag::Chunker chunker(3, 1);
      std::string text;
      while (auto piece = file.next()) {
        EXPECT_FALSE(piece->empty());
        EXPECT_LE(piece->size(), 3 * (read_size + 3));
        text += *piece;
        chunker.feed(*piece);
      }
      chunker.finish();
      EXPECT_EQ(text, whole);
      EXPECT_EQ(chunker.take(), rag::chunk_text(whole, 3, 1));
    }
    EXPECT_EQ(extract_document(path), Sections{whole});
  }
}

// A text file is read whole whatever the budget of a PDF or Word document's text:
// it is read a piece at a time, so its size does not decide the memory it takes.
TEST_F(Documents, TextIsReadWholeBeyondTheDocumentTextBudget) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fits.txt", std::string(1000, 'a')},
      {"longer.md", std::string(3 * 64 * 1024 + 1, 'a')},
      {"replaced.txt", std::string(998, 'a') + "\xff"},  // 999 bytes, 1001 once decoded
  };
  for (const auto& [name, content] : cases) {
    const auto path = write_file(name, content);
    ::testing::internal::CaptureStderr();
    const auto sections = extract_document(path, {.document_text = 1000});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(sections, Sections{text::sanitize_utf8(content)}) << name;
  }
}

// Links to files are followed, but not into the kernel's own file systems, whose
// files describe the machine and the service itself (its environment, for one).
TEST_F(Documents, LinksIntoTheKernelsFileSystemsAreRefused) {
  write_file("notes.txt", "Shelter first");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "link.txt");
  const std::vector<fs::path> kernel_files = {"/proc/self/environ", "/proc/self/status", "/proc/self/cmdline",
                                              "/sys/devices/system/cpu/online", "/dev/shm"};
  std::vector<fs::path> refused;
  for (const auto& target : kernel_files) {
    fs::path file = target;
    if (target == "/dev/shm") {  // a regular file on a file system below /dev
      std::error_code ec;
      file = target / ("hm-extract-test-" + std::to_string(::getpid()) + ".txt");
      std::ofstream(file) << "under /dev";
      if (!fs::is_regular_file(file, ec)) continue;
    }
    if (!fs::exists(file)) continue;
    for (const char* suffix : {".txt", ".pdf", ".docx"}) {
      const auto link = dir_ / ("kernel" + std::to_string(refused.size()) + suffix);
      fs::create_symlink(file, link);
      refused.push_back(link);
    }
  }
  ASSERT_GE(refused.size(), 6u);
  for (const auto& link : refused) {
    const auto [sections, log] = extract(link);
    EXPECT_TRUE(sections.empty()) << link << " -> " << fs::read_symlink(link);
    expect_failure_warning(log, link);
  }
  const auto [sections, log] = extract(dir_ / "link.txt");
  EXPECT_EQ(sections, Sections{"Shelter first"});
  EXPECT_EQ(log, "");
  fs::remove(fs::path("/dev/shm") / ("hm-extract-test-" + std::to_string(::getpid()) + ".txt"));
}

TEST_F(Documents, UnsupportedSuffixGivesNothingSilently) {
  const auto path = write_file("notes.rtf", "{\\rtf1 hello}");
  const auto [sections, log] = extract(path);
  EXPECT_TRUE(sections.empty());
  EXPECT_EQ(log, "");
}

TEST_F(Documents, UnreadableFilesGiveNothingAndOneWarning) {
  fs::create_directories(dir_ / "folder.txt");
  const std::vector<fs::path> paths = {
      dir_ / "missing.txt",
      dir_ / "folder.txt",
      write_file("fake.pdf", "not a pdf at all"),
      write_file("fake.docx", "not a zip archive"),
      // Opening a FIFO for reading would wait for a writer.
      dir_ / "pipe.pdf",
      dir_ / "pipe.docx",
      dir_ / "pipe.txt",
  };
  for (const char* pipe : {"pipe.pdf", "pipe.docx", "pipe.txt"}) ASSERT_EQ(::mkfifo((dir_ / pipe).c_str(), 0600), 0);
  for (const auto& path : paths) {
    const auto [sections, log] = extract(path);
    EXPECT_TRUE(sections.empty()) << path;
    expect_failure_warning(log, path);
  }
}

TEST_F(Documents, WordParagraphsJoinTheirRunsAndSkipBlankOnes) {
  const std::string body = test::paragraph({"Boil", " the wa", "ter"}) +       // split mid-word
                           test::paragraph({"   "}) +                            // blank: dropped
                           "<w:p/>" +                                          // empty: dropped
                           test::paragraph({"  padded  "}) +                   // kept with its blanks
                           test::paragraph({"\xc2\xa0\xe3\x80\x80"}) +         // only white space
                           test::paragraph({"", "Tab", ""}) +                  // empty runs add nothing
                           "<w:p><w:r><w:t>A</w:t><w:tab/><w:br/><w:t>B</w:t></w:r></w:p>" +
                           "<w:p><w:r><w:t>x &amp; y &lt;z&gt; <![CDATA[<raw>]]></w:t></w:r></w:p>" +
                           "<w:p><w:r><w:t>\xe2\x80\x8b</w:t></w:r></w:p>";   // zero-width space is text
  const auto [sections, log] = extract(docx("plain.docx", body));
  EXPECT_EQ(sections, Sections{"Boil the water\n  padded  \nTab\nAB\nx & y <z> <raw>\n\xe2\x80\x8b"});
  EXPECT_EQ(log, "");
}

TEST_F(Documents, WordTablesAndTextBoxesInDocumentOrder) {
  const std::string table = "<w:tbl><w:tr><w:tc>" + test::paragraph({"cell 1"}) + "</w:tc><w:tc>" +
                            test::paragraph({"cell 2"}) + "</w:tc></w:tr></w:tbl>";
  // A text box: its paragraph sits inside a run of the outer paragraph.
  const std::string text_box =
      "<w:p><w:r><w:t>Before </w:t></w:r><w:r><w:pict><w:txbxContent>" + test::paragraph({"boxed"}) +
      "</w:txbxContent></w:pict></w:r><w:r><w:t> after</w:t></w:r></w:p>";
  const auto [sections, log] =
      extract(docx("layout.docx", test::paragraph({"Intro"}) + table + text_box + test::paragraph({"End"})));
  EXPECT_EQ(sections, Sections{"Intro\ncell 1\ncell 2\nBefore boxed after\nboxed\nEnd"});
}

TEST_F(Documents, WordElementsOfOtherNamespacesDoNotCount) {
  const std::string other =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://example.com/not-word\"><w:body>" +
      test::paragraph({"ignored"}) + "</w:body></w:document>";
  test::write_zip(dir_ / "other.docx", {{"word/document.xml", other}});
  auto [sections, log] = extract(dir_ / "other.docx");
  EXPECT_EQ(sections, Sections{""});
  EXPECT_EQ(log, "");

  // The namespace counts, not the prefix; unprefixed elements are not matched.
  const std::string renamed = "<?xml version=\"1.0\"?><doc xmlns:x=\"" + std::string(test::kWordNs) +
                              "\"><x:p><x:r><x:t>kept</x:t></x:r></x:p><p><t>plain</t></p></doc>";
  test::write_zip(dir_ / "renamed.docx", {{"word/document.xml", renamed}});
  std::tie(sections, log) = extract(dir_ / "renamed.docx");
  EXPECT_EQ(sections, Sections{"kept"});
}

TEST_F(Documents, WordOnlyReadsTheMainPart) {
  test::write_zip(dir_ / "parts.docx", {{"word/header1.xml", test::document_xml(test::paragraph({"header"}))},
                                        {"word/document.xml", test::document_xml(test::paragraph({"main"}))},
                                        {"word/footnotes.xml", test::document_xml(test::paragraph({"note"}))}});
  const auto [sections, log] = extract(dir_ / "parts.docx");
  EXPECT_EQ(sections, Sections{"main"});
}

TEST_F(Documents, BrokenOrRefusedWordDocumentsFail) {
  const std::string open = "<w:document xmlns:w=\"" + std::string(test::kWordNs) + "\"><w:body>";
  const std::string close = "</w:body></w:document>";
  const std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE w:document [<!ENTITY e \"boom\">]>" + open + test::paragraph({"&e;"}) + close;
  const std::string bare_doctype = "<!DOCTYPE w:document>" + open + test::paragraph({"x"}) + close;
  // Well-formed, but the raw bytes hold the declaration text.
  const std::string entity_in_cdata = open + test::paragraph({"<![CDATA[<!ENTITY]]>"}) + close;
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
      // name, member name, member content, refused
      {"missing.docx", "word/other.xml", test::document_xml(test::paragraph({"x"})), false},
      {"wrongcase.docx", "Word/Document.xml", test::document_xml(test::paragraph({"x"})), false},
      {"doctype.docx", "word/document.xml", doctype, true},
      {"bare.docx", "word/document.xml", bare_doctype, true},
      {"cdata.docx", "word/document.xml", entity_in_cdata, true},
      {"malformed.docx", "word/document.xml", open + "<w:p>", false},
  };
  for (const auto& [name, member, content, refused] : cases) {
    SCOPED_TRACE(name);
    test::write_zip(dir_ / name, {{member, content}});
    const auto [sections, log] = extract(dir_ / name);
    EXPECT_TRUE(sections.empty());
    expect_failure_warning(log, dir_ / name);
    try {
      extract_docx(dir_ / name);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()) == "refusing to parse .docx with a DOCTYPE/entity declaration", refused)
          << e.what();
    }
  }
}

TEST_F(Documents, WordDeclarationInUtf16IsRefusedToo) {
  // The byte scan cannot see "<!DOCTYPE" in UTF-16; the parser must refuse it.
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE d [<!ENTITY e \"boom\">]><d>&e;</d>";
  std::string utf16 = "\xff\xfe";
  for (char c : xml) {
    utf16 += c;
    utf16 += '\0';
  }
  test::write_zip(dir_ / "utf16.docx", {{"word/document.xml", utf16}});
  try {
    extract_docx(dir_ / "utf16.docx");
    ADD_FAILURE() << "accepted a document type declaration";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refusing to parse .docx with a DOCTYPE/entity declaration");
  }
}

TEST_F(Documents, WordMainPartThatInflatesTooFarIsRefused) {
  // 65 MiB of blanks compress to a few tens of KiB.
  std::string bomb = test::document_xml(test::paragraph({"start"}));
  bomb.insert(bomb.size() - std::string("</w:body></w:document>").size(), std::string(size_t{65} << 20, ' '));
  test::write_zip(dir_ / "bomb.docx", {{"word/document.xml", bomb}});
  ASSERT_LT(fs::file_size(dir_ / "bomb.docx"), size_t{1} << 20);
  const auto [sections, log] = extract(dir_ / "bomb.docx");
  EXPECT_TRUE(sections.empty());
  expect_failure_warning(log, dir_ / "bomb.docx");

  // Just under the cap is still read.
  std::string big = test::document_xml(test::paragraph({"fits"}));
  big.insert(big.size() - std::string("</w:body></w:document>").size(), std::string(size_t{63} << 20, ' '));
  test::write_zip(dir_ / "big.docx", {{"word/document.xml", big}});
  EXPECT_EQ(extract_docx(dir_ / "big.docx"), "fits");
}

TEST_F(Documents, WordBombCostsItsHelperNotTheService) {
  // 60 MB of nested paragraphs: under the size cap, some 60 KB on disk, and well
  // over a gigabyte of parser state; in this process it would give "".
  std::string xml = "<document xmlns=\"" + std::string(test::kWordNs) + "\"><body>";
  constexpr size_t kDepth = 9'000'000;
  xml.reserve(xml.size() + kDepth * 7 + 32);
  for (size_t i = 0; i < kDepth; ++i) xml += "<p>";
  for (size_t i = 0; i < kDepth; ++i) xml += "</p>";
  xml += "</body></document>";
  test::write_zip(dir_ / "nested.docx", {{"word/document.xml", xml}});
  ASSERT_LT(fs::file_size(dir_ / "nested.docx"), size_t{1} << 20);
  const auto [sections, log] = extract(dir_ / "nested.docx");
  EXPECT_TRUE(sections.empty());
  expect_failure_warning(log, dir_ / "nested.docx");
}

TEST_F(Documents, PdfGivesOneSectionPerPage) {
  test::write_pdf(dir_ / "guide.PDF", {"Water first\nthen shelter", "", "Fire last"});
  const auto [sections, log] = extract(dir_ / "guide.PDF");
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_NE(sections[0].find("Water first"), std::string::npos) << sections[0];
  EXPECT_NE(sections[0].find("then shelter"), std::string::npos) << sections[0];
  EXPECT_EQ(sections[1], "");
  EXPECT_NE(sections[2].find("Fire last"), std::string::npos) << sections[2];
  EXPECT_EQ(log, "");
}

TEST_F(Documents, WithoutTheHelperPdfAndWordFailAndTextIsStillRead) {
  test::write_pdf(dir_ / "guide.pdf", {"Water first"});
  const auto word = docx("notes.docx", test::paragraph({"Fire"}));
  const auto text = write_file("notes.md", "# Shelter");
  const ExtractLimits without_helper{.helper = dir_ / "no-such-helper"};
  for (const auto& path : {dir_ / "guide.pdf", word}) {
    const auto [sections, log] = extract(path, without_helper);
    EXPECT_TRUE(sections.empty()) << path;
    expect_failure_warning(log, path);
  }
  const auto [sections, log] = extract(text, without_helper);
  EXPECT_EQ(sections, Sections{"# Shelter"});
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace hm::kb
