// Reference ingestion measured end to end in one process, for bench/ingest_bench.sh:
//
//   ingest_bench make-docs DIR N_DOCX N_TEXT WORDS   Word documents and text files of
//                                                     WORDS words of English prose
//   ingest_bench make-text FILE BYTES                 one long text file of such prose
//   ingest_bench run FOLDER BATCH_DIR                 ingests FOLDER twice (the second
//       time unchanged) into the data directory of BRACKEN_DATA_DIR (whose models
//       folder holds the embedding model), timing every pull by its event's stage,
//       then writes the same chunk texts, prefixed and cut to the tokens the engine
//       embeds, one file per batch of 16 into BATCH_DIR for llama.cpp's
//       llama-embedding
//   ingest_bench memory FOLDER                        ingests FOLDER and reports the
//       peak resident memory above the loaded models beside the size of its chunks
//       and vectors, and how long each document's store took
//   ingest_bench crash-store FOLDER DELAY             the same in a child killed DELAY
//       seconds into its first store; checks that the document is stored whole or
//       not at all
//   ingest_bench embed-file MODEL FILE                the engine alone on one such batch
//       file: milliseconds of its one embed() call, after the load and a warm-up
//   ingest_bench short-model IN OUT TOKENS            a copy of an embedding model that
//       cuts every text to TOKENS tokens (for the memory run)
//
// The model is loaded and warmed up before anything is timed. Prints "key: value"
// lines.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "db/chat_store.hpp"
#include "db/sqlite.hpp"
#include "download/manager.hpp"
#include "index/sqlite_vec_index.hpp"
#include "kb/extract.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"
#include "rag/chunker.hpp"
#include "rag/embeddings.hpp"
#include "rag/ingest.hpp"
#include "vocab_tokens.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// English-like prose: common words and survival vocabulary, sentences of 8 to 20 words.
std::string prose(size_t words, unsigned seed) {
  static const char* const pool[] = {
      "the",     "of",      "and",     "to",       "in",       "a",        "is",      "that",     "for",
      "it",      "as",      "with",    "be",       "on",       "not",      "this",    "by",       "are",
      "water",   "boil",    "filter",  "shelter",  "fire",     "wood",     "rope",    "knot",     "radio",
      "battery", "solar",   "power",   "wound",    "bandage",  "pressure", "clean",   "safe",     "storm",
      "cold",    "warm",    "heat",    "food",     "store",    "tool",     "repair",  "stone",    "keep",
      "dry",     "minutes", "before",  "after",    "always",   "check",    "supply",  "container", "boiling",
      "purify",  "tablets", "signal",  "mirror",   "whistle",  "compass",  "map",     "north",    "river",
      "camp",    "blanket", "layers",  "insulate", "ground",   "frost",    "hypothermia", "symptoms", "treat"};
  std::mt19937 gen(seed);
  std::string out;
  size_t sentence = 0;
  for (size_t i = 0; i < words; ++i) {
    std::string w = pool[gen() % std::size(pool)];
    if (sentence == 0 && !w.empty()) w[0] = static_cast<char>(std::toupper(w[0]));
    if (i) out += ' ';
    out += w;
    if (++sentence >= 8 + gen() % 13) {
      out += (gen() % 5 == 0) ? ".\n" : ".";
      sentence = 0;
    }
  }
  return out + ".\n";
}

std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

void write_docx(const fs::path& file, const std::string& text) {
  std::string body;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    body += "<w:p><w:r><w:t>" + xml_escape(text.substr(start, end - start)) + "</w:t></w:r></w:p>";
    start = end + 1;
  }
  const std::vector<std::pair<std::string, std::string>> members = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
      {"word/document.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
           body + "</w:body></w:document>"}};
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create " + file.string());
  for (const auto& [name, content] : members) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip add failed");
  }
  if (zip_close(z) != 0) throw std::runtime_error("cannot write " + file.string());
}

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// One ingestion run, timed pull by pull and summed by stage.
struct RunTimes {
  double wall = 0;
  std::map<std::string, double> by_stage;
  long chunks = 0;
  long documents = 0;
};

// The process's own objects, over BRACKEN_DATA_DIR, configured as the service is.
hm::rag::EmbeddingServices embedding() {
  return {hm::config::get_paths(), hm::llm::engine(), hm::download::download_manager(),
          hm::config::read_config().hub_url};
}

// Documents are read by the helper the configuration names, as in the service.
hm::rag::IngestOptions ingest_options() {
  hm::rag::IngestOptions options;
  options.limits.helper = hm::config::read_config().extract_helper;
  return options;
}

// The knowledge index as the service builds it on the process's database.
hm::index::KnowledgeIndex& knowledge() {
  static hm::db::ChatStore chats(hm::db::get_sqlite());  // the tables the service makes first
  static hm::index::SqliteVecIndex index(hm::db::get_sqlite(),
                                         hm::index::sqlite_vec_library(hm::config::read_config().sqlite_vec));
  return index;
}

RunTimes ingest(const fs::path& folder) {
  RunTimes t;
  hm::rag::IngestRun run({hm::rag::folder_path(folder.string())}, knowledge(), embedding(), ingest_options());
  const auto begun = Clock::now();
  for (;;) {
    const auto before = Clock::now();
    auto next = run.next();
    const double took = seconds(Clock::now() - before);
    if (!next) break;
    const auto written = hm::schema::record_to_json(*next);
    const auto* event = &written;
    std::string stage = event->contains("stage") ? std::string(event->at("stage").as_string())
                                                 : std::string(event->at("type").as_string());
    if (event->at("type") == "error") {
      std::cerr << "error event: " << boost::json::serialize(*event) << "\n";
      stage = "error";
    }
    t.by_stage[stage] += took;
    if (stage == "stored") {
      t.chunks += event->at("chunks").as_int64();
      ++t.documents;
    }
  }
  t.wall = seconds(Clock::now() - begun);
  return t;
}

void print(const std::string& name, const RunTimes& t) {
  std::printf("%s.wall_s: %.3f\n%s.documents: %ld\n%s.chunks: %ld\n%s.chunks_per_s: %.3f\n", name.c_str(), t.wall,
              name.c_str(), t.documents, name.c_str(), t.chunks, name.c_str(), t.chunks / t.wall);
  for (const auto& [stage, s] : t.by_stage) std::printf("%s.stage[%s]_s: %.3f\n", name.c_str(), stage.c_str(), s);
}

// Loads the model and runs it once, as llama-embedding warms up before it times.
void warm_up() {
  hm::rag::ensure_embedding_ready(embedding());
  hm::llm::engine().embed({std::string(hm::rag::kDocPrefix) + "warm up"});
}

// The engine's embedding context: one batch of 2048 tokens.
constexpr int kEmbedTokens = 2048;

int run(const fs::path& folder, const fs::path& batch_dir) {
  warm_up();
  const auto first = ingest(folder);
  print("first", first);
  const auto second = ingest(folder);
  print("second", second);
  std::printf("second_over_first: %.4f\n", second.wall / first.wall);

  // The same documents, read and cut as the run did, written in its batches of 16
  // for llama-embedding. Reading and cutting happen inside the run's first
  // embedding pull of each document; timed here on their own, they are counted
  // outside the embedding.
  fs::create_directories(batch_dir);
  // The peer's texts are cut as the engine cuts its own: llama-embedding refuses a
  // text longer than its batch instead.
  const hm::bench::VocabTokens tokenizer(hm::llm::model_path(hm::llm::get_embedding_model(), hm::config::get_paths()));
  long cut = 0;
  double extract_s = 0;
  int batch_no = 0;
  long texts = 0;
  const hm::kb::ExtractLimits limits = ingest_options().limits;
  for (const auto& rel : hm::rag::list_documents(folder)) {
    auto t0 = Clock::now();
    std::vector<std::string> chunks;
    for (const auto& section : hm::kb::extract_document(folder / rel, limits)) {
      for (auto& c : hm::rag::chunk_text(section)) chunks.push_back(std::move(c));
    }
    extract_s += seconds(Clock::now() - t0);
    for (size_t i = 0; i < chunks.size(); i += hm::rag::kEmbedBatch) {
      std::string lines;
      for (size_t j = i; j < std::min(chunks.size(), i + hm::rag::kEmbedBatch); ++j, ++texts) {
        const auto text = std::string(hm::rag::kDocPrefix) + chunks[j];
        const auto fits = tokenizer.cut(text, kEmbedTokens);
        cut += fits.size() < text.size();
        lines += fits + "\n";
      }
      char name[32];
      std::snprintf(name, sizeof name, "batch-%05d.txt", ++batch_no);
      write(batch_dir / name, lines);
    }
  }
  double pulled = 0;
  for (const auto& [stage, s] : first.by_stage) pulled += s;
  const double embedding = first.by_stage.count("embedding") ? first.by_stage.at("embedding") - extract_s : 0;
  std::printf("peer_input.texts: %ld\npeer_input.batches: %d\npeer_input.cut_to_%d_tokens: %ld\n", texts, batch_no,
              kEmbedTokens, cut);
  std::printf("first.extract_and_chunk_s: %.3f\n", extract_s);
  std::printf("first.between_pulls_s: %.3f\n", first.wall - pulled);
  std::printf("first.embedding_s: %.3f\n", embedding);
  std::printf("first.outside_embedding_share: %.4f\n", (first.wall - embedding) / first.wall);
  return 0;
}

// A copy of the GGUF model at `in` whose training context is `tokens`, so that the
// engine cuts every text to that many tokens: the texts, chunks, vectors and stores
// of a run stay what they are, only the embedding costs less.
int short_model(const fs::path& in, const fs::path& out, uint32_t tokens) {
  std::ifstream f(in, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string key = "nomic-bert.context_length";
  // In the header the key is followed by its value type (4 = uint32) and the value.
  const auto at = bytes.find(key);
  if (at == std::string::npos || at + key.size() + 8 > bytes.size()) throw std::runtime_error("no context length");
  uint32_t type = 0;
  std::memcpy(&type, bytes.data() + at + key.size(), 4);
  if (type != 4) throw std::runtime_error("context length is not a uint32");
  std::memcpy(bytes.data() + at + key.size() + 4, &tokens, 4);
  std::ofstream(out, std::ios::binary) << bytes;
  return 0;
}

// The engine alone on one batch file of llama-embedding's input (one text a line),
// loaded and warmed up as llama-embedding is before it times.
int embed_file(const fs::path& model, const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  hm::llm::engine().load_embedding_model(model);
  hm::llm::engine().embed({std::string(hm::rag::kDocPrefix) + "warm up"});
  const auto begun = Clock::now();
  hm::llm::engine().embed(texts);
  std::printf("%.3f\n", seconds(Clock::now() - begun) * 1000);
  return 0;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// One value of the data directory's database, through a connection of its own.
std::string query(const std::string& sql) {
  sqlite3* c = nullptr;
  std::string out;
  if (sqlite3_open_v2(hm::config::get_paths().database.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {  // a hot journal is rolled back
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      if (const auto* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

// Ingests FOLDER with the models loaded first and reports the resident memory then
// and the peak above it, each document's chunks and how long its store (one
// transaction, under the database lock) took, and what its chunks and vectors
// would take held whole. `on_store` is called when a document's store begins.
int memory(const fs::path& folder, const std::function<void()>& on_store = {}) {
  warm_up();
  const long loaded = status_kib("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  hm::rag::IngestRun run({hm::rag::folder_path(folder.string())}, knowledge(), embedding(), ingest_options());
  const auto begun = Clock::now();
  auto store_began = begun;
  while (auto next = run.next()) {
    const auto written = hm::schema::record_to_json(*next);
    const auto* e = &written;
    if (e->at("type") == "error") std::cerr << boost::json::serialize(*e) << "\n";
    if (!e->contains("stage")) continue;
    const auto& stage = e->at("stage").as_string();
    if (stage == "embedding" && e->at("chunks_done") == e->at("chunks_total")) {
      store_began = Clock::now();
      if (on_store) on_store();
    }
    if (stage == "stored") {
      std::printf("document %s: %lld chunks, store %.3f s\n", std::string(e->at("file").as_string()).c_str(),
                  static_cast<long long>(e->at("chunks").as_int64()), seconds(Clock::now() - store_began));
      std::fflush(stdout);
    }
  }
  const double wall = seconds(Clock::now() - begun);
  const long peak = status_kib("VmHWM:");
  const long long chunks = std::stoll("0" + query("SELECT count(*) FROM pdf_chunks"));
  const long long text_bytes = std::stoll("0" + query("SELECT sum(length(CAST(text AS BLOB))) FROM pdf_chunks"));
  std::printf("loaded_rss_kib: %ld\npeak_rss_kib: %ld\npeak_above_loaded_kib: %ld\n", loaded, peak, peak - loaded);
  std::printf("chunks: %lld\nchunk_text_bytes: %lld\nvector_bytes: %lld\nwall_s: %.3f\n", chunks, text_bytes,
              chunks * hm::index::kEmbeddingDim * 4LL, wall);
  return 0;
}

// Ingests FOLDER in a child process that is killed (SIGKILL) DELAY seconds into
// the store of its first document, then checks that the database holds that
// document whole or not at all, and that no spill file is left.
int crash_store(const fs::path& folder, double delay) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    ::close(ready[0]);
    memory(folder, [&] {
      if (::write(ready[1], "s", 1) != 1) _exit(3);
    });
    _exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("the child ended before its store");
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  const bool killed = WIFSIGNALED(status);
  const std::string documents = query("SELECT count(*) FROM kb_documents");
  const std::string claimed = query("SELECT coalesce(sum(chunks), 0) FROM kb_documents");
  const std::string rows = query("SELECT count(*) FROM pdf_chunks");
  size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(hm::config::get_paths().root)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file() && name.rfind("app.db", 0) != 0) ++leftovers;
  }
  std::printf("killed during the store: %s\ndocuments: %s\nchunks claimed: %s\nchunk rows: %s\nother files: %zu\n",
              killed ? "yes" : "no (it ended first)", documents.c_str(), claimed.c_str(), rows.c_str(), leftovers);
  const bool whole_or_nothing = (documents == "0" && rows == "0") || (documents == "1" && claimed == rows);
  std::printf("whole or nothing: %s\n", whole_or_nothing && leftovers == 0 ? "yes" : "NO");
  return whole_or_nothing && leftovers == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  setenv("BRACKEN_SQLITE_VEC", HM_DEFAULT_SQLITE_VEC, 0);  // not beside this program, as it is beside the service
  try {
    if (a.size() == 5 && a[0] == "make-docs") {
      const fs::path dir = a[1];
      fs::create_directories(dir);
      const int docx = std::stoi(a[2]), text = std::stoi(a[3]);
      const size_t words = std::stoul(a[4]);
      for (int i = 0; i < docx; ++i) write_docx(dir / ("notes-" + std::to_string(i) + ".docx"), prose(words, 100 + i));
      for (int i = 0; i < text; ++i) write(dir / ("guide-" + std::to_string(i) + ".txt"), prose(words, 200 + i));
      return 0;
    }
    if (a.size() == 3 && a[0] == "make-text") {
      const size_t bytes = std::stoul(a[2]);
      std::ofstream out(a[1], std::ios::binary);
      size_t written = 0;
      for (unsigned seed = 1; written < bytes; ++seed) {
        auto piece = prose(100000, seed);
        if (written + piece.size() > bytes) piece.resize(bytes - written);
        out << piece;
        written += piece.size();
      }
      return 0;
    }
    if (a.size() == 3 && a[0] == "run") return run(a[1], a[2]);
    if (a.size() == 2 && a[0] == "memory") return memory(a[1]);
    if (a.size() == 3 && a[0] == "crash-store") return crash_store(a[1], std::stod(a[2]));
    if (a.size() == 3 && a[0] == "embed-file") return embed_file(a[1], a[2]);
    if (a.size() == 4 && a[0] == "short-model") return short_model(a[1], a[2], static_cast<uint32_t>(std::stoul(a[3])));
  } catch (const std::exception& e) {
    std::cerr << "ingest_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: ingest_bench make-docs DIR N_DOCX N_TEXT WORDS | make-text FILE BYTES | run FOLDER BATCH_DIR | "
               "memory FOLDER | crash-store FOLDER DELAY | embed-file MODEL FILE | short-model IN OUT TOKENS\n";
  return 2;
}
