// Ingestion in-process: folder paths and listing, then runs against a real
// database and the generated embedding model resident in the real engine.
#include "rag/ingest.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "db/sqlite.hpp"
#include "download/manager.hpp"
#include "index/sqlite_vec_index.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"
#include "rag/chunker.hpp"
#include "rag/embeddings.hpp"
#include "support/backend_process.hpp"
#include "support/extract_helper.hpp"
#include "support/files.hpp"
#include "support/pdf_fixture.hpp"
#include "support/test_config.hpp"
#include "support/scan_fixture.hpp"
#include "support/sql_probe.hpp"
#include "testkit/gguf_fixture.hpp"
#include "text/utf8.hpp"

namespace hm::rag {
namespace {
namespace fs = std::filesystem;

// An event as the record writer makes it, in boost's serialization.
std::string written(const schema::IngestEvent& event) { return boost::json::serialize(schema::record_to_json(event)); }

// ---- folder paths and listing ------------------------------------------------

TEST(FolderPath, NormalisesLexically) {
  struct Case {
    const char* text;
    const char* path;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{"/docs/manuals", "/docs/manuals", "manuals"},
                                         {"/docs//manuals/", "/docs/manuals", "manuals"},
                                         {"/docs/./manuals/.", "/docs/manuals", "manuals"},
                                         {"/docs/../manuals", "/docs/../manuals", "manuals"},
                                         {"docs/x/..", "docs/x/..", ".."},
                                         {"./docs", "docs", "docs"},
                                         {"../docs//", "../docs", "docs"},
                                         {".", ".", ""},
                                         {"./", ".", ""},
                                         {"/", "/", ""},
                                         {"///", "/", ""},
                                         {"", "", ""}}) {
    auto p = folder_path(c.text);
    EXPECT_EQ(p.native(), c.path) << c.text;
    EXPECT_EQ(folder_name(p), c.name) << c.text;
  }
}

void put(const fs::path& file, std::string_view text = "text") {
  fs::create_directories(file.parent_path());
  test::write_file(file, text);
}

TEST(ListDocuments, RecursiveHiddenLinkedFilesOrderedByComponents) {
  test::TempDir dir;
  const auto& root = dir.path();
  put(root / "a-c.pdf");
  put(root / "a" / "b.pdf");
  put(root / "a" / "b" / "c.md");
  put(root / ".hidden" / "notes.TXT");
  put(root / ".secret.markdown");
  put(root / "Z.docx");
  put(root / ".md");            // no suffix
  put(root / "x.pdf.bak");      // not supported
  put(root / "elsewhere.md");
  fs::create_directory(root / "empty");
  fs::create_directory(root / "folder.md");  // a folder named like a document
  fs::create_symlink(root / "elsewhere.md", root / "link.md");
  fs::create_symlink(root / "a", root / "link-to-a");       // never followed
  fs::create_symlink(root, root / "a" / "loop");           // a loop, never followed
  fs::create_symlink(root / "gone.md", root / "dangling.md");
  fs::create_symlink(root / "self1.md", root / "self2.md");  // a link loop
  fs::create_symlink(root / "self2.md", root / "self1.md");

  std::vector<std::string> got;
  for (const auto& p : list_documents(root)) got.push_back(p.string());
  EXPECT_EQ(got, (std::vector<std::string>{".hidden/notes.TXT", ".secret.markdown", "Z.docx", "a/b/c.md", "a/b.pdf",
                                           "a-c.pdf", "elsewhere.md", "link.md"}));

  EXPECT_TRUE(list_documents(root / "missing").empty());
  if (::geteuid() != 0) {  // permissions do not bind root
    fs::permissions(root / "a" / "b", fs::perms::none);
    got.clear();
    for (const auto& p : list_documents(root)) got.push_back(p.string());
    fs::permissions(root / "a" / "b", fs::perms::owner_all);
    EXPECT_EQ(std::count(got.begin(), got.end(), "a/b/c.md"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "a/b.pdf"), 1);
  }
}

// ---- runs ----------------------------------------------------------------------

// `n` words of the embedding model's vocabulary, a different text for each seed.
std::string words(int n, unsigned seed) {
  static const std::vector<std::string> pool = {"water", "fire", "boil", "filter", "shelter", "knot", "rope",
                                                "repair", "bandage", "wound", "burn", "clean", "safe", "drink",
                                                "food", "store", "radio", "battery", "solar", "power", "tool",
                                                "storm", "cold", "warm", "heat", "cut", "wood", "stone"};
  std::mt19937 gen(seed);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += (i % 17 == 0) ? "\n" : " ";
    out += pool[gen() % pool.size()];
  }
  return out;
}

std::vector<float> unit(int axis) {
  std::vector<float> v(index::kEmbeddingDim, 0.f);
  v[axis] = 1.f;
  return v;
}

// The process's own objects, over the test's data directory.
EmbeddingServices services() { return {config::get_paths(), llm::engine(), download::download_manager()}; }

class IngestRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::use_temp_data_dir("ingest");
    auto model = llm::model_path(llm::get_embedding_model(), config::get_paths());
    fs::create_directories(model.parent_path());
    test::write_embedding_model(model, {});
  }

  // Every event of a run, written compactly.
  std::vector<std::string> run(const std::vector<fs::path>& folders, const EmbeddingServices& with = services(),
                               const IngestOptions& options = {}) {
    IngestRun r(folders, knowledge, with, options);
    std::vector<std::string> out;
    while (auto e = r.next()) out.push_back(written(*e));
    return out;
  }
  std::string sql(const std::string& statement) {
    const std::string out = test::query(file, statement, true);
    if (out.starts_with("SQL error: ")) ADD_FAILURE() << out;
    return out;
  }

  test::TempDir tmp;
  fs::path folder = tmp.path() / "refs";
  fs::path file = tmp.path() / "app.db";
  db::Sqlite sqlite{file};
  index::SqliteVecIndex knowledge{sqlite, HM_DEFAULT_SQLITE_VEC};
};

std::string progress(const std::string& file, int index, int total, const std::string& stage,
                     const std::string& rest = "") {
  return R"({"type":"progress","file":")" + file + R"(","index":)" + std::to_string(index) + R"(,"total":)" +
         std::to_string(total) + R"(,"stage":")" + stage + "\"" + rest + "}";
}
std::string embedding(const std::string& file, int index, int total, int done, int all) {
  return progress(file, index, total, "embedding",
                  R"(,"chunks_done":)" + std::to_string(done) + R"(,"chunks_total":)" + std::to_string(all));
}
std::string stored(const std::string& file, int index, int total, int chunks) {
  return progress(file, index, total, "stored", R"(,"chunks":)" + std::to_string(chunks));
}
const std::string kPreparing = R"({"type":"progress","index":0,"total":0,"stage":"preparing embedding model"})";
const std::string kDone = R"({"type":"done"})";

TEST_F(IngestRunTest, AFailingDocumentFailsAloneAndTheRunGoesOn) {
  put(folder / "a.txt", words(1000, 1));  // 3 chunks
  put(folder / "b.txt", words(500, 2));
  put(folder / "c.md", "");
  put(folder / "d.md", words(100, 3));
  fs::create_directories(tmp.path() / "nothing");
  // A store that fails like a full disk, for b.txt only.
  sql("CREATE TRIGGER full BEFORE INSERT ON kb_documents WHEN NEW.source LIKE '%/b.txt' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");

  ::testing::internal::CaptureStderr();
  auto events = run({folder, tmp.path() / "nothing", folder});
  auto log = ::testing::internal::GetCapturedStderr();

  const std::string b_failed = R"({"type":"error","file":"b.txt","error":"step: database or disk is full"})";
  std::vector<std::string> one_folder = {
      progress("a.txt", 1, 4, "reading"), embedding("a.txt", 1, 4, 3, 3), stored("a.txt", 1, 4, 3),
      progress("b.txt", 2, 4, "reading"), embedding("b.txt", 2, 4, 2, 2), b_failed,
      progress("c.md", 3, 4, "reading"),  progress("c.md", 3, 4, "skipped (no extractable text)"),
      progress("d.md", 4, 4, "reading"),  embedding("d.md", 4, 4, 1, 1), stored("d.md", 4, 4, 1)};
  std::vector<std::string> expected = {kPreparing};
  expected.insert(expected.end(), one_folder.begin(), one_folder.end());
  expected.push_back(progress("nothing", 0, 0, "no supported files found"));
  expected.insert(expected.end(), one_folder.begin(), one_folder.end());  // the same folder again
  expected.push_back(kDone);
  EXPECT_EQ(events, expected);

  EXPECT_NE(log.find("hollowmere_ai.rag.ingest: ERROR: Ingest failed for " + (folder / "b.txt").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(sql("SELECT source || ':' || reference || ':' || pages || ':' || chunks FROM kb_documents ORDER BY source"),
            (folder / "a.txt").string() + ":" + folder.string() + ":1:3|" + (folder / "d.md").string() + ":" +
                folder.string() + ":1:1");
  EXPECT_EQ(sql("SELECT count(*) FROM pdf_chunks WHERE page = 1"), "4");
  EXPECT_EQ(sql("SELECT path || ':' || name FROM kb_references ORDER BY path"),
            (tmp.path() / "nothing").string() + ":nothing|" + folder.string() + ":refs");
}

TEST_F(IngestRunTest, EachPullDoesTheWorkUpToItsEventAndNoMore) {
  put(folder / "a.md", words(100, 4));
  put(folder / "b.md", words(6000, 5));  // 18 chunks: two batches
  auto run = std::make_unique<IngestRun>(std::vector<fs::path>{folder}, knowledge, services());
  auto& r = *run;
  EXPECT_EQ(written(*r.next()), kPreparing);
  EXPECT_TRUE(knowledge.list_references().empty());  // registration waits for the next pull
  EXPECT_EQ(written(*r.next()), progress("a.md", 1, 2, "reading"));
  EXPECT_EQ(knowledge.list_references().size(), 1u);
  EXPECT_EQ(written(*r.next()), embedding("a.md", 1, 2, 1, 1));
  EXPECT_EQ(knowledge.count_chunks(), 0);  // stored on the next pull only
  EXPECT_EQ(written(*r.next()), stored("a.md", 1, 2, 1));
  EXPECT_EQ(knowledge.count_chunks(), 1);
  EXPECT_EQ(written(*r.next()), progress("b.md", 2, 2, "reading"));
  EXPECT_EQ(written(*r.next()), embedding("b.md", 2, 2, 16, 18));
  EXPECT_EQ(written(*r.next()), embedding("b.md", 2, 2, 18, 18));
  // The consumer goes away before the store: b.md is not stored, a.md stays.
  run.reset();
  EXPECT_EQ(knowledge.count_chunks(), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM kb_documents"), "1");
}

TEST_F(IngestRunTest, UnchangedChunksKeepTheirVectorsWhileTheLoadedModelStaysTheSame) {
  put(folder / "a.txt", words(1000, 6));
  put(folder / "b.txt", words(300, 7));
  const auto first = run({folder});
  ASSERT_EQ(first.back(), kDone);

  // Mark the stored vectors of a.txt: a vector that comes back unchanged was
  // reused, one that was embedded again is a model output and no axis.
  const auto key = (folder / "a.txt").string();
  const auto fingerprint = llm::engine().embedding_fingerprint();
  ASSERT_EQ(knowledge.stored_chunks(key, fingerprint).size(), 3u);
  std::vector<index::DocumentItem> marked;
  for (const auto& text : chunk_text(words(1000, 6))) {
    marked.push_back({1, text, unit(static_cast<int>(marked.size()))});
  }
  knowledge.add_document(key, folder.string(), 1, marked, fingerprint);
  const auto ids_before = sql("SELECT group_concat(chunk_id) FROM pdf_chunks");

  // a.txt changes at its end only: its last chunk is new.
  put(folder / "a.txt", words(1000, 6) + " radio");
  const auto again = run({folder});
  EXPECT_EQ(again, first);  // the same events, counts included
  auto nearest = [&](int a) {
    auto hits = knowledge.search_chunks(unit(a), 1);
    return hits.empty() ? -1.0 : hits.front().distance;
  };
  EXPECT_NEAR(nearest(0), 0.0, 1e-6);
  EXPECT_NEAR(nearest(1), 0.0, 1e-6);
  EXPECT_GT(nearest(2), 0.1);  // the changed chunk was embedded
  EXPECT_NE(sql("SELECT group_concat(chunk_id) FROM pdf_chunks"), ids_before);  // rows replaced, as ever

  // The model file changed since, and a service started afresh loads it: nothing
  // of the earlier vectors is reused.
  auto model = llm::model_path(llm::get_embedding_model(), config::get_paths());
  fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
  EXPECT_EQ(run({folder}), first);  // the resident model is the same: all reused
  EXPECT_NEAR(nearest(0), 0.0, 1e-6);
  llm::LlmEngine restarted(test::engine_options());
  EXPECT_EQ(run({folder}, {config::get_paths(), restarted, download::download_manager()}), first);
  EXPECT_GT(nearest(0), 0.1);
  EXPECT_GT(nearest(1), 0.1);
}

// A document whose chunks and vectors wait on disk for its store gives the same
// events and rows as one held in memory, when it is embedded and when its stored
// vectors are used again (texts that repeat across batches included), and leaves
// no file behind.
TEST_F(IngestRunTest, ADocumentWaitingOnDiskIsStoredAsOneHeldInMemory) {
  std::string text;  // a window's worth of words again and again: every chunk but the last alike
  for (int i = 0; i < 36; ++i) text += words(kDefaultTargetWords - kDefaultOverlapWords, 1) + " ";
  put(folder / "long.txt", text);
  put(folder / "varied.md", words(1500, 9));
  const auto rows = [&] {
    return sql("SELECT c.source || ':' || c.page || ':' || c.text || ':' || hex(v.embedding) FROM pdf_chunks AS c "
               "JOIN vec_chunks AS v ON v.chunk_id = c.chunk_id ORDER BY c.chunk_id");
  };
  const IngestOptions on_disk{.spill_after = 0};
  const auto data_dir = config::get_paths().root;
  std::vector<fs::path> listed_before{fs::directory_iterator(data_dir), fs::directory_iterator()};

  const auto in_memory = run({folder});
  ASSERT_EQ(in_memory.back(), kDone);
  ASSERT_GE(std::count_if(in_memory.begin(), in_memory.end(),
                          [](const std::string& e) { return e.find("long.txt\",\"index\":1,\"total\":2,\"stage\":\"embedding\"") != std::string::npos; }),
            3)
      << "a document of more than two batches";
  const auto embedded_rows = rows();
  ASSERT_EQ(run({folder}), in_memory);  // stored vectors used again
  const auto reused_rows = rows();  // a text that repeats now has its first copy's vector
  knowledge.delete_reference(folder.string());

  EXPECT_EQ(run({folder}, services(), on_disk), in_memory);
  EXPECT_EQ(rows(), embedded_rows);
  EXPECT_EQ(run({folder}, services(), on_disk), in_memory);
  EXPECT_EQ(rows(), reused_rows);
  std::vector<fs::path> listed_after{fs::directory_iterator(data_dir), fs::directory_iterator()};
  std::sort(listed_before.begin(), listed_before.end());
  std::sort(listed_after.begin(), listed_after.end());
  EXPECT_EQ(listed_after, listed_before);
}

// A text file longer than many read buffers, with multi-byte characters, separators
// and invalid bytes everywhere (so across buffer ends too), is stored as the chunks
// of its whole decoded text; a PDF is stored with the pages it has, not those it
// claims.
TEST_F(IngestRunTest, StoredRowsAreThoseOfTheWholeText) {
  std::string text;
  const std::vector<std::string> joints = {" ", "\u00a0", "\n", "\u3000", "\xff ", " caf\u00e9 ", "\xe2\x80 "};
  for (int i = 0; text.size() < 2 * 64 * 1024 + 17; ++i) {
    text += words(7, static_cast<unsigned>(i)) + joints[static_cast<size_t>(i) % joints.size()];
  }
  put(folder / "long.txt", text);
  fs::create_directories(folder);
  test::write_raw_pdf(folder / "claims.pdf", {test::text_page("Boil the water")}, {.missing_pages = 5000});
  ::testing::internal::CaptureStderr();
  const auto events = run({folder});
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(events.back(), kDone);

  std::string expected;
  for (const auto& chunk : chunk_text(text::sanitize_utf8(text))) expected += (expected.empty() ? "" : "|") + chunk;
  EXPECT_EQ(sql("SELECT text FROM pdf_chunks WHERE source LIKE '%long.txt' ORDER BY chunk_id"), expected);
  EXPECT_EQ(sql("SELECT pages || ':' || chunks FROM kb_documents WHERE source LIKE '%claims.pdf'"), "1:1");
  EXPECT_NE(log.find("Failed to extract a page from claims.pdf"), std::string::npos) << log;
}

// While a document is being read the run sends its "reading" event again, so the
// consumer hears from it; a run given up in the middle of a document ends the
// helper reading it at once.
TEST_F(IngestRunTest, ALongReadSendsProgressAndAnAbandonedRunEndsItsHelper) {
  fs::create_directories(folder);
  // Each endless page costs its helper a second of CPU time, then the next begins.
  test::write_raw_pdf(folder / "slow.pdf", {test::text_page("Boil the water"), test::endless_page(),
                                            test::endless_page(), test::text_page("Filter it first")});
  const IngestOptions options{.limits = {.cpu_per_answer = std::chrono::seconds(1)},
                              .progress_interval = std::chrono::milliseconds(100)};
  const std::string reading = progress("slow.pdf", 1, 1, "reading");
  {
    IngestRun r({folder}, knowledge, services(), options);
    std::vector<std::string> events;
    ::testing::internal::CaptureStderr();
    while (auto e = r.next()) events.push_back(written(*e));
    ::testing::internal::GetCapturedStderr();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0], kPreparing);
    // Two seconds of CPU time take at least twenty intervals.
    const auto again = std::count(events.begin(), events.end(), reading);
    EXPECT_GE(again, 10) << events.size() << " events";
    std::vector<std::string> rest(events.begin() + 1 + again, events.end());
    EXPECT_EQ(rest, (std::vector<std::string>{embedding("slow.pdf", 1, 1, 2, 2), stored("slow.pdf", 1, 1, 2),
                                              kDone}));
    EXPECT_EQ(sql("SELECT pages FROM kb_documents"), "4");
  }

  auto run = std::make_unique<IngestRun>(std::vector<fs::path>{folder}, knowledge, services(),
                                         IngestOptions{.limits = {.cpu_per_answer = std::chrono::seconds(600)},
                                                       .progress_interval = std::chrono::milliseconds(100)});
  ASSERT_EQ(written(*run->next()), kPreparing);
  ASSERT_EQ(written(*run->next()), reading);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(written(*run->next()), reading);
  EXPECT_EQ(test::extract_helper_children().size(), 1u);  // on the endless page
  run.reset();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(test::extract_helper_children().empty());
}

// Recognising a scan takes seconds a page: the "reading" event keeps coming meanwhile,
// and a run abandoned on such a page ends its helper at once.
TEST_F(IngestRunTest, RecognisedPagesKeepReadingComingAndAnAbandonedRunEndsTheirHelper) {
  fs::create_directories(folder);
  const std::string page = "Boil drinking water for one full minute before you use it.\n\n"
                           "Store the first aid kit in a dry and cool cupboard.\n\n"
                           "Check the batteries of the torch every month.";
  test::write_pdf(tmp.path() / "text.pdf", {page, page});
  test::images_to_pdf(test::scan_pages(tmp.path() / "text.pdf", tmp.path(), "page"), folder / "scan.pdf");
  IngestOptions options{.progress_interval = std::chrono::milliseconds(100)};
  options.limits.recognition.languages = {"eng"};
  const std::string reading = progress("scan.pdf", 1, 1, "reading");
  {
    const auto events = run({folder}, services(), options);
    ASSERT_GE(events.size(), 5u);
    const auto again = std::count(events.begin(), events.end(), reading);
    EXPECT_GE(again, 3) << events.size() << " events";
    const std::vector<std::string> rest(events.begin() + 1 + again, events.end());
    EXPECT_EQ(rest, (std::vector<std::string>{embedding("scan.pdf", 1, 1, 2, 2), stored("scan.pdf", 1, 1, 2), kDone}));
    EXPECT_EQ(sql("SELECT group_concat(page) FROM pdf_chunks"), "1,2");
  }

  auto abandoned = std::make_unique<IngestRun>(std::vector<fs::path>{folder}, knowledge, services(), options);
  ASSERT_EQ(written(*abandoned->next()), kPreparing);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(written(*abandoned->next()), reading);
  EXPECT_EQ(test::extract_helper_children().size(), 1u);
  abandoned.reset();
  EXPECT_TRUE(test::extract_helper_children().empty());
}

}  // namespace
}  // namespace hm::rag
