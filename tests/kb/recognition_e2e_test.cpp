// Text recognition in the running service, switched by BRACKEN_OCR_LANGUAGES: off,
// a folder of scans ingests as it always has; on, its scans are stored with their
// recognised text on their pages. The model hub is a local file server holding the
// generated embedding model.
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/embedding_hub.hpp"
#include "support/files.hpp"
#include "support/pdf_fixture.hpp"
#include "support/scan_fixture.hpp"
#include "support/sql_probe.hpp"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

// Runs the real service over a small folder and checks both the events it streams back and the
// rows left in its database. The fixture builds a Markdown note, a two-page PDF made only of page
// images, and a lone PNG; add() then starts a backend with the given environment and collects the
// events of one request. A test must call add() before it uses service_, which is null until then.
class RecognitionInService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Page 1 says nothing of tourniquets, page 2 does.
    write_pdf(scratch_.path() / "text.pdf",
              {"Boil drinking water for one full minute.", "A tourniquet goes above the wound."});
    // The images come in page order, so pages[1] is the tourniquet page. The PDF with real text
    // stays in scratch_, outside the ingested folder, so its text layer can't stand in for
    // recognition.
    const auto pages = scan_pages(scratch_.path() / "text.pdf", scratch_.path(), "page");
    images_to_pdf(pages, docs_.path() / "scan.pdf");
    fs::copy_file(pages[1], docs_.path() / "page.png");
    write_file(docs_.path() / "note.md", "Shelter from the storm");
  }

  // Every event of one add request of the folder, as written.
  std::vector<std::string> add(std::map<std::string, std::optional<std::string>> env) {
    service_ = std::make_unique<BackendProcess>(data_.path(), hub_.service_env(std::move(env)));
    std::vector<std::string> events;
    for (const auto& event : add_reference_folder(service_->port(), docs_.path())) {
      events.push_back(boost::json::serialize(event));
    }
    return events;
  }

  std::string rows(const std::string& sql) { return query(data_.path() / "app.db", sql); }

  // Members are destroyed in reverse order: the backend goes first, while its data folder and the
  // hub still exist.
  EmbeddingHub hub_;
  TempDir data_, docs_, scratch_;
  std::unique_ptr<BackendProcess> service_;
};

TEST_F(RecognitionInService, OffTheFolderIngestsAsWithoutRecognition) {
  // Unset, empty, and a lone separator between blanks all name no language, so each must behave
  // the same.
  for (const auto& value : std::vector<std::optional<std::string>>{std::nullopt, "", " + "}) {
    const auto events = add({{"BRACKEN_OCR_LANGUAGES", value}});
    // The total is 2, not 3: with recognition off, page.png isn't counted as a document at all.
    // Later rounds add the same folder to the same database and must give the same events again.
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"j({"type":"progress","index":0,"total":0,"stage":"preparing embedding model"})j",
                          R"j({"type":"progress","file":"note.md","index":1,"total":2,"stage":"reading"})j",
                          R"j({"type":"progress","file":"note.md","index":1,"total":2,"stage":"embedding","chunks_done":1,"chunks_total":1})j",
                          R"j({"type":"progress","file":"note.md","index":1,"total":2,"stage":"stored","chunks":1})j",
                          R"j({"type":"progress","file":"scan.pdf","index":2,"total":2,"stage":"reading"})j",
                          R"j({"type":"progress","file":"scan.pdf","index":2,"total":2,"stage":"skipped (no extractable text)"})j",
                          R"j({"type":"done"})j"}));
    // One row even after the third round: adding the note again must not leave a duplicate chunk.
    EXPECT_EQ(rows("SELECT source || ':' || page FROM pdf_chunks ORDER BY chunk_id"),
              (docs_.path() / "note.md").string() + ":1");
    EXPECT_EQ(service_->stderr_text().find("WARNING"), std::string::npos) << service_->stderr_text();
    // add() constructs the new backend before its assignment destroys the old one, so without this
    // reset two would share data_.
    service_.reset();
  }
}

TEST_F(RecognitionInService, OnScansAreStoredOnTheirPages) {
  const auto events = add({{"BRACKEN_OCR_LANGUAGES", "eng+xyz"}});
  std::vector<std::string> ends;
  for (const auto& e : events) {
    // Keeps just the closing stage of each document.
    if (e.find("\"stored\"") != std::string::npos || e.find("skipped") != std::string::npos) ends.push_back(e);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{
                      R"j({"type":"progress","file":"note.md","index":1,"total":3,"stage":"stored","chunks":1})j",
                      R"j({"type":"progress","file":"page.png","index":2,"total":3,"stage":"stored","chunks":1})j",
                      R"j({"type":"progress","file":"scan.pdf","index":3,"total":3,"stage":"stored","chunks":2})j"}));
  EXPECT_EQ(events.back(), R"j({"type":"done"})j");
  const std::string scan = (docs_.path() / "scan.pdf").string();
  // The query returns one page per matching chunk, so a bare "2" also shows that page 1 didn't
  // match.
  EXPECT_EQ(rows("SELECT page FROM pdf_chunks WHERE source = '" + scan + "' AND text LIKE '%tourniquet%'"), "2");
  EXPECT_EQ(rows("SELECT page FROM pdf_chunks WHERE source = '" + scan + "' AND text LIKE '%Boil%'"), "1");
  EXPECT_EQ(rows("SELECT pages FROM kb_documents WHERE source = '" + scan + "'"), "2");
  // The missing language is named once, at start-up.
  const std::string log = service_->stderr_text();
  const std::string warning = "hollowmere_ai.main: WARNING: Text recognition language xyz is not installed; it is left out\n";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  // Searching from one character past the first match finds any repeat.
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace hm::test
