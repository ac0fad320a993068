// The knowledge base through the running service: a reference folder of text,
// Markdown and Word documents goes into the vector index in the platform's order of
// names, the ZIM folder is listed by the platform's rule for names, and the search
// route finds passages of both. Run against the Linux build by `make test` and
// against the Windows one under Wine by `make windows-test`, whose file systems
// order and match names differently.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/docx_fixture.hpp"
#include "support/embedding_hub.hpp"
#include "support/files.hpp"
#include "support/zim_fixture.hpp"

namespace hm::test {
namespace {
namespace fs = std::filesystem;

class KnowledgeBaseInService : public ::testing::Test {
 protected:
  void start() { service_ = std::make_unique<BackendProcess>(data_.path(), hub_.service_env()); }

  // The stage of every document of one add request, "<file>: <stage>".
  std::vector<std::string> add(const fs::path& folder) {
    return document_stages(add_reference_folder(service_->port(), folder));
  }

  // "<origin> <title> <locator>" of every passage the search route gives for `q`.
  std::vector<std::string> search(const std::string& q) {
    const auto answer = http_request(service_->port(), "GET", "/api/kb/search?q=" + percent_encode(q));
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto passages = answer.json();
    std::vector<std::string> found;
    for (const auto& s : passages.as_array()) {
      found.push_back(std::string(s.at("origin").as_string()) + " " + std::string(s.at("title").as_string()) + " " +
                      std::string(s.at("locator").as_string()));
    }
    return found;
  }

  EmbeddingHub hub_;
  TempDir data_, docs_;
  std::unique_ptr<BackendProcess> service_;
};

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(KnowledgeBaseInService, FolderIsReadInThePlatformsOrderOfNamesAndSearched) {
  write_file(docs_.path() / "b.txt", "Boil the water for one full minute before drinking it.");
  write_file(docs_.path() / "A.md", "# Shelter\n\nBuild a lean-to from fallen branches and leaves.");
  write_docx(docs_.path() / "c.docx", paragraph({"Keep the tinder dry ", "in a waxed pouch."}));
  write_file(docs_.path() / "Zeta.md", "Signal mirrors flash sunlight towards rescuers.");
  start();
  // Names compare by character code, except on Windows, where letter case is not
  // looked at.
  const std::vector<std::string> order =
      backend_runs_on_windows()
          ? std::vector<std::string>{"A.md", "b.txt", "c.docx", "Zeta.md"}
          : std::vector<std::string>{"A.md", "Zeta.md", "b.txt", "c.docx"};
  std::vector<std::string> expected{"progress"};
  for (const auto& name : order) expected.push_back(name + ": stored");
  expected.push_back("done");
  EXPECT_EQ(add(docs_.path()), expected) << service_->stderr_text();

  const auto sources = http_request(service_->port(), "GET", "/api/kb/sources");
  ASSERT_EQ(sources.status, 200);
  const auto kb = sources.json();
  const auto& reference = kb.at("references").at(0);
  EXPECT_EQ(reference.at("file_count"), 4) << sources.body;
  EXPECT_GE(reference.at("chunk_count").as_int64(), 4) << sources.body;
  EXPECT_TRUE(kb.at("embedding_ready").as_bool()) << sources.body;

  const auto found = search("tinder in a waxed pouch");
  EXPECT_TRUE(has(found, "reference c.docx page 1")) << ::testing::PrintToString(found);
}

TEST_F(KnowledgeBaseInService, ZimFolderIsListedByThePlatformsRuleForNamesAndSearched) {
  const fs::path zims = data_.path() / "kb" / "zims";
  fs::create_directories(zims);
  write_zim(zims / "b.zim",
            ZimSpec{.articles = {{"water_purification", "Water purification",
                                  html_page("Water purification",
                                            "<p>Purification tablets make stream water safe to drink.</p>")}},
                    .title = "Water"});
  write_zim(zims / "A.zim",
            ZimSpec{.articles = {{"fire_making", "Fire making",
                                  html_page("Fire making", "<p>A bow drill turns friction into an ember.</p>")}},
                    .title = "Fire"});
  write_zim(zims / "c.ZIM",
            ZimSpec{.articles = {{"knots", "Knots", html_page("Knots", "<p>The bowline makes a fixed loop.</p>")}},
                    .title = "Knots"});
  start();
  const auto sources = http_request(service_->port(), "GET", "/api/kb/sources");
  ASSERT_EQ(sources.status, 200);
  std::vector<std::string> listed;
  const auto kb = sources.json();
  for (const auto& z : kb.at("zims").as_array()) listed.push_back(std::string(z.at("filename").as_string()));
  // ".zim" matches in any letter case on Windows only, and there names are ordered
  // without regard to it.
  const std::vector<std::string> expected = backend_runs_on_windows()
                                                ? std::vector<std::string>{"A.zim", "b.zim", "c.ZIM"}
                                                : std::vector<std::string>{"A.zim", "b.zim"};
  EXPECT_EQ(listed, expected) << sources.body;

  const auto found = search("purification tablets");
  EXPECT_TRUE(has(found, "wikipedia Water purification water_purification")) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace hm::test
