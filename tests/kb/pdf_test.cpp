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
  void SetUp() override { test::use_built_extract_helper(); }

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

TEST_F(Pdf, PageThatCannotBeBuiltGivesEmptyTextAndAWarning) {
  test::write_pdf(dir_ / "damaged.pdf", {"Page one", "Page two", "Page three"});
  test::break_page_reference(dir_ / "damaged.pdf", 2);
  const auto [pages, log] = extract("damaged.pdf");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(contains(pages[0], "Page one"));
  EXPECT_TRUE(contains(pages[1], "Page two"));
  EXPECT_EQ(pages[2], "");
  // One warning naming the file only, not its folder; no trace, no library noise.
  EXPECT_TRUE(log.ends_with(": hollowmere_ai.kb.pdf: WARNING: Failed to extract a page from damaged.pdf\n")) << log;
  expect_page_warnings(log, "damaged.pdf", 1);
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

TEST_F(Pdf, PageTreeThatLoopsEnds) {
  test::write_raw_pdf(dir_ / "loop.pdf", {test::text_page("Page one"), test::text_page("Page two")}, true);
  const auto [pages, log] = extract("loop.pdf");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(contains(pages[0], "Page one"));
  EXPECT_TRUE(contains(pages[1], "Page two"));
  EXPECT_EQ(pages[2], "");
  expect_page_warnings(log, "loop.pdf", 1);
}

TEST_F(Pdf, DocumentWithMoreTextThanADocumentMayHaveFails) {
  std::string page;
  for (int line = 0; line < 10; ++line) page += std::string(60, 'a') + "\n";
  test::write_pdf(dir_ / "big.pdf", {page, page});  // about 1220 bytes of text
  EXPECT_EQ(extract("big.pdf", {.document_text = 2000}).first.size(), 2u);
  EXPECT_ANY_THROW(extract("big.pdf", {.document_text = 1000}));
}

}  // namespace
}  // namespace hm::kb
