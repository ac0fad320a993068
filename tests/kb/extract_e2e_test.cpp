// Extraction inside the running service: hostile documents cost their helper, not
// the service, and without its helper the service still reads text and serves.
// The model hub is a local file server holding the generated embedding model.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/book_fixture.hpp"
#include "support/docx_fixture.hpp"
#include "support/embedding_hub.hpp"
#include "support/files.hpp"
#include "support/pdf_fixture.hpp"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

class ExtractionInService : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    service_ = std::make_unique<BackendProcess>(data_.path(), hub_.service_env(std::move(env)));
  }

  // The stage of every document of one add request, "<file>: <stage>".
  std::vector<std::string> add(const fs::path& folder) {
    return document_stages(add_reference_folder(service_->port(), folder));
  }

  EmbeddingHub hub_;
  TempDir data_, docs_, scratch_;
  std::unique_ptr<BackendProcess> service_;
};

TEST_F(ExtractionInService, HostilePageCostsItsHelperAndTheRunGoesOn) {
  // 300 MB of text drawn at one spot: poppler would take gigabytes for that page.
  write_raw_pdf(docs_.path() / "a.pdf", {text_page("Boil water"), inflating_page(uint64_t{300} << 20),
                                         text_page("Filter it first")});
  write_docx(docs_.path() / "b.docx", paragraph({"Keep the rope dry"}));
  write_file(docs_.path() / "c.md", "Shelter from the storm");
  start();
  if (backend_runs_on_windows()) {
    // The Windows build has no PDF reader yet: the document is skipped as a whole.
    EXPECT_EQ(add(docs_.path()), (std::vector<std::string>{"progress", "a.pdf: skipped (no extractable text)",
                                                           "b.docx: stored", "c.md: stored", "done"}));
    EXPECT_NE(service_->stderr_text().find("hollowmere_ai.kb.extract: WARNING: Failed to extract text from " +
                                           service_path_text(docs_.path() / "a.pdf") + "\n"),
              std::string::npos)
        << service_->stderr_text();
  } else {
    EXPECT_EQ(add(docs_.path()), (std::vector<std::string>{"progress", "a.pdf: stored", "b.docx: stored",
                                                           "c.md: stored", "done"}));
    EXPECT_NE(service_->stderr_text().find("hollowmere_ai.kb.pdf: WARNING: Failed to extract a page from a.pdf\n"),
              std::string::npos)
        << service_->stderr_text();
  }
  // The service is still the one that started, and serves.
  const auto answer = http_request(service_->port(), "GET", "/api/kb/sources");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json().at("references").at(0).at("file_count"), backend_runs_on_windows() ? 2 : 3) << answer.body;
}

// The peak resident size of process `pid` so far, in KiB (VmHWM).
long peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ExtractionInService, HostileBooksCostTheirHelperAndTheRunGoesOn) {
  // A chapter of 1 GiB of blanks in some 1 MiB, and a chapter that claims a few
  // bytes and inflates to 100 MiB, each beside a chapter of text.
  auto blanks = test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>Boil water</p>")}, {"b.xhtml", ""}});
  blanks.back() = test::deflated_blanks("OEBPS/b.xhtml", uint64_t{1} << 30);
  test::write_raw_zip(docs_.path() / "a.epub", blanks);
  auto lying = test::epub_members({{"a.xhtml", test::xhtml_chapter("<p>Boil water</p>")}, {"b.xhtml", ""}});
  lying.back() = test::deflated_blanks("OEBPS/b.xhtml", uint64_t{100} << 20);
  lying.back().size = 10;
  test::write_raw_zip(docs_.path() / "b.epub", lying);
  test::pandoc("# Fire\n\nKeep the tinder dry.\n", docs_.path() / "c.epub");
  start();
  // The embedding model is loaded by the first run; the second is the one measured.
  write_file(scratch_.path() / "warm.md", "Shelter from the storm");
  ASSERT_EQ(add(scratch_.path()), (std::vector<std::string>{"progress", "warm.md: stored", "done"}));
  const long peak_before = peak_resident_kib(service_->pid());
  EXPECT_EQ(add(docs_.path()), (std::vector<std::string>{"progress", "a.epub: skipped (no extractable text)",
                                                         "b.epub: skipped (no extractable text)", "c.epub: stored",
                                                         "done"}));
  EXPECT_LT(peak_resident_kib(service_->pid()) - peak_before, 32 * 1024);
  for (const char* name : {"a.epub", "b.epub"}) {
    EXPECT_NE(service_->stderr_text().find("hollowmere_ai.kb.extract: WARNING: Failed to extract text from " +
                                           service_path_text(docs_.path() / name) + "\n"),
              std::string::npos)
        << name;
  }
}

TEST_F(ExtractionInService, WithoutItsHelperTheServiceSkipsPdfAndWordAndServes) {
  write_pdf(docs_.path() / "a.pdf", {"Boil water"});
  write_docx(docs_.path() / "b.docx", paragraph({"Keep the rope dry"}));
  write_file(docs_.path() / "c.md", "Shelter from the storm");
  start({{"BRACKEN_EXTRACT_HELPER", (scratch_.path() / "no-such-helper").string()}});
  EXPECT_EQ(http_request(service_->port(), "GET", "/api/health").status, 200);
  EXPECT_EQ(add(docs_.path()),
            (std::vector<std::string>{"progress", "a.pdf: skipped (no extractable text)",
                                      "b.docx: skipped (no extractable text)", "c.md: stored", "done"}));
  for (const char* name : {"a.pdf", "b.docx"}) {
    EXPECT_NE(service_->stderr_text().find("hollowmere_ai.kb.extract: WARNING: Failed to extract text from " +
                                           service_path_text(docs_.path() / name) + "\n"),
              std::string::npos)
        << name;
  }
}

}  // namespace
}  // namespace hm::test
