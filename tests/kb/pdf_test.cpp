#include "kb/pdf.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/extract_helper.hpp"
#include "support/pdf_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pages = std::vector<std::string>;

class Pdf : public ::testing::Test {
 protected:

  // extract_pages of `name` in the test folder, and the process log it wrote.
  std::pair<Pages, std::string> extract(const std::string& name, const ExtractLimits& limits = {}) {
    ::testing::internal::CaptureStderr();
    Pages pages;
    try {
      pages = extract_pages(dir_ / name, limits);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return {pages, ::testing::internal::GetCapturedStderr()};
  }

  // The log holds exactly `count` lines, each the page warning for `name`.
  static void expect_page_warnings(const std::string& log, const std::string& name, size_t count) {
    const std::string line = ": hollowmere_ai.kb.pdf: WARNING: Failed to extract a page from " + name + "\n";
    size_t found = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    EXPECT_EQ(found, count) << log;
    EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), count) << log;
  }

  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Pdf, PagesInOrderWithEmptyTextForPagesWithoutText) {
  test::write_pdf(dir_ / "manual.pdf", {"", "Caf\xc3\xa9 water notes\nsecond line", "", "Last page"});
  const auto [pages, log] = extract("manual.pdf");
  EXPECT_EQ(log, "");
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0], "");
  EXPECT_TRUE(contains(pages[1], "Caf\xc3\xa9 water notes")) << pages[1];
  EXPECT_TRUE(contains(pages[1], "second line")) << pages[1];
  EXPECT_LT(pages[1].find("notes"), pages[1].find("second"));
  EXPECT_EQ(pages[2], "");
  EXPECT_TRUE(contains(pages[3], "Last page")) << pages[3];
  EXPECT_FALSE(contains(pages[1], "Last")) << pages[1];
}

// The pages are those the page tree holds: a count that claims more ends at the
// first page that cannot be built, with one warning, whatever the count says.
TEST_F(Pdf, PagesEndWhereThePageTreeEnds) {
  test::write_pdf(dir_ / "damaged.pdf", {"Page one", "Page two", "Page three"});
  test::break_page_reference(dir_ / "damaged.pdf", 2);
  test::write_pdf(dir_ / "middle.pdf", {"Page one", "Page two", "Page three"});
  test::break_page_reference(dir_ / "middle.pdf", 1);  // no page after it can be built either
  test::write_raw_pdf(dir_ / "loop.pdf", {test::text_page("Page one"), test::text_page("Page two")},
                      {.looping = true});
  // Some 500 KB claiming 20,001 pages, as hostile files claim ten million.
  test::write_raw_pdf(dir_ / "claims.pdf", {test::text_page("Page one")}, {.missing_pages = 20'000});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"damaged.pdf", {"Page one", "Page two"}},
      {"middle.pdf", {"Page one"}},
      {"loop.pdf", {"Page one", "Page two"}},
      {"claims.pdf", {"Page one"}},
  };
  for (const auto& [name, texts] : cases) {
    SCOPED_TRACE(name);
    const auto [pages, log] = extract(name);
    ASSERT_EQ(pages.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(contains(pages[i], texts[i])) << pages[i];
    // One warning naming the file only, not its folder; no trace, no library noise.
    expect_page_warnings(log, name, 1);
  }
}

// However many pages fail, a document logs a few of them and then one line for the
// rest, and still gives every page.
TEST_F(Pdf, PageWarningsAreCappedWithOneLineForTheRest) {
  const std::vector<test::RawPage> pages(PdfPages::kMaxPageWarnings + 5,
                                         test::text_page("Forty characters of text on this page.."));
  test::write_raw_pdf(dir_ / "long.pdf", pages);
  const auto [texts, log] = extract("long.pdf", {.page_text = 39});
  EXPECT_EQ(texts, Pages(pages.size(), ""));
  const std::string warning = ": hollowmere_ai.kb.pdf: WARNING: Failed to extract a page from long.pdf\n";
  const std::string summary = ": hollowmere_ai.kb.pdf: WARNING: Failed to extract 5 more pages from long.pdf\n";
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(log.substr(log.find(": ", at), end + 1 - log.find(": ", at)));
  }
  std::vector<std::string> expected(PdfPages::kMaxPageWarnings, warning);
  expected.push_back(summary);
  EXPECT_EQ(lines, expected) << log;
}

TEST_F(Pdf, DocumentThatCannotBeOpenedFails) {
  std::ofstream(dir_ / "fake.pdf") << "%PDF-1.4 but nothing else";
  std::ofstream(dir_ / "empty.pdf") << "";
  fs::create_directory(dir_ / "folder.pdf");
  for (const char* name : {"fake.pdf", "empty.pdf", "missing.pdf", "folder.pdf"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(extract_pages(dir_ / name)) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << name;
  }
}

// A hostile page costs only itself: it becomes "" with one warning, and the pages
// after it are read by a fresh helper.
TEST_F(Pdf, HostilePageGivesEmptyTextAndLaterPagesAreRead) {
  struct Case {
    std::string name;
    test::RawPage page;
    ExtractLimits limits;
  };
  // Small limits keep the test quick; the service's own are larger in the same way.
  const std::vector<Case> cases = {
      // poppler keeps every one of the words drawn at one spot: gigabytes.
      {"inflating.pdf", test::inflating_page(uint64_t{300} << 20), {.address_space = uint64_t{256} << 20}},
      // 2^48 drawings through nested forms, in constant memory.
      {"endless.pdf", test::endless_page(), {.cpu_per_answer = 1s}},
      // More text than one page may hand back.
      {"long.pdf", test::text_page("Forty characters of text on this page.."), {.page_text = 39}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_raw_pdf(dir_ / c.name, {test::text_page("Page one"), c.page, test::text_page("Page three")});
    if (c.name == "inflating.pdf") {
      ASSERT_LT(fs::file_size(dir_ / c.name), size_t{3} << 20);
    }
    const auto [pages, log] = extract(c.name, c.limits);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(contains(pages[0], "Page one")) << pages[0];
    EXPECT_EQ(pages[1], "");
    EXPECT_TRUE(contains(pages[2], "Page three")) << pages[2];
    expect_page_warnings(log, c.name, 1);
  }
}

TEST_F(Pdf, DocumentWithMoreTextThanADocumentMayHaveFails) {
  std::string page;
  for (int line = 0; line < 10; ++line) page += std::string(60, 'a') + "\n";
  test::write_pdf(dir_ / "big.pdf", {page, page});  // about 1220 bytes of text
  EXPECT_EQ(extract("big.pdf", {.document_text = 2000}).first.size(), 2u);
  EXPECT_ANY_THROW(extract("big.pdf", {.document_text = 1000}));
}

// A document has a wall-clock and a CPU time budget over all its helpers: pages
// that each stay within their own limit cannot add up to more, and a document
// beyond either fails whole.
TEST_F(Pdf, DocumentBeyondItsTimeFails) {
  // Each endless page costs its helper the limit per answer, then the next begins.
  test::write_raw_pdf(dir_ / "slow.pdf", {test::text_page("Page one"), test::endless_page(), test::endless_page(),
                                          test::endless_page(), test::text_page("Page five")});
  struct Case {
    ExtractLimits limits;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{.cpu_per_answer = 600s, .document_cpu = 2s}, "took more CPU time to read than a document may take"},
      {{.cpu_per_answer = 600s, .document_wall = 2s}, "took longer to read than a document may take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    try {
      extract("slow.pdf", c.limits);
      ADD_FAILURE() << "read whole";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), (dir_ / "slow.pdf").string() + " " + c.failure);
    }
    EXPECT_TRUE(test::extract_helper_children().empty());
  }
  // Within its budget, the same document is read page by page.
  const auto [pages, log] = extract("slow.pdf", {.cpu_per_answer = 500ms, .document_cpu = 60s});
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_TRUE(contains(pages[4], "Page five")) << pages[4];
  expect_page_warnings(log, "slow.pdf", 3);
}

}  // namespace
}  // namespace hm::kb
