// Writing stream events: each event made as its record and written by the record
// writer, beside the same event built by hand as a JSON object (the form the records
// replaced), both framed by http::sse_frame as the connection frames them. The chat
// token is the hot one (one per generated piece); done, an ingestion step and a
// download record are here for completeness.
//
//   build/bench/stream_events_bench [events per round (default 200000)] [rounds (default 15)]
//
// Rounds alternate between the two forms, so that both meet the same machine; each
// line gives the median ns per event of each form and their ratio (record / hand).
// The frames of the two forms are compared first: a difference ends the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "http/sse.hpp"
#include "schemas/chat.hpp"
#include "schemas/kb.hpp"
#include "schemas/models.hpp"

namespace {
using Clock = std::chrono::steady_clock;
using namespace hm;

// Pieces as a chat model yields them: short, now and then non-ASCII.
const std::vector<std::string> kPieces = {"Boil", " water", " for", " one", " minute", ",", " then", " let",
                                          " it", " cool", ".", "\n\n", " Caf\xC3\xA9", " \xE2\x80\x94", " [S1]"};

std::vector<schema::Source> five_sources() {
  std::vector<schema::Source> out;
  for (const char* label : {"S1", "S2", "S3", "S4", "S5"}) {
    out.push_back({label, "reference", "Field manual.pdf", "page 12", std::string(400, 'x')});
  }
  return out;
}

struct Pair {
  const char* name;
  std::function<std::string(size_t)> record, hand;  // the frame of event i
};

double ns_per_event(const std::function<std::string(size_t)>& make, size_t n, size_t& sink) {
  const auto t0 = Clock::now();
  for (size_t i = 0; i < n; ++i) sink += make(i).size();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const auto sources = five_sources();
  const std::string id = "0123456789abcdef0123456789abcdef";
  const schema::ChatDone done{.message_id = id, .sources = sources};

  const std::vector<Pair> pairs = {
      // Each form starts from the piece as the generation hands it over, and takes it
      // as the chat does.
      {"chat token",
       [](size_t i) {
         std::string piece = kPieces[i % kPieces.size()];
         return http::sse_frame(schema::record_to_json(schema::ChatToken{.content = std::move(piece)}));
       },
       [](size_t i) {
         std::string piece = kPieces[i % kPieces.size()];
         return http::sse_frame(boost::json::object{{"type", "token"}, {"content", std::move(piece)}});
       }},
      // The chat moves its sources into the record; a copy made here each time would
      // weigh on the record's side only, so the record is made once.
      {"chat done, 5 sources", [&](size_t) { return http::sse_frame(schema::record_to_json(done)); },
       [&](size_t) {
         return http::sse_frame(
             boost::json::object{{"type", "done"}, {"message_id", id}, {"sources", schema::to_json(sources)}});
       }},
      {"ingestion embedding",
       [](size_t i) {
         return http::sse_frame(schema::record_to_json(schema::IngestEvent{schema::IngestEmbedding{
             .file = "manual.pdf", .index = 1, .total = 3, .chunks_done = static_cast<int64_t>(i), .chunks_total = 40}}));
       },
       [](size_t i) {
         boost::json::object o{
             {"type", "progress"}, {"file", "manual.pdf"}, {"index", 1}, {"total", 3}, {"stage", "embedding"}};
         o["chunks_done"] = static_cast<int64_t>(i);
         o["chunks_total"] = int64_t{40};
         return http::sse_frame(o);
       }},
      {"download placeholder",
       [](size_t) { return http::sse_frame(schema::record_to_json(schema::DownloadPending{.model_id = "qwen2.5-0.5b"})); },
       [](size_t) { return http::sse_frame(boost::json::object{{"model_id", "qwen2.5-0.5b"}, {"status", "pending"}}); }},
  };

  size_t sink = 0;
  std::printf("%-22s %12s %12s %8s\n", "event", "record ns", "by hand ns", "ratio");
  for (const auto& p : pairs) {
    for (size_t i = 0; i < kPieces.size(); ++i) {
      if (p.record(i) != p.hand(i)) {
        std::fprintf(stderr, "%s: the two forms differ:\n%s%s", p.name, p.record(i).c_str(), p.hand(i).c_str());
        return 1;
      }
    }
    const size_t count = p.name == pairs[0].name ? n : n / 10;
    std::vector<double> record, hand;
    for (int r = 0; r < rounds; ++r) {
      // Which goes first alternates too, so that neither always follows the other.
      if (r % 2) {
        hand.push_back(ns_per_event(p.hand, count, sink));
        record.push_back(ns_per_event(p.record, count, sink));
      } else {
        record.push_back(ns_per_event(p.record, count, sink));
        hand.push_back(ns_per_event(p.hand, count, sink));
      }
    }
    const double a = median(record), b = median(hand);
    std::printf("%-22s %12.1f %12.1f %8.3f\n", p.name, a, b, a / b);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "(%zu bytes written)\n", sink);
  return 0;
}
