// The knowledge-base routes served in process over a temporary data directory, the
// model hub played by a local file server that serves the generated 768-output
// embedding model, reference folders of generated PDF, Word, Markdown and text files,
// and of books, web pages and OpenDocument files written by pandoc.

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "index/sqlite_vec_index.hpp"
#include "llm/catalog.hpp"
#include "rag/chunker.hpp"
#include "support/backend_process.hpp"
#include "support/book_fixture.hpp"
#include "support/docx_fixture.hpp"
#include "support/extract_helper.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"
#include "support/in_process_app.hpp"
#include "support/pdf_fixture.hpp"
#include "support/sql_probe.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `n` words of the embedding model's vocabulary, a different text for each seed.
std::string words(int n, unsigned seed) {
  // Built on the first call and shared by the later ones. The tests count chunks in words, so the
  // entries are single words without spaces.
  static const std::vector<std::string> pool = {"water", "fire", "boil", "filter", "shelter", "knot", "rope",
                                                "repair", "bandage", "wound", "burn", "clean", "safe", "drink",
                                                "food", "store", "radio", "battery", "solar", "power", "tool",
                                                "storm", "cold", "warm", "heat", "cut", "wood", "stone"};
  // The standard fixes the numbers this generator yields for a seed, and the plain remainder below
  // adds nothing that differs between libraries. The same arguments thus give the same text again,
  // which tests use to compare a file or to repeat its chunks.
  std::mt19937 gen(seed);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // No separator before the first word, a line break before words 13, 26 and so on, a space
    // otherwise. The text therefore ends without a separator, and n = 0 gives an empty string.
    if (i) out += (i % 13 == 0) ? "\n" : " ";
    out += pool[gen() % pool.size()];
  }
  return out;
}

void put(const fs::path& file, std::string_view text) {
  // Creates the missing folders on the way, so a nested path such as sub/deep/c.md needs no
  // preparation by the test.
  fs::create_directories(file.parent_path());
  write_file(file, text);
}

// Events as the service frames them.
std::string frame(const std::string& json) { return "data: " + json + "\n\n"; }
// Writes the JSON by hand, with the spaces the service puts after colons and commas. The file name
// is not escaped, so it must be a plain one, and `rest` has to start with its own comma: a rest of
// , "chunks": 3 after the stage "stored" ends the event with "stage": "stored", "chunks": 3}.
std::string progress(const std::string& file, int index, int total, const std::string& stage,
                     const std::string& rest = "") {
  return frame(R"({"type": "progress", "file": ")" + file + R"(", "index": )" + std::to_string(index) +
               R"(, "total": )" + std::to_string(total) + R"(, "stage": ")" + stage + "\"" + rest + "}");
}
std::string reading(const std::string& file, int index, int total) { return progress(file, index, total, "reading"); }
// `done` is a running total and not the size of the batch. The service embeds 16 chunks at a time,
// so a document of 40 reports 16, 32 and 40.
std::string embedding(const std::string& file, int index, int total, int done, int all) {
  return progress(file, index, total, "embedding",
                  R"(, "chunks_done": )" + std::to_string(done) + R"(, "chunks_total": )" + std::to_string(all));
}
std::string stored(const std::string& file, int index, int total, int chunks) {
  return progress(file, index, total, "stored", R"(, "chunks": )" + std::to_string(chunks));
}
// This event names no file and has zeros for index and total, as it is sent before the first
// document is read.
const std::string kPreparing =
    frame(R"({"type": "progress", "index": 0, "total": 0, "stage": "preparing embedding model"})");
const std::string kDone = frame(R"({"type": "done"})");

class KbRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model is generated outside the data directory, so the service starts without one and
    // must fetch it. Its bytes are kept for tests that serve it again later or more slowly. The
    // service is not started here, since tests first arrange their folders and the hub.
    write_embedding_model(scratch.path() / "embed.gguf", {});
    model_bytes = read_file(scratch.path() / "embed.gguf");
    hub.serve(hub_path(), Blob{.body = model_bytes, .etag = "\"e1\""});
  }

  static void SetUpTestSuite() {
    // Anything not addressed to this machine goes to a port where nothing listens.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
  }
  // The service on `data` with the sqlite-vec library `vec_extension`, fetching
  // models from `hub`; a second call stops the first service first (as at a stop
  // signal).
  void start_service(const std::string& vec_extension = HM_DEFAULT_SQLITE_VEC) {
    // The old service has to be gone before the new one is built; otherwise both would have the
    // same app.db open for a while.
    service.reset();
    config::Config config = test::test_config();
    config.hub_url = hub.base_url();
    service = std::make_unique<InProcessApp>(data.path(), vec_extension, config);
  }
  int port() const { return service->port(); }

  static std::string hub_path() {
    const auto& m = llm::get_embedding_model();
    return "/" + m.repo + "/resolve/main/" + m.filename;
  }
  fs::path model_file() const { return data.path() / "models" / llm::get_embedding_model().filename; }
  // Counts the requests for the model since the test began, failed ones included, which is how the
  // tests show that it was fetched once, twice or not at all.
  size_t model_requests() const { return hub.requests_for(hub_path()).size(); }

  // Every event of one add request, exactly as framed.
  std::vector<std::string> add(const std::vector<std::string>& paths) {
    boost::json::array a;
    for (const auto& p : paths) a.push_back(boost::json::string(p));
    // The serializer escapes the paths, so even one with a zero byte arrives intact. The status is
    // 200 for failing runs too: what goes wrong during ingestion is told by an event in the
    // stream.
    EventStream s(port(), "POST", "/api/kb/reference/add", boost::json::serialize(boost::json::object{{"paths", a}}));
    EXPECT_EQ(s.status(), 200);
    EXPECT_EQ(s.headers().at("content-type").substr(0, 17), "text/event-stream");
    std::vector<std::string> out;
    while (auto e = s.next_raw()) out.push_back(*e);
    return out;
  }
  boost::json::value sources() {
    auto r = http_request(port(), "GET", "/api/kb/sources");
    EXPECT_EQ(r.status, 200);
    return r.json();
  }
  // Reads the database directly, beside the running service. The result is one string with the
  // rows joined by "|", which is why the queries below glue their columns together with ":".
  std::string sql(const std::string& statement) { return query(data.path() / "app.db", statement); }

  // The order matters at the end of a test: members are destroyed from the last to the first, so
  // the service stops before the folders it uses and the hub it fetches from disappear.
  FileServer hub;
  TempDir data;
  TempDir docs;
  TempDir scratch;
  std::string model_bytes;
  std::unique_ptr<InProcessApp> service;
};

TEST_F(KbRoutesTest, FolderOfEveryKindIsReadEmbeddedStoredListedSearchedAndRemoved) {
  const fs::path dir = docs.path() / "Survival Library";
  fs::create_directories(dir);
  // Two pages without text come first, so the sentence must be stored under page 3 while the
  // document counts three pages and one chunk. The line break inside it becomes a space.
  write_pdf(dir / "manual.pdf", {"", "", "Boil water for one minute\nthen let it cool"});
  // The first paragraph is split into two runs that must join without an extra space, and the
  // blank paragraph must leave no trace in the stored text.
  write_docx(dir / "notes.docx", paragraph({"Tie a bowline ", "knot"}) + paragraph({"  "}) +
                                     paragraph({"Keep the rope dry"}));
  // The counts follow from a first chunk of 400 words and one more for every further 340 begun.
  // 400 + 39 * 340 words give 1 + 39 = 40 chunks; 1000 words leave 600 after the first chunk,
  // which takes two more, so 3.
  put(dir / "guide.md", words(400 + 39 * 340, 1));  // 40 chunks
  put(dir / "list.txt", words(1000, 2));            // 3 chunks
  put(dir / "empty.txt", "");
  put(dir / "sub" / "deep" / "c.md", "Caf\xc3\xa9 shelter from the storm");
  put(dir / ".hidden.md", words(20, 3));
  put(dir / "photo.png", "not a document");
  start_service();

  const std::string key = dir.string();
  // The valid folder is spelled with a double slash and a trailing "/./" and must be stored under
  // its plain path. The missing folders around it are dropped without an event and do not stop the
  // run.
  auto events = add({"/nonexistent/folder", docs.path().string() + "//Survival Library/./", "/also/missing"});
  // Seven of the eight files count: the hidden one is taken, the picture is not, and the empty one
  // is numbered although it ends up skipped. By name alone c.md would come before empty.txt; it
  // stands last because it lies in sub/deep, while the event shows just its file name.
  const std::vector<std::string> expected = {
      kPreparing,
      reading(".hidden.md", 1, 7), embedding(".hidden.md", 1, 7, 1, 1), stored(".hidden.md", 1, 7, 1),
      reading("empty.txt", 2, 7), progress("empty.txt", 2, 7, "skipped (no extractable text)"),
      reading("guide.md", 3, 7), embedding("guide.md", 3, 7, 16, 40), embedding("guide.md", 3, 7, 32, 40),
      embedding("guide.md", 3, 7, 40, 40), stored("guide.md", 3, 7, 40),
      reading("list.txt", 4, 7), embedding("list.txt", 4, 7, 3, 3), stored("list.txt", 4, 7, 3),
      reading("manual.pdf", 5, 7), embedding("manual.pdf", 5, 7, 1, 1), stored("manual.pdf", 5, 7, 1),
      reading("notes.docx", 6, 7), embedding("notes.docx", 6, 7, 1, 1), stored("notes.docx", 6, 7, 1),
      reading("c.md", 7, 7), embedding("c.md", 7, 7, 1, 1), stored("c.md", 7, 7, 1),
      kDone};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(model_requests(), 1u);
  EXPECT_NE(service->log_text().find(
                "hollowmere_ai.rag.embeddings: INFO: Downloading embedding model nomic-embed-text-v1.5\n"),
            std::string::npos);

  // What was stored: keys, pages, the section of every chunk, the Word text.
  EXPECT_EQ(sql("SELECT source || ':' || pages || ':' || chunks FROM kb_documents ORDER BY source"),
            key + "/.hidden.md:1:1|" + key + "/guide.md:1:40|" + key + "/list.txt:1:3|" + key + "/manual.pdf:3:1|" +
                key + "/notes.docx:1:1|" + key + "/sub/deep/c.md:1:1");
  EXPECT_EQ(sql("SELECT page || ':' || text FROM pdf_chunks WHERE source LIKE '%.pdf'"),
            "3:Boil water for one minute then let it cool");
  EXPECT_EQ(sql("SELECT text FROM pdf_chunks WHERE source LIKE '%.docx'"), "Tie a bowline knot Keep the rope dry");
  // One chunk of .hidden.md, 40 of guide.md, 3 of list.txt and one each of notes.docx and c.md
  // make 46. The chunk of the PDF is on page 3 and brings the vectors counted next to 47.
  EXPECT_EQ(sql("SELECT count(*) FROM pdf_chunks WHERE page = 1"), "46");
  EXPECT_EQ(sql("SELECT count(*) FROM vec_chunks_rowids"), "47");

  auto snapshot = http_request(port(), "GET", "/api/kb/sources");
  // The time of adding differs from run to run, so it is taken from the database and put into the
  // expected text.
  const std::string added_at = sql("SELECT added_at FROM kb_references");
  // The comparison stops where the catalog begins; that part is checked by its size below. The
  // file count is 6 and not 7 because the empty file was not stored.
  EXPECT_EQ(snapshot.body.substr(0, snapshot.body.find(R"(,"catalog":)")),
            R"({"embedding_ready":true,"embedding_installed":true,"references":[{"path":")" + key +
                R"(","name":"Survival Library","file_count":6,"chunk_count":47,"added_at":")" + added_at +
                R"("}],"zims":[])");
  EXPECT_EQ(snapshot.json().at("catalog").as_array().size(), 2u);

  // The search route answers what the chat route would retrieve: five passages.
  auto found = http_request(port(), "GET", "/api/kb/search?q=" + percent_encode("boil water"));
  ASSERT_EQ(found.status, 200);
  auto passages = found.json().as_array();
  ASSERT_EQ(passages.size(), 5u);
  const std::vector<std::string> labels = {"S1", "S2", "S3", "S4", "S5"};
  // Labels follow the order of the answer, from S1 on. The member count makes sure that nothing
  // beyond the five expected fields gets out.
  for (size_t i = 0; i < passages.size(); ++i) {
    const auto& p = passages[i].as_object();
    EXPECT_EQ(p.at("label").as_string(), labels[i]);
    EXPECT_EQ(p.at("origin").as_string(), "reference");
    EXPECT_EQ(p.size(), 5u);
  }

  // Removal: the path exactly as sent; a trailing separator names another reference.
  auto kept = http_request(port(), "DELETE", "/api/kb/reference?path=" + percent_encode(key + "/"));
  // Removing an unknown path is no error: the answer repeats the path as if it had been deleted,
  // so the number of references is what shows that nothing was removed.
  EXPECT_EQ(kept.body, R"({"deleted":")" + key + R"(/"})");
  EXPECT_EQ(sources().at("references").as_array().size(), 1u);
  auto gone = http_request(port(), "DELETE", "/api/kb/reference?path=" + percent_encode(key));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, R"({"deleted":")" + key + R"("})");
  EXPECT_TRUE(sources().at("references").as_array().empty());
  // The three counts are strings put side by side, not added, so "000" means that each table is
  // empty.
  EXPECT_EQ(sql("SELECT count(*) FROM pdf_chunks") + sql("SELECT count(*) FROM vec_chunks_rowids") +
                sql("SELECT count(*) FROM kb_documents"),
            "000");
  EXPECT_EQ(http_request(port(), "GET", "/api/kb/search?q=boil").body, "[]");
  EXPECT_EQ(read_file(dir / "list.txt"), words(1000, 2));  // the folder is never touched
  EXPECT_EQ(model_requests(), 1u);
}

TEST_F(KbRoutesTest, BooksWebPagesAndOpenDocumentsAreStoredWithTheirSections) {
  const fs::path dir = docs.path() / "Field";
  fs::create_directories(dir);
  const std::string markdown =
      "---\ntitle: Field Notes\n---\n\n# Water\n\nBoil water for one minute.\n\n"
      "# Fire\n\nKeep the tinder dry.\n\n# Shelter\n\nFace away from the wind.\n";
  // One Markdown source feeds the three formats, so differences in what is stored come from the
  // format and not from the text.
  pandoc(markdown, dir / "book.epub");
  pandoc(markdown, dir / "notes.odt");
  pandoc(markdown, dir / "page.html", {"--standalone"});
  start_service();

  // The book gives four chunks for a few words because a chunk does not reach across a page. The
  // other two files are a single page each, and their whole text fits into one chunk.
  const std::vector<std::string> expected = {
      kPreparing,
      reading("book.epub", 1, 3), embedding("book.epub", 1, 3, 4, 4), stored("book.epub", 1, 3, 4),
      reading("notes.odt", 2, 3), embedding("notes.odt", 2, 3, 1, 1), stored("notes.odt", 2, 3, 1),
      reading("page.html", 3, 3), embedding("page.html", 3, 3, 1, 1), stored("page.html", 3, 3, 1),
      kDone};
  EXPECT_EQ(add({dir.string()}), expected);
  // A book's chapters are its pages: the title page, then one per heading.
  const std::string key = dir.string();
  EXPECT_EQ(sql("SELECT source || ':' || pages || ':' || chunks FROM kb_documents ORDER BY source"),
            key + "/book.epub:4:4|" + key + "/notes.odt:1:1|" + key + "/page.html:1:1");
  EXPECT_EQ(sql("SELECT page || ':' || text FROM pdf_chunks WHERE source LIKE '%.epub' ORDER BY page"),
            "1:Field Notes|2:Water Boil water for one minute.|3:Fire Keep the tinder dry.|"
            "4:Shelter Face away from the wind.");
  const std::string whole = "1:Field Notes Water Boil water for one minute. Fire Keep the tinder dry. Shelter Face away "
                            "from the wind.";
  EXPECT_EQ(sql("SELECT page || ':' || text FROM pdf_chunks WHERE source LIKE '%.odt'"), whole);
  EXPECT_EQ(sql("SELECT page || ':' || text FROM pdf_chunks WHERE source LIKE '%.html'"), whole);

  // Passages of the book are cited by their chapter's place in the reading order.
  auto found = http_request(port(), "GET", "/api/kb/search?q=" + percent_encode("tinder"));
  ASSERT_EQ(found.status, 200);
  // Maps the full text of a chapter to the locator it must be cited with. The title page takes the
  // first place, so the first heading, Water, is page 2.
  const std::map<std::string, std::string> locators = {{"Field Notes", "page 1"},
                                                       {"Water Boil water for one minute.", "page 2"},
                                                       {"Fire Keep the tinder dry.", "page 3"},
                                                       {"Shelter Face away from the wind.", "page 4"}};
  size_t cited = 0;
  const auto passages = found.json();
  for (const auto& passage : passages.as_array()) {
    // The same sentences are also found in the other two documents, which are passed over here.
    // Counting the book's passages keeps the test from succeeding when none of them came back.
    if (passage.at("title") != "book.epub") continue;
    ++cited;
    const std::string snippet(passage.at("snippet").as_string());
    // Checked first because at() on the next line throws for a missing key, which would hide the
    // unexpected snippet.
    ASSERT_TRUE(locators.contains(snippet)) << snippet;
    EXPECT_EQ(passage.at("locator").as_string(), locators.at(snippet)) << snippet;
  }
  EXPECT_GT(cited, 0u) << found.body;
}

TEST_F(KbRoutesTest, AddingTheSameFolderAgainReusesVectorsAndNeverFetchesTheModelAgain) {
  const fs::path dir = docs.path() / "refs";
  put(dir / "a.txt", words(1000, 4));
  put(dir / "b.md", words(2000, 5));
  start_service();
  const auto first = add({dir.string()});
  ASSERT_EQ(first.back(), kDone);
  EXPECT_EQ(model_requests(), 1u);
  // The service is stopped before the test opens the same database and writes to it.
  service.reset();

  // Mark the stored vectors of a.txt, as its last store recorded them: whatever comes
  // back still marked was not embedded again.
  const auto key = (dir / "a.txt").string();
  // The fingerprint says which model made the stored vectors. The marked ones are stored under the
  // same value, so they still count as vectors of the model in use.
  const auto fingerprint = sql("SELECT model FROM kb_vector_models WHERE source = '" + key + "'");
  ASSERT_FALSE(fingerprint.empty());
  {
    db::Sqlite sqlite(data.path() / "app.db");
    index::SqliteVecIndex knowledge(sqlite, HM_DEFAULT_SQLITE_VEC);
    ASSERT_EQ(knowledge.stored_chunks(key, fingerprint).size(), 3u);
    std::vector<index::DocumentItem> marked;
    // The same text is chunked again, so the stored chunks keep their wording and differ just in
    // their vectors. Reuse depends on finding the same chunk text again.
    for (auto& text : rag::chunk_text(words(1000, 4))) {
      std::vector<float> v(768, 0.f);
      // The size of the list is the index of the current chunk, as the chunk is added afterwards:
      // chunk 0 points along axis 0, chunk 1 along axis 1. The length of 768 has to match the
      // embedding model's output.
      v[marked.size()] = 1.f;
      marked.push_back({1, text, v});
    }
    knowledge.add_document(key, dir.string(), 1, marked, fingerprint);
  }

  start_service();
  const auto again = add({dir.string()});
  // Reuse does not show in the stream: the events, with their batches and counts, are the same as
  // for a first run. That is why the marks in the database are needed to prove it.
  EXPECT_EQ(again, first);  // every document read, embedded and stored, as before
  EXPECT_EQ(model_requests(), 1u);  // installed: never fetched again
  service.reset();
  db::Sqlite sqlite(data.path() / "app.db");
  index::SqliteVecIndex knowledge(sqlite, HM_DEFAULT_SQLITE_VEC);
  // Searching along an axis must find the chunk marked with it at distance zero. Had that chunk
  // been embedded again, its vector would have been replaced and the nearest one would lie further
  // away.
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<float> v(768, 0.f);
    v[axis] = 1.f;
    auto hits = knowledge.search_chunks(v, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].source, key);
    EXPECT_NEAR(hits[0].distance, 0.0, 1e-6) << "chunk " << axis << " was embedded again";
  }
  // Three chunks of a.txt and six of b.md (400 words, then five more steps of 340 to cover 2000).
  // Adding the folder twice must replace its chunks and not double them.
  EXPECT_EQ(knowledge.count_chunks(), 3 + 6);
}

TEST_F(KbRoutesTest, WithoutTheVectorStoreTheRunIsOneErrorEvent) {
  put(docs.path() / "a.txt", "water");
  // The library path leads to a file that does not exist. The service has to start all the same
  // and answer its routes, just without the vector store.
  start_service((scratch.path() / "missing-vec0.so").string());
  // No "preparing" event comes first: the store is checked before the model is fetched, so a run
  // that cannot succeed costs no download.
  EXPECT_EQ(add({docs.path().string()}),
            std::vector<std::string>{frame(R"({"type": "error", "error": "Vector store unavailable; cannot ingest references."})")});
  auto snapshot = sources();
  EXPECT_EQ(snapshot.at("embedding_ready"), false);
  EXPECT_TRUE(snapshot.at("references").as_array().empty());
  EXPECT_EQ(model_requests(), 0u);
}

TEST_F(KbRoutesTest, AModelTheHubDoesNotHaveEndsTheRunAndTheNextAddTriesAgain) {
  // Takes the place of the model that SetUp put on the hub under the same path.
  hub.fail(hub_path(), 404, "Entry not found");
  put(docs.path() / "a.txt", "water");
  start_service();
  auto events = add({docs.path().string()});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], kPreparing);
  // Only the fixed beginning is compared as text. What follows is the reason for the failed fetch,
  // of which the test requires no more than the HTTP status.
  const std::string prefix = R"(data: {"type": "error", "error": "Embedding model unavailable: )";
  EXPECT_EQ(events[1].substr(0, prefix.size()), prefix);
  EXPECT_NE(events[1].find("404"), std::string::npos) << events[1];
  EXPECT_FALSE(fs::exists(model_file()));
  EXPECT_FALSE(fs::exists(fs::path(model_file()) += ".part"));
  EXPECT_TRUE(sources().at("references").as_array().empty());
  EXPECT_NE(service->log_text().find("hollowmere_ai.rag.ingest: ERROR: Embedding model unavailable\n"),
            std::string::npos);

  // The hub now has the model and the service was not restarted, so an earlier failure must not be
  // remembered. The two requests counted at the end are the failed one and this one.
  hub.serve(hub_path(), Blob{.body = model_bytes});
  EXPECT_EQ(add({docs.path().string()}).back(), kDone);
  EXPECT_EQ(model_requests(), 2u);
}

TEST_F(KbRoutesTest, AClientThatLeavesMidDocumentStopsTheRunAndThatDocumentIsNotStored) {
  put(docs.path() / "a.txt", words(100, 6));
  // 159 steps of 340 words after the first 400 give 160 chunks, and at 16 to a batch that is ten
  // batches: enough for the client to leave while most of the document is still to be embedded.
  put(docs.path() / "b.txt", words(400 + 159 * 340, 7));  // 160 chunks: ten batches
  put(docs.path() / "c.txt", words(100, 8));
  start_service();
  {
    EventStream s(port(), "POST", "/api/kb/reference/add",
                  R"({"paths": [")" + docs.path().string() + R"("]})");
    // The loop below skips events until b.txt is being read. If the stream ends before that,
    // value_or turns the missing event into an empty string and the assertion ends the test
    // instead of letting it loop on.
    std::string e;
    while ((e = s.next_raw().value_or("")) != reading("b.txt", 2, 3)) ASSERT_FALSE(e.empty());
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(s.next_raw(), embedding("b.txt", 2, 3, 16, 160));
    // The time of one batch on this machine sets the wait below. Nine batches of b.txt and one of
    // c.txt would be left, so twelve and a second more cover them on slow machines too.
    const auto batch = std::chrono::steady_clock::now() - begun;
    s.close();
    // Long enough for the rest of b.txt and c.txt, had the run gone on.
    std::this_thread::sleep_for(batch * 12 + 1s);
  }
  // Documents are stored one by one: a.txt was complete before the client left and stays, while
  // b.txt leaves no chunk although its first batch had been embedded.
  auto refs = sources().at("references").as_array();
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].at("file_count"), 1);
  EXPECT_EQ(refs[0].at("chunk_count"), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM pdf_chunks"), "1");
}

// A document that takes long to read keeps the stream talking, so the service
// learns that its client has gone: the run stops and the helper reading it ends,
// instead of spending minutes of a core on pages nobody will see.
TEST_F(KbRoutesTest, AClientThatLeavesWhileADocumentIsReadEndsItsHelper) {
  // Thirty pages that each cost a helper its ten seconds of CPU time.
  write_raw_pdf(docs.path() / "slow.pdf", std::vector<RawPage>(30, endless_page()));
  start_service();
  // Asks every 50 ms until the condition holds or the limit has passed. The last call after the
  // loop counts a condition that became true during the final sleep.
  auto wait_for = [](auto done, std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  };
  {
    EventStream s(port(), "POST", "/api/kb/reference/add", R"({"paths": [")" + docs.path().string() + R"("]})");
    std::string e;
    while ((e = s.next_raw().value_or("")) != reading("slow.pdf", 1, 1)) ASSERT_FALSE(e.empty());
    // Five minutes of pages: the stream says "reading" again while they are read.
    try {
      // The same event as before comes again, with the same index, as a sign of life. A wait of a
      // minute without one throws, and the handler turns that into a readable failure while the
      // test goes on.
      EXPECT_EQ(s.next_raw(60s), reading("slow.pdf", 1, 1));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no event for a minute while the document was read: " << e.what();
    }
    // The helper must be seen running before the client leaves; otherwise the check below would
    // hold without proving anything.
    ASSERT_FALSE(extract_helper_children().empty());
    s.close();
  }
  // Thirty pages at ten seconds of CPU time are about 300 s of work. Even after a minute spent
  // waiting for the event, a helper that ends within 120 s was stopped and did not simply finish.
  EXPECT_TRUE(wait_for([] { return extract_helper_children().empty(); }, 120s))
      << "the helper still runs two minutes after its client left";
  EXPECT_EQ(sql("SELECT count(*) FROM kb_documents"), "0");
}

// A link to a file is followed, but not into the kernel's files: the service's own
// environment never reaches the knowledge base.
TEST_F(KbRoutesTest, ALinkIntoProcIsSkippedWithItsWarning) {
  put(docs.path() / "a.txt", words(100, 11));
  // The kernel resolves /proc/self to the process that opens it, so whoever reads this link would
  // read its own environment.
  fs::create_symlink("/proc/self/environ", docs.path() / "x.txt");
  start_service();
  // The link takes its place in the numbering and is then skipped with the same event as a file
  // without text; the log is what tells the two apart. The run goes on to its normal end.
  EXPECT_EQ(add({docs.path().string()}),
            (std::vector<std::string>{kPreparing, reading("a.txt", 1, 2), embedding("a.txt", 1, 2, 1, 1),
                                      stored("a.txt", 1, 2, 1), reading("x.txt", 2, 2),
                                      progress("x.txt", 2, 2, "skipped (no extractable text)"), kDone}));
  EXPECT_NE(service->log_text().find("hollowmere_ai.kb.extract: WARNING: Failed to extract text from " +
                                     (docs.path() / "x.txt").string() + "\n"),
            std::string::npos)
      << service->log_text();
  EXPECT_EQ(sql("SELECT count(*) FROM pdf_chunks WHERE text LIKE '%BRACKEN_HUB_URL%'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM pdf_chunks"), "1");
}

TEST_F(KbRoutesTest, TwoIngestionsAtOnceShareOneModelDownloadAndStoreNoMixture) {
  // A slow model download, so that both runs wait for the same transfer.
  hub.serve(hub_path(), Blob{.body = model_bytes, .piece_delay = 20ms, .piece_size = 1 << 20});
  put(docs.path() / "a.txt", words(3000, 9));
  put(docs.path() / "b.md", words(500, 10));
  start_service();
  // The requests are opened by hand because add() reads its stream to the end, and two calls in a
  // row would not overlap.
  const std::string body = R"({"paths": [")" + docs.path().string() + R"("]})";
  EventStream one(port(), "POST", "/api/kb/reference/add", body);
  EventStream two(port(), "POST", "/api/kb/reference/add", body);
  std::vector<std::string> a, b;
  while (auto e = one.next_raw()) a.push_back(*e);
  while (auto e = two.next_raw()) b.push_back(*e);
  // Neither client can tell that there was another: both see the documents read, embedded and
  // stored with the same numbers.
  EXPECT_EQ(a, b);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), kDone);
  EXPECT_EQ(model_requests(), 1u);
  // The later store of each document replaced the earlier one whole.
  EXPECT_EQ(sql("SELECT group_concat(chunks) FROM (SELECT chunks FROM kb_documents ORDER BY source)"), "9,2");
  // 3000 words make 9 chunks (400, then eight steps of 340) and 500 words make 2, together 11.
  // Rows left over from the other run would raise the number, up to 22 if both had been kept.
  EXPECT_EQ(sql("SELECT count(*) FROM pdf_chunks"), "11");
  EXPECT_EQ(sql("SELECT count(*) FROM vec_chunks_rowids"), "11");
}

TEST_F(KbRoutesTest, RefusalsAndFoldersThatAreNone) {
  put(docs.path() / "file.txt", "water");
  start_service();
  const std::vector<std::string> none = {frame(R"({"type": "error", "error": "No valid folders provided"})")};
  EXPECT_EQ(add({}), none);
  // A missing path, a regular file and an empty string are passed over one by one, and the error
  // comes because nothing remains.
  EXPECT_EQ(add({(docs.path() / "missing").string(), (docs.path() / "file.txt").string(), ""}), none);
  // Cut off at the zero byte, as system calls would read it, this path would name the existing
  // folder. It must count as no folder instead. The byte is added as a one-character string
  // because a literal would end at it.
  EXPECT_EQ(add({docs.path().string() + std::string(1, '\0') + "x"}), none);
  EXPECT_TRUE(sources().at("references").as_array().empty());

  // A body of the wrong shape is refused with 422 before a stream begins, unlike the well-formed
  // lists above, whose error comes as an event.
  for (const auto& body : {"{}", R"({"paths": "x"})", R"({"paths": [1]})", "[]"}) {
    EXPECT_EQ(http_request(port(), "POST", "/api/kb/reference/add", body).status, 422) << body;
  }
  EXPECT_EQ(http_request(port(), "DELETE", "/api/kb/reference").status, 422);
  EXPECT_EQ(http_request(port(), "GET", "/api/kb/search").status, 422);
  // The path is decoded before it is used, "%2F" to "/", and keeps its trailing slash. Removing
  // what was never added still succeeds.
  EXPECT_EQ(http_request(port(), "DELETE", "/api/kb/reference?path=never%2Fadded%2F").body,
            R"({"deleted":"never/added/"})");
  EXPECT_EQ(model_requests(), 0u);  // nothing was ingested, so nothing was fetched
}

// A page that reached the service through a name it resolves to 127.0.0.1 must not
// read the knowledge base: a Host that is empty names no loopback either.
TEST_F(KbRoutesTest, AnEmptyHostIsRefusedLikeAForeignOne) {
  start_service();
  // The request is written out byte by byte so that the Host line can be foreign, empty or just
  // spaces.
  auto ask = [&](const std::string& host_line) {
    return raw_exchange(port(), "GET /api/kb/search?q=water HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n",
                        5s);
  };
  for (const std::string host_line : {"Host: evil.example\r\n", "Host:\r\n", "Host:   \r\n"}) {
    const std::string answer = ask(host_line);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << host_line;
    EXPECT_TRUE(answer.ends_with(R"({"detail":"Host not allowed"})")) << answer;
  }
  // The counterpart of the refusals: the same request with the service's own loopback address is
  // answered, so the 403s above are due to the Host line and nothing else.
  const std::string answer = ask("Host: 127.0.0.1:" + std::to_string(port()) + "\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
}

TEST_F(KbRoutesTest, OpenApiDescribesTheSixRoutesInOrder) {
  start_service();
  auto doc = http_request(port(), "GET", "/openapi.json").json();
  // Boost.JSON objects keep the order in which members were inserted, so comparing this list
  // checks the order of the routes as well as their names.
  std::vector<std::string> kb;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    if (!std::string_view(path).starts_with("/api/kb")) continue;
    for (const auto& [method, op] : item.as_object()) {
      EXPECT_EQ(op.at("tags"), boost::json::array{"knowledge-base"});
      kb.push_back(std::string(method) + " " + std::string(path) + " " + std::string(op.at("summary").as_string()));
    }
  }
  EXPECT_EQ(kb, (std::vector<std::string>{"get /api/kb/sources List KB sources",
                                          "post /api/kb/reference/add Add reference folders",
                                          "delete /api/kb/reference Remove a reference folder",
                                          "post /api/kb/zim/download Download a ZIM",
                                          "get /api/kb/zim/download/{zim_id}/stream Stream ZIM download progress",
                                          "get /api/kb/search Debug: search the KB"}));
  const auto& paths = doc.at("paths");
  // Gives the content of a route's 200 answer as text, so that a schema reference can be looked
  // for at whatever depth it sits. A missing route, method or status makes at() throw and fails
  // the test.
  auto answer = [&](const char* path, const char* method) {
    return boost::json::serialize(paths.at(path).at(method).at("responses").at("200").at("content"));
  };
  EXPECT_NE(answer("/api/kb/sources", "get").find("#/components/schemas/KnowledgeBase"), std::string::npos);
  // No answer record: an event stream, described by its events.
  EXPECT_TRUE(answer("/api/kb/reference/add", "post").starts_with(R"({"text/event-stream":{"schema":)"));
  EXPECT_NE(answer("/api/kb/reference/add", "post").find("#/components/schemas/IngestStored"), std::string::npos);
  EXPECT_NE(boost::json::serialize(paths.at("/api/kb/reference/add").at("post").at("requestBody"))
                .find("#/components/schemas/AddReferencesRequest"),
            std::string::npos);
  EXPECT_NE(answer("/api/kb/reference", "delete").find(R"("additionalProperties":{"type":"string"})"),
            std::string::npos);
  EXPECT_EQ(paths.at("/api/kb/reference").at("delete").at("parameters").at(0).at("name"), "path");
  EXPECT_NE(answer("/api/kb/search", "get").find(R"("type":"array")"), std::string::npos);
  EXPECT_NE(answer("/api/kb/search", "get").find("#/components/schemas/Source"), std::string::npos);
  EXPECT_EQ(paths.at("/api/kb/search").at("get").at("parameters").at(0).at("name"), "q");
  const auto& schemas = doc.at("components").at("schemas").as_object();
  // The member names are collected in document order, so swapping two fields of the record fails
  // the test just as dropping one would.
  std::vector<std::string> members;
  for (const auto& [name, _] : schemas.at("KnowledgeBase").at("properties").as_object()) members.emplace_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"embedding_ready", "embedding_installed", "references", "zims",
                                               "catalog"}));
  for (const char* record : {"Reference", "ZimSource", "ZimCatalogEntry", "AddReferencesRequest", "DownloadProgress",
                             "ZimDownloadRequest", "Source"}) {
    EXPECT_TRUE(schemas.contains(record)) << record;
  }
}

}  // namespace
}  // namespace hm::test
