#include "kb/pdf.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/pdf_fixture.hpp"

namespace hm::kb {
namespace {
namespace fs = std::filesystem;

class Pdf : public ::testing::Test {
 protected:
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Pdf, PagesInOrderWithEmptyTextForPagesWithoutText) {
  test::write_pdf(dir_ / "manual.pdf", {"", "Caf\xc3\xa9 water notes\nsecond line", "", "Last page"});
  ::testing::internal::CaptureStderr();
  const auto pages = extract_pages(dir_ / "manual.pdf");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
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
  ::testing::internal::CaptureStderr();
  const auto pages = extract_pages(dir_ / "damaged.pdf");
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(contains(pages[0], "Page one"));
  EXPECT_TRUE(contains(pages[1], "Page two"));
  EXPECT_EQ(pages[2], "");
  // One warning naming the file only, not its folder; no trace, no library noise.
  EXPECT_TRUE(log.ends_with(": hollowmere_ai.kb.pdf: WARNING: Failed to extract a page from damaged.pdf\n")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(Pdf, DocumentThatCannotBeOpenedFails) {
  std::ofstream(dir_ / "fake.pdf") << "%PDF-1.4 but nothing else";
  std::ofstream(dir_ / "empty.pdf") << "";
  for (const char* name : {"fake.pdf", "empty.pdf", "missing.pdf"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_ANY_THROW(extract_pages(dir_ / name)) << name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << name;
  }
}

}  // namespace
}  // namespace hm::kb
