// The service's fast paths beside the library calls they stand in for, on the same
// inputs, in pairs named <path>/library and <path>/ours:
//   head     an answer's head: Beast's response and serializer vs http::write_plain_head
//   event    a token event: boost::json::serialize vs json::write_event (the event form,
//            which serialize() cannot write; the pair shows what the form costs)
//   answer   a conversation list answer: boost::json::serialize vs json::write_compact
//   zim      50 pages at random from a freshly opened 3,000-page archive of 2 MiB zstd
//            clusters: libzim's Item::getData vs kb::ZimContentReader
//   vectors  k = 5 of 5,000 768-dimensional vectors: sqlite-vec's MATCH query vs
//            index::VectorScan
//   sample   a token from 151,936 logits at temperature 0.7: the whole sampler chain
//            over every token (what llama_sampler_sample does) vs llm::sample_token
//   sample-ties  the same, on logits whose ties fill the top 40
// bench/fast_paths.sh runs it with the pairs interleaved and prints their ratios.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <zim/archive.h>
#include <zim/item.h>
#include <zim/writer/creator.h>
#include <zim/writer/item.h>

#include "db/sqlite.hpp"
#include "http/wire.hpp"
#include "index/sqlite_vec_index.hpp"
#include "index/vector_scan.hpp"
#include "json/writer.hpp"
#include "kb/zim_content.hpp"
#include "llm/sampling.hpp"

namespace {
namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

// Times pairs of functions that do the same job on shared input, one through a library and one
// through the project's own code. Small inputs are built before the loop, while the archive, the
// vector table and the logits are function-local statics, made on first use and then reused by
// both halves of a pair. Fixture files go into a directory named after the process id, created on
// the first call here, which main deletes after the last benchmark. Where a project routine can
// decline its input, the benchmark reports an error instead of a time.
const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("hm-fast-paths-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Both head benchmarks copy this same body in every iteration, so that cost falls on both sides.
const std::string kHealth = R"({"status":"ok","version":"0.1.0","data_dir":"/d","active_model":null})";

void BM_HeadLibrary(benchmark::State& state) {
  for (auto _ : state) {
    // The response is built inside the loop because setting the fields is part of what producing a
    // head costs; 11 is Beast's way of writing HTTP/1.1.
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = kHealth;
    res.set(bhttp::field::access_control_allow_origin, "app://hollowmere");
    res.set(bhttp::field::vary, "Origin");
    res.keep_alive(true);
    // Derives Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr(res);
    // Makes the serializer hand out the header apart from the body; without it the first buffers
    // could include body bytes and the count would cover more than the head.
    sr.split(true);
    boost::beast::error_code ec;
    size_t bytes = 0;
    while (!sr.is_header_done()) {
      sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
        bytes += boost::asio::buffer_size(buffers);
        // The serializer advances only by what is consumed, so without this call the header would
        // never be done and the loop would not end.
        sr.consume(boost::asio::buffer_size(buffers));
      });
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_HeadOurs(benchmark::State& state) {
  // Both strings live outside the loop so that their storage can be reused from one iteration to
  // the next.
  std::string head;
  std::string body;
  for (auto _ : state) {
    head.clear();
    body = kHealth;
    hm::http::write_plain_head({200, "application/json", "", "app://hollowmere", true, body.size()}, head);
    benchmark::DoNotOptimize(head.data());
    benchmark::DoNotOptimize(body.data());
  }
}

boost::json::object token_event() { return {{"type", "token"}, {"text", " water, boil it for one minute"}}; }

boost::json::value conversation_list() {
  boost::json::array list;
  for (int i = 0; i < 50; ++i) {
    // Adding to a twelve-digit number keeps the last group at twelve digits: entry 7 ends in
    // 100000000007, and each id is 36 characters long like a real UUID.
    list.push_back(boost::json::object{{"id", "c0a8f1e2-6b4d-4f6e-9a1b-" + std::to_string(100000000000 + i)},
                                       {"title", "How do I make water safe to drink? \xe2\x80\x94 part " + std::to_string(i)},
                                       {"created_at", "2025-01-31T09:15:42.123456"},
                                       {"updated_at", "2025-01-31T09:16:02.654321"},
                                       {"message_count", 2 * i}});
  }
  return list;
}

void BM_EventLibrary(benchmark::State& state) {
  // Built once before the loop, so the timing covers writing the value and not constructing it.
  const boost::json::value v = token_event();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
}
void BM_EventOurs(benchmark::State& state) {
  const boost::json::value v = token_event();
  for (auto _ : state) benchmark::DoNotOptimize(hm::json::write_event(v));
}
void BM_AnswerLibrary(benchmark::State& state) {
  const boost::json::value v = conversation_list();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
}
void BM_AnswerOurs(benchmark::State& state) {
  const boost::json::value v = conversation_list();
  for (auto _ : state) benchmark::DoNotOptimize(hm::json::write_compact(v));
}

// An archive of 3,000 pages of 1-16 KB of text in libzim's default 2 MiB clusters,
// and 50 of its item indices at random.
struct ZimFixture {
  // Initialised before the constructor body runs, which needs the path to create the archive.
  fs::path file = scratch_dir() / "pages.zim";
  std::vector<uint32_t> picks;
  ZimFixture() {
    static const std::vector<std::string> words = {"water ", "boil ", "shelter ", "<p>", "</p>", "filter ",
                                                   "\xc3\xa9t\xc3\xa9 ", "ration ", "north ", "compass "};
    // A fixed seed gives the same page lengths and the same picks in every process, so separate
    // runs can be compared.
    std::mt19937 rng(42);
    zim::writer::Creator creator;
    creator.configVerbose(false).configNbWorkers(1);
    creator.startZimCreation(file.string());
    for (int i = 0; i < 3000; ++i) {
      std::string html;
      // Lengths run from 1,000 to 15,999 bytes, about 25 MB over all pages. In 2 MiB clusters that
      // is around a dozen, so 50 picks return to the same cluster several times.
      const size_t length = 1000 + rng() % 15000;
      while (html.size() < length) html += words[rng() % words.size()];
      creator.addItem(zim::writer::StringItem::create("page_" + std::to_string(i), "text/html",
                                                      "Page " + std::to_string(i),
                                                      zim::writer::Hints{{zim::writer::FRONT_ARTICLE, 1}}, html));
    }
    creator.finishZimCreation();
    // Reopened for reading because an entry's index is known only once the archive is finished.
    // Entries are ordered by path, so page_10 comes before page_2 and the creation number cannot
    // serve as the index.
    zim::Archive archive(file.string());
    for (int i = 0; i < 50; ++i) {
      // Picks may repeat, since each is drawn independently. Storing indices keeps the path lookup
      // out of the timed loops.
      picks.push_back(archive.getEntryByPath("page_" + std::to_string(rng() % 3000)).getItem().getIndex());
    }
  }
};

const ZimFixture& zim_fixture() {
  static const ZimFixture f;
  return f;
}

void BM_ZimLibrary(benchmark::State& state) {
  // Called before the loop so that writing the archive, on first use, is not timed.
  const auto& f = zim_fixture();
  for (auto _ : state) {
    // Each iteration gets a new archive object, so it does not start with clusters that object
    // unpacked in an earlier round. Opening and closing happen with the clock stopped.
    state.PauseTiming();
    auto archive = std::make_unique<zim::Archive>(f.file.string());
    state.ResumeTiming();
    size_t bytes = 0;
    // The argument true follows redirects. Summing the sizes gives the loop a result that the
    // optimiser has to keep.
    for (uint32_t index : f.picks) bytes += archive->getEntryByPath(index).getItem(true).getData().size();
    benchmark::DoNotOptimize(bytes);
    state.PauseTiming();
    archive.reset();
    state.ResumeTiming();
  }
}

void BM_ZimOurs(benchmark::State& state) {
  const auto& f = zim_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = std::make_unique<hm::kb::ZimContentReader>(f.file);
    state.ResumeTiming();
    size_t bytes = 0;
    for (uint32_t index : f.picks) {
      const auto content = reader->read(index);
      // An empty result means the reader declined the page. Carrying on would time less work than
      // the library side does, so the benchmark is marked as failed.
      if (!content) {
        state.SkipWithError("the reader left a page to libzim");
        return;
      }
      bytes += content->size();
    }
    benchmark::DoNotOptimize(bytes);
    state.PauseTiming();
    reader.reset();
    state.ResumeTiming();
  }
}

// 5,000 vectors in the index's sqlite-vec table, and a query.
struct VectorFixture {
  // Members are initialised in declaration order, so the database must stay above the index that
  // is constructed from it.
  hm::db::Sqlite sqlite{scratch_dir() / "app.db"};
  hm::index::SqliteVecIndex index{sqlite, HM_DEFAULT_SQLITE_VEC};
  std::vector<float> query;
  std::optional<hm::index::VectorScan> scan;  // opened once, as the index opens it
  VectorFixture() {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    auto random_vector = [&] {
      std::vector<float> v(hm::index::kEmbeddingDim);
      for (auto& x : v) x = normal(rng);
      return v;
    };
    // All rows go in through one write() call and one statement, which is reset before each new
    // pair of values is bound. The vec_chunks table must already exist here, so the index has to
    // be constructed first.
    sqlite.write([&](hm::db::Connection& c) {
      hm::db::Statement insert(c, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?, ?)");
      for (int64_t id = 1; id <= 5000; ++id) {
        const auto v = random_vector();
        insert.reset();
        // The vector is stored as its raw floats: 768 of them make a blob of 3,072 bytes.
        insert.bind(1, id).bind_blob(2, v.data(), v.size() * sizeof(float)).run();
      }
    });
    // Drawn after the stored vectors from the same generator, so it is a new point and not a copy
    // of a row.
    query = random_vector();
    scan = sqlite.read([](hm::db::Connection& c) {
      return hm::index::VectorScan::open(c, "vec_chunks", hm::index::kEmbeddingDim);
    });
  }
};

VectorFixture& vector_fixture() {
  static VectorFixture f;
  return f;
}

void BM_VectorsLibrary(benchmark::State& state) {
  auto& f = vector_fixture();
  for (auto _ : state) {
    const size_t found = f.sqlite.read([&](hm::db::Connection& c) {
      // The statement is constructed anew in every iteration, so that cost belongs to the library
      // figure.
      hm::db::Statement s(c,
                          "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = 5 ORDER BY distance");
      s.bind_blob(1, f.query.data(), f.query.size() * sizeof(float));
      size_t n = 0;
      while (s.step()) ++n;
      return n;
    });
    benchmark::DoNotOptimize(found);
  }
}

void BM_VectorsOurs(benchmark::State& state) {
  auto& f = vector_fixture();
  // open() can come back empty, and the benchmark then stops with a message before anything is
  // timed.
  if (!f.scan) {
    state.SkipWithError("the scan does not know this sqlite-vec");
    return;
  }
  for (auto _ : state) {
    const auto found = f.sqlite.read([&](hm::db::Connection& c) { return f.scan->nearest(c, f.query.data(), 5); });
    // With 5,000 rows stored, a complete answer has exactly five entries; fewer would mean the two
    // sides did different work.
    if (!found || found->size() != 5) {
      state.SkipWithError("the scan gave up on the stored data");
      return;
    }
    benchmark::DoNotOptimize(found->data());
  }
}

// A fresh set of logits for each draw would cost more than the draw; eight sets are
// taken in turn. Spread logits are drawn from a normal distribution; tied ones have
// the shape of the generated bench model's: one winner over logits that are equal
// but for rounding, so that ties fill the top 40.
enum class Logits { spread, tied };
// The first call builds both kinds, whichever is asked for: 8 sets of 151,936 floats come to about
// 4.9 MB per kind.
const std::vector<std::vector<float>>& logit_sets(Logits kind) {
  static const auto make = [](Logits k) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<std::vector<float>> out(8, std::vector<float>(151936));
    for (auto& set : out) {
      // Tied logits take one of three values, 12, 12 + 1/1024 or 12 + 2/1024, all exact in a
      // float. About 50,000 tokens therefore share the highest of them and compete for the 39
      // places the winner leaves in the top 40.
      for (auto& x : set) x = k == Logits::spread ? normal(rng) : 12.0f + static_cast<float>(rng() % 3) / 1024.0f;
      if (k == Logits::tied) set[rng() % set.size()] = 30.0f;
    }
    return out;
  };
  static const auto spread = make(Logits::spread);
  static const auto tied = make(Logits::tied);
  return kind == Logits::spread ? spread : tied;
}

void BM_SampleLibrary(benchmark::State& state) {
  // The benchmark argument is cast straight to the enum, so 0 must remain spread and 1 tied to
  // match the registrations below.
  const auto& sets = logit_sets(static_cast<Logits>(state.range(0)));
  llama_sampler* chain = hm::llm::make_sampler(0.7, 1234);
  std::vector<llama_token_data> all;
  size_t turn = 0;
  for (auto _ : state) {
    const auto& logits = sets[turn++ % sets.size()];
    // The candidates are rebuilt each time because the samplers reorder, cut and rescale the array
    // in place.
    all.clear();
    for (size_t i = 0; i < logits.size(); ++i) all.push_back({static_cast<llama_token>(i), logits[i], 0.0f});
    // The -1 says that no token is selected yet, and false that the candidates are not sorted.
    llama_token_data_array cur{all.data(), all.size(), -1, false};
    llama_sampler_apply(chain, &cur);
    // selected is a position in the candidate array, not a token id, and the array may have been
    // reordered, so the id is read from the entry. This needs a chain whose last step makes a
    // selection.
    const llama_token t = cur.data[cur.selected].id;
    llama_sampler_accept(chain, t);
    benchmark::DoNotOptimize(t);
  }
  llama_sampler_free(chain);
}

void BM_SampleOurs(benchmark::State& state) {
  const auto& sets = logit_sets(static_cast<Logits>(state.range(0)));
  // Same temperature and seed as the library side. The caller owns the chain and frees it after
  // the loop.
  llama_sampler* chain = hm::llm::make_sampler(0.7, 1234);
  std::vector<llama_token_data> scratch;
  size_t turn = 0;
  for (auto _ : state) {
    const auto& logits = sets[turn++ % sets.size()];
    // The scratch vector is kept between calls so that its storage can be reused.
    benchmark::DoNotOptimize(
        hm::llm::sample_token(chain, logits.data(), static_cast<int32_t>(logits.size()), scratch));
  }
  llama_sampler_free(chain);
}

BENCHMARK(BM_HeadLibrary)->Name("head/library");
BENCHMARK(BM_HeadOurs)->Name("head/ours");
BENCHMARK(BM_EventLibrary)->Name("event/library");
BENCHMARK(BM_EventOurs)->Name("event/ours");
BENCHMARK(BM_AnswerLibrary)->Name("answer/library");
BENCHMARK(BM_AnswerOurs)->Name("answer/ours");
BENCHMARK(BM_ZimLibrary)->Name("zim/library")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZimOurs)->Name("zim/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorsLibrary)->Name("vectors/library")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorsOurs)->Name("vectors/ours")->Unit(benchmark::kMillisecond);
// Google Benchmark appends the argument to the reported name, so this one appears as
// sample/library/0; whatever picks out the pairs by name has to allow for that.
BENCHMARK(BM_SampleLibrary)->Name("sample/library")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOurs)->Name("sample/ours")->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleLibrary)->Name("sample-ties/library")->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOurs)->Name("sample-ties/ours")->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Runs after the last benchmark, since the fixtures' files are needed until then. The error code
  // keeps a failed removal from throwing out of main.
  fs::remove_all(scratch_dir(), ec);
  return 0;
}
