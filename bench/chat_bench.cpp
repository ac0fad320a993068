// The chat route as the desktop shell meets it: the service executable as a child
// process, a client that reads the event stream, and llama.cpp's llama-bench on the
// same model file and thread count in the same run.
//
//   1. generation, on the Q4_K_M and the F16 file: tokens per second of the
//      `token` events of 128-token replies, against llama-bench tg128 at the same
//      context depth;
//   2. on both files, the time to the first token of new conversations, without a
//      knowledge base, against llama.cpp's own time for the prompt tokens the
//      engine computed (llama-bench pp at the same depth), median and p90, split
//      into the service's steps (the engine logs them with BRACKEN_LOG_PROMPTS=1);
//   3. turn 10 of a conversation: time to the first token against the same turn in
//      a service started afresh on the data from before it (and llama-bench);
//   4. a 30-turn conversation that outgrows the default context: time to the first
//      token of the turns after the first cut against the same turns sent cold;
//   5. with 5 references of 1,000 chunks and one 10,000-article ZIM archive: time
//      to the first token, and the retrieval split into query embedding, vector
//      search and ZIM search;
//      the vector search beside an exact k = 5 scan of the same vectors in a plain
//      loop, which is bound by memory bandwidth.
//
// Driven by bench/chat_bench.sh, which builds the models and the peer and passes
// them in HM_BENCH_BACKEND, HM_BENCH_CHAT_MODEL (a real-shape chat model whose
// replies always run to their token limit), HM_BENCH_CHAT_MODEL_F16 (the same in
// F16), HM_BENCH_EMBED_MODEL, HM_BENCH_ZIM,
// HM_BENCH_LLAMA_BENCH and HM_BENCH_THREADS. Without them it prints how to run it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config.hpp"
#include "db/chat_store.hpp"
#include "db/sqlite.hpp"
#include "download/manager.hpp"
#include "index/sqlite_vec_index.hpp"
#include "kb/zim.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"
#include "rag/embeddings.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string need(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string("missing ") + name);
  return v;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double p90(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

// ---- the service --------------------------------------------------------------------

class Service {
 public:
  Service(const fs::path& exe, const fs::path& data) : log_(data / "service.log") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out[1], 1);
      dup2(err, 2);
      close(out[0]);
      setenv("BRACKEN_DATA_DIR", data.c_str(), 1);
      setenv("BRACKEN_PORT", "0", 1);
      setenv("BRACKEN_LOG_PROMPTS", "1", 1);
      setenv("BRACKEN_HUB_URL", "http://127.0.0.1:9", 1);
      setenv("BRACKEN_KIWIX_URL", "http://127.0.0.1:9", 1);
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    if (line.rfind("READY ", 0) != 0) throw std::runtime_error("the service did not start: " + log());
    port_ = std::stoi(line.substr(6));
  }
  ~Service() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  int port() const { return port_; }
  std::string log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Tokens and reused tokens of the last prompt the engine logged.
  std::pair<size_t, size_t> last_prompt() const {
    static const std::regex line(R"(Prompt of (\d+) tokens, (\d+) reused)");
    const std::string text = log();
    std::pair<size_t, size_t> out{0, 0};
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out = {std::stoul((*it)[1]), std::stoul((*it)[2])};
    }
    return out;
  }

  // The engine's steps before the first token of the last reply, in milliseconds:
  // format, tokenize, reuse, prompt, sample. With `reply`, its steps over the rest
  // of the reply instead: decode, sample, save.
  std::vector<std::pair<std::string, double>> last_steps(bool reply = false) const {
    static const std::regex first(R"(First token: [0-9.]+ ms in the engine \(([^)]*)\))");
    static const std::regex rest(R"(Reply of [0-9]+ tokens: [0-9.]+ ms in the engine \(([^)]*)\))");
    const std::regex& line = reply ? rest : first;
    static const std::regex step(R"(([a-z]+) ([0-9.]+) ms)");
    const std::string text = log();
    std::string last;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) last = (*it)[1];
    std::vector<std::pair<std::string, double>> out;
    for (std::sregex_iterator it(last.begin(), last.end(), step), end; it != end; ++it) {
      out.emplace_back((*it)[1], std::stod((*it)[2]));
    }
    return out;
  }

 private:
  fs::path log_;
  int pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// ---- a minimal HTTP client ---------------------------------------------------------

// The service prints READY before it listens: a refused connection is tried again
// for a few seconds.
int connect_to(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    usleep(25000);
  }
  throw std::runtime_error("cannot connect to the service");
}

void send_request(int fd, int port, const std::string& method, const std::string& target, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    const ssize_t n = write(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) throw std::runtime_error("write");
    sent += static_cast<size_t>(n);
  }
}

// Reads one answer as it arrives: the head, then the body, de-chunked.
class Answer {
 public:
  Answer(int port, const std::string& method, const std::string& target, const std::string& body = "")
      : fd_(connect_to(port)) {
    send_request(fd_, port, method, target, body);
    size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) throw std::runtime_error("no answer");
    }
    const std::string head = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    status_ = std::stoi(head.substr(9, 3));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
  }
  ~Answer() { close(fd_); }
  int status() const { return status_; }

  // The next server-sent event's payload, or nothing at the end.
  std::optional<std::string> next_event() {
    size_t end;
    while ((end = body_.find("\n\n")) == std::string::npos) {
      if (!more_body()) return std::nullopt;
    }
    std::string event = body_.substr(0, end);
    body_.erase(0, end + 2);
    if (event.rfind("data: ", 0) == 0) event.erase(0, 6);
    return event;
  }
  std::string whole_body() {
    while (more_body()) {
    }
    return body_;
  }

 private:
  bool fill() {
    char buf[65536];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool more_body() {
    if (!chunked_) {
      if (raw_.empty() && !fill()) return false;
      body_ += raw_;
      raw_.clear();
      return true;
    }
    while (true) {
      const size_t line = raw_.find("\r\n");
      if (line != std::string::npos) {
        const size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
        if (size == 0) return false;
        if (raw_.size() >= line + 2 + size + 2) {
          body_ += raw_.substr(line + 2, size);
          raw_.erase(0, line + 2 + size + 2);
          return true;
        }
      }
      if (!fill()) return false;
    }
  }

  int fd_;
  int status_ = 0;
  bool chunked_ = false;
  std::string raw_, body_;
};

boost::json::value call(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  Answer a(port, method, target, body);
  const std::string text = a.whole_body();
  if (a.status() != 200) throw std::runtime_error(method + " " + target + " answered " + std::to_string(a.status()) + ": " + text);
  return boost::json::parse(text);
}

struct ChatRun {
  std::string conversation_id;
  double start_ms = 0;                // request sent -> `start`
  double first_token_ms = 0;          // request sent -> first `token`
  std::vector<double> token_ms;       // arrival of every `token`
  std::string end_type;
};

ChatRun chat(int port, const std::string& content, const std::string& conversation_id = "") {
  boost::json::object body{{"content", content}};
  if (!conversation_id.empty()) body["conversation_id"] = conversation_id;
  ChatRun run;
  const auto t0 = Clock::now();
  Answer a(port, "POST", "/api/chat", boost::json::serialize(body));
  if (a.status() != 200) throw std::runtime_error("chat answered " + std::to_string(a.status()) + ": " + a.whole_body());
  while (auto e = a.next_event()) {
    const double t = ms_since(t0);
    const auto ev = boost::json::parse(*e).as_object();
    const std::string type(ev.at("type").as_string());
    if (type == "start") {
      run.start_ms = t;
      run.conversation_id = std::string(ev.at("conversation_id").as_string());
    } else if (type == "token") {
      if (run.token_ms.empty()) run.first_token_ms = t;
      run.token_ms.push_back(t);
    } else {
      run.end_type = type;
      if (type == "error") throw std::runtime_error("chat failed: " + std::string(ev.at("error").as_string()));
    }
  }
  return run;
}

// Request sent -> first `token`; the reply is then abandoned (nothing is stored).
double first_token_alone(int port, const std::string& content, const std::string& conversation_id) {
  boost::json::object body{{"content", content}, {"conversation_id", conversation_id}};
  const auto t0 = Clock::now();
  Answer a(port, "POST", "/api/chat", boost::json::serialize(body));
  while (auto e = a.next_event()) {
    const auto ev = boost::json::parse(*e).as_object();
    if (ev.at("type") == "token") return ms_since(t0);
    if (ev.at("type") == "error") throw std::runtime_error("chat failed: " + std::string(ev.at("error").as_string()));
  }
  throw std::runtime_error("the chat ended without a token");
}

// ---- llama-bench ---------------------------------------------------------------------

struct Peer {
  double avg_ms = 0;
  double avg_ts = 0;
  std::vector<double> samples_ms;  // one per repetition
};

Peer llama_bench_once(const std::string& model, const std::string& args, const std::string& env_prefix) {
  const std::string cmd = env_prefix + need("HM_BENCH_LLAMA_BENCH") + " -m " + model + " -t " + need("HM_BENCH_THREADS") + " " +
                          args + " -o jsonl 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run llama-bench");
  std::string last;
  char buf[8192];
  while (fgets(buf, sizeof buf, p)) {
    if (buf[0] == '{') last = buf;
  }
  pclose(p);
  if (last.empty()) throw std::runtime_error("llama-bench gave nothing for: " + args);
  const auto row = boost::json::parse(last).as_object();
  Peer out{boost::json::value_to<double>(row.at("avg_ns")) / 1e6, boost::json::value_to<double>(row.at("avg_ts")), {}};
  for (const auto& ns : row.at("samples_ns").as_array()) out.samples_ms.push_back(boost::json::value_to<double>(ns) / 1e6);
  return out;
}

// llama-bench on one model file, in its faster way of waiting. Its OpenMP threads
// spin while they wait, which is fastest on an idle machine and many times slower
// when another process wants a core. Which way is faster is settled once, before any
// timed run, so that each timed run of the peer is one run, as each chat is: the
// faster of two runs on one side only would favour that side.
class LlamaBench {
 public:
  explicit LlamaBench(std::string model) : model_(std::move(model)) {
    const std::string probe = "-p 0 -n 64 -r 2";
    const double spinning = llama_bench_once(model_, probe, "").avg_ms;
    const double passive = llama_bench_once(model_, probe, kPassive).avg_ms;
    if (passive < spinning) env_ = kPassive;
    std::printf("llama-bench on %s waits %s (tg64: spinning %.1f ms, passive %.1f ms)\n",
                fs::path(model_).filename().c_str(), env_.empty() ? "spinning" : "passively", spinning, passive);
  }
  const std::string& model() const { return model_; }
  Peer run(const std::string& args) const { return llama_bench_once(model_, args, env_); }

 private:
  static constexpr const char* kPassive = "OMP_WAIT_POLICY=PASSIVE ";
  std::string model_;
  std::string env_;
};

// ---- fixtures --------------------------------------------------------------------------

const std::vector<std::string> kWords = {
    "water", "purify", "boil", "filter", "shelter", "tarp", "fire", "tinder", "snake", "bite", "bandage", "splint",
    "fracture", "bleeding", "burn", "compass", "radio", "battery", "solar", "food", "ration", "knot", "rope",
    "knife", "repair", "engine", "pipe", "leak", "roof", "stove", "fuel", "the", "and", "of", "with", "keep",
    "clean", "safe", "cold", "warm", "dry", "wet", "cover", "press", "hold", "wait", "check", "pack"};

std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + kWords[rng() % kWords.size()];
  return out;
}

const std::vector<std::string> kQuestions = {
    "How do I purify water without a filter?", "What should I do about a snake bite?",
    "How do I splint a broken arm?",           "How can I start a fire with wet tinder?",
    "How do I fix a leaking pipe?",            "How do I keep a battery charged with solar power?",
    "What knot holds a tarp shelter best?",    "How do I treat a burn on the hand?",
    "How long does boiled water stay safe?",   "How do I store food rations in the cold?"};

// Five references of 1,000 chunks (ten documents of 100 chunks each), stored with
// random unit vectors: the vector search costs the same whatever the vectors are.
// Returns the vectors, one after another.
std::vector<float> fill_references(const fs::path& data) {
  std::vector<float> all;
  hm::db::Sqlite sqlite(data / "app.db");
  hm::db::ChatStore chats(sqlite);  // the tables the service makes first
  hm::index::SqliteVecIndex db(sqlite, HM_DEFAULT_SQLITE_VEC);
  if (!db.vectors_available()) throw std::runtime_error("sqlite-vec did not load");
  std::mt19937 rng(20260516);
  std::normal_distribution<float> normal;
  for (int r = 0; r < 5; ++r) {
    const std::string folder = "/home/user/reference-" + std::to_string(r);
    db.add_reference(folder, "reference-" + std::to_string(r));
    for (int d = 0; d < 10; ++d) {
      std::vector<hm::index::DocumentItem> items;
      for (int c = 0; c < 100; ++c) {
        hm::index::DocumentItem item;
        item.page = 1 + c / 4;
        item.text = words(rng, 400);
        item.embedding.resize(hm::index::kEmbeddingDim);
        double norm = 0;
        for (auto& x : item.embedding) {
          x = normal(rng);
          norm += static_cast<double>(x) * x;
        }
        for (auto& x : item.embedding) x = static_cast<float>(x / std::sqrt(norm));
        all.insert(all.end(), item.embedding.begin(), item.embedding.end());
        items.push_back(std::move(item));
      }
      db.add_document(folder + "/manual-" + std::to_string(d) + ".pdf", folder, 25, items);
    }
  }
  return all;
}

// The k nearest of `vectors` (rows of `query.size()` floats) by squared Euclidean
// distance, exactly, in one pass.
std::vector<size_t> exact_scan(const std::vector<float>& vectors, const std::vector<float>& query, size_t k) {
  const size_t dim = query.size();
  std::vector<std::pair<float, size_t>> best;
  for (size_t row = 0; row * dim < vectors.size(); ++row) {
    const float* v = vectors.data() + row * dim;
    // Independent partial sums, so that the compiler may use vector lanes.
    float acc[16] = {};
    size_t i = 0;
    for (; i + 16 <= dim; i += 16) {
      for (size_t j = 0; j < 16; ++j) acc[j] += (v[i + j] - query[i + j]) * (v[i + j] - query[i + j]);
    }
    for (; i < dim; ++i) acc[0] += (v[i] - query[i]) * (v[i] - query[i]);
    float d = 0;
    for (float a : acc) d += a;
    if (best.size() < k || d < best.back().first) {
      if (best.size() == k) best.pop_back();
      best.insert(std::upper_bound(best.begin(), best.end(), std::make_pair(d, row)), {d, row});
    }
  }
  std::vector<size_t> rows;
  for (const auto& b : best) rows.push_back(b.second);
  return rows;
}

void link_model(const fs::path& data, const std::string& id, const fs::path& file) {
  fs::create_directories(data / "models");
  fs::create_symlink(file, data / "models" / hm::llm::get_model(id)->filename);
}

const std::string kChatId = "qwen2.5-0.5b-instruct";

// ---- the measurements ----------------------------------------------------------------

// Generation speed and the service's time before the first token, for one model
// file (`label` names its format).
void generation_and_service_time(const fs::path& root, const std::string& label, const LlamaBench& peer_bench) {
  const std::string& model = peer_bench.model();
  const fs::path data = root / ("plain-" + label);
  link_model(data, kChatId, model);
  Service s(need("HM_BENCH_BACKEND"), data);
  call(s.port(), "POST", "/api/models/load", R"({"model_id":")" + kChatId + "\"}");
  call(s.port(), "PUT", "/api/settings", R"({"max_tokens": 128})");
  chat(s.port(), kQuestions[0]);  // warms up, and gives the depth of the replies to come

  // The two sides take turns, each reply between two runs of the peer, so that a
  // machine speeding up or slowing down during a pair weighs on both alike: each
  // reply's ratio is to the mean of the peer's runs on either side of it. Those two
  // runs of one program, side by side, show how far the machine alone moves a
  // ratio here. One pair's ratio moves by several per cent with the machine, and a
  // median of seven pairs still moved by two from one run to the next: fifteen.
  constexpr int kReplies = 15;
  std::vector<double> rates, peer_rates, pair_ratios, peer_repeats, outside;
  std::vector<std::pair<std::string, std::vector<double>>> per_token;
  size_t depth = s.last_prompt().first;
  const auto peer_run = [&] {
    return peer_bench.run("-p 0 -n 128 -d " + std::to_string(depth) + " -r 1").avg_ts;
  };
  peer_rates.push_back(peer_run());
  for (int i = 0; i < kReplies; ++i) {
    const auto run = chat(s.port(), kQuestions[static_cast<size_t>(i) % kQuestions.size()]);
    if (run.token_ms.size() != 128) throw std::runtime_error("a reply of 128 tokens was expected");
    const double span = run.token_ms.back() - run.token_ms.front();
    rates.push_back(127.0 / span * 1000.0);
    // The engine's time for tokens 2 to 128 (the save after the last is left out),
    // and what the client waited beyond it: the generation runs ahead of the
    // stream, so that is the time the engine spent between its steps.
    double engine = 0;
    const auto steps = s.last_steps(true);
    if (per_token.empty()) {
      for (const auto& [name, ms] : steps) per_token.push_back({name, {}});
    }
    for (size_t k = 0; k < steps.size() && k < per_token.size(); ++k) {
      per_token[k].second.push_back(steps[k].second / 127.0);
      if (steps[k].first != "save") engine += steps[k].second;
    }
    outside.push_back((span - engine) / 127.0);
    depth = s.last_prompt().first;
    peer_rates.push_back(peer_run());
    const double before = peer_rates[peer_rates.size() - 2], after = peer_rates.back();
    pair_ratios.push_back(rates.back() / ((before + after) / 2));
    peer_repeats.push_back(after / before);
  }
  const double ours = median(rates);
  const double peer = median(peer_rates);
  const auto range = [](const std::vector<double>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return std::make_pair(*lo, *hi);
  };
  std::printf("\n== %s: generation through POST /api/chat (128-token replies, client reading the stream)\n",
              label.c_str());
  std::printf("service      %8.2f tokens/s  (median of %d; after a prompt of %zu tokens)\n", ours, kReplies, depth);
  std::printf("llama-bench  %8.2f tokens/s  (tg128 at the same depth, median of %zu runs, one before and after "
              "each reply)\n",
              peer, peer_rates.size());
  std::printf("ratio        %8.3f  (median of the %d replies' ratios to the peer's runs beside them, %.3f to %.3f; "
              "of the medians %.3f; aim >= 0.98)\n",
              median(pair_ratios), kReplies, range(pair_ratios).first, range(pair_ratios).second, ours / peer);
  std::printf("llama-bench against itself: %.3f  (median of each run over the one before it, %.3f to %.3f: what "
              "the machine alone moves a ratio)\n",
              median(peer_repeats), range(peer_repeats).first, range(peer_repeats).second);
  std::printf("per token (medians):");
  for (const auto& [name, v] : per_token) {
    if (name != "save") std::printf(" %s %.3f ms,", name.c_str(), median(v));
  }
  std::printf(" between the engine's steps %.3f ms (the generation handing a token over, or waiting for the stream; "
              "the write and the client overlap the next decode)\n",
              median(outside));
  for (const auto& [name, v] : per_token) {
    if (name == "save") std::printf("the state put aside after the last token: %.2f ms\n", median(v) * 127.0);
  }

  // New conversations, each sharing only the system prompt with the one before.
  call(s.port(), "PUT", "/api/settings", R"({"max_tokens": 16})");
  std::vector<double> before_start, first_token, computed, reused, peer_ms;
  std::vector<std::pair<std::string, std::vector<double>>> steps;
  std::vector<double> after_peer;  // the untimed conversation after each llama-bench run
  const auto own_of_last = [&s](const ChatRun& run) {
    for (const auto& [name, ms] : s.last_steps()) {
      if (name == "prompt") return run.first_token_ms - ms;
    }
    throw std::runtime_error("the service logged no prompt step");
  };
  for (int i = 0; i < 20; ++i) {
    const std::string& question = kQuestions[static_cast<size_t>(i) % kQuestions.size()];
    const auto run = chat(s.port(), question);
    const auto [tokens, kept] = s.last_prompt();
    before_start.push_back(run.start_ms);
    first_token.push_back(run.first_token_ms);
    computed.push_back(static_cast<double>(tokens - kept));
    reused.push_back(static_cast<double>(kept));
    const auto logged = s.last_steps();
    if (logged.empty()) throw std::runtime_error("the service logged no first-token steps");
    if (steps.empty()) {
      for (const auto& [name, ms] : logged) steps.push_back({name, {}});
    }
    if (logged.size() != steps.size()) throw std::runtime_error("the service logged other first-token steps");
    for (size_t k = 0; k < logged.size(); ++k) steps[k].second.push_back(logged[k].second);
    // Each conversation is paired with llama-bench's time for its own new tokens at its
    // own depth, run just after it, so that the machine's drift weighs on both alike.
    const auto p = peer_bench.run("-p " + std::to_string(tokens - kept) + " -n 0 -d " + std::to_string(kept) + " -r 1");
    peer_ms.push_back(p.samples_ms.at(0));
    // llama-bench times its run after an untimed one of its own, and the first chat
    // after it meets the caches it has filled: the service gets the same warm-up. The
    // same question leaves the context as the timed one did, so the next conversation
    // reuses what it would have.
    if (i + 1 < 20) after_peer.push_back(own_of_last(chat(s.port(), question)));
  }
  const auto n = static_cast<long>(median(computed));
  const auto d = static_cast<long>(median(reused));
  std::printf("\n== %s: time to the first token, no knowledge base (20 new conversations)\n", label.c_str());
  std::printf("request -> first token    median %7.2f ms   p90 %7.2f ms\n", median(first_token), p90(first_token));
  std::printf("llama-bench pp%ld @ d%ld    median %7.2f ms   p90 %7.2f ms  (20 runs, one after each conversation)\n",
              n, d, median(peer_ms), p90(peer_ms));
  std::vector<double> paired;
  for (size_t i = 0; i < first_token.size(); ++i) paired.push_back(first_token[i] - peer_ms[i]);
  std::printf("difference                median %7.2f ms   p90 %7.2f ms  (aim: within 5 ms)\n",
              median(first_token) - median(peer_ms), p90(first_token) - p90(peer_ms));
  std::printf("  per pair                median %7.2f ms   p90 %7.2f ms  (each conversation less the llama-bench run "
              "after it)\n",
              median(paired), p90(paired));
  std::printf("prompt tokens computed    median %ld (after %ld reused: the system prompt)\n", n, d);
  // The service's own time, per conversation: its request -> first token less the
  // engine's decode of the prompt, the one step that llama.cpp's time also holds.
  // A difference of two medians would carry both sides' run-to-run swing instead.
  std::vector<double> own, rest;
  for (size_t i = 0; i < first_token.size(); ++i) {
    double engine = 0, prompt = 0;
    for (const auto& [name, v] : steps) {
      engine += v[i];
      if (name == "prompt") prompt = v[i];
    }
    own.push_back(first_token[i] - prompt);
    rest.push_back(first_token[i] - engine);
  }
  // The handler stores the question while the engine reads the prompt, and sends
  // `start` once both are done, just before the first token.
  std::printf("split (medians):");
  for (const auto& [name, v] : steps) std::printf(" %s %.2f ms,", name.c_str(), median(v));
  std::printf(" outside the engine's steps (handler, hand-off, writes) %.2f ms; request -> start %.2f ms\n",
              median(rest), median(before_start));
  std::printf("service's own time         median %7.2f ms   p90 %7.2f ms  (request -> first token less the prompt's "
              "decode, per conversation; aim: under 5 ms)\n",
              median(own), p90(own));
  // In order, so that a slow one can be told from the rest.
  std::printf("  per conversation, in order:");
  for (const double ms : own) std::printf(" %.2f", ms);
  std::printf(" ms\n");
  std::printf("  the untimed warm-up after each llama-bench run, own time:");
  for (const double ms : after_peer) std::printf(" %.2f", ms);
  std::printf(" ms\n");
}

// The handler's four database steps without a knowledge base, each its own
// transaction, on a copy of the same database file. Its two writes run beside the
// prompt's decode while the engine is free, so they are not part of the own time.
void database_steps(const fs::path& root) {
  const fs::path file = root / "steps.db";
  fs::copy_file(root / "plain-Q4_K_M" / "app.db", file);
  hm::db::Sqlite sqlite(file);
  hm::db::ChatStore db(sqlite);
  std::vector<double> create, settings, history, store;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    const auto conv = db.create_conversation(kQuestions[0], kChatId);
    create.push_back(ms_since(t0));
    t0 = Clock::now();
    db.get_settings();
    settings.push_back(ms_since(t0));
    t0 = Clock::now();
    db.get_messages(conv.conversation_id);
    history.push_back(ms_since(t0));
    t0 = Clock::now();
    db.add_message(conv.conversation_id, "user", kQuestions[0]);
    store.push_back(ms_since(t0));
  }
  std::printf("  the handler's database steps alone: create_conversation %.2f ms, get_settings %.2f ms, get_messages "
              "%.2f ms, add_message %.2f ms (medians; each write is a committed transaction, run beside the prompt's "
              "decode)\n",
              median(create), median(settings), median(history), median(store));
}

void turn_ten(const fs::path& root, const LlamaBench& peer_bench) {
  const std::string& model = peer_bench.model();
  const fs::path data = root / "turns";
  const fs::path before = root / "turns-before-10";  // the data as it was before turn 10
  link_model(data, kChatId, model);
  fs::create_directories(before);
  const std::string question = kQuestions[9];
  std::string cid;
  double warm = 0;
  size_t tokens = 0, kept = 0;
  {
    Service s(need("HM_BENCH_BACKEND"), data);
    call(s.port(), "POST", "/api/models/load", R"({"model_id":")" + kChatId + "\"}");
    call(s.port(), "PUT", "/api/settings", R"({"max_tokens": 64})");
    for (int turn = 1; turn <= 9; ++turn) cid = chat(s.port(), kQuestions[static_cast<size_t>(turn - 1)], cid).conversation_id;
    fs::copy_file(data / "app.db", before / "app.db");  // no write is under way between turns
    warm = chat(s.port(), question, cid).first_token_ms;
    std::tie(tokens, kept) = s.last_prompt();
  }
  // The same turn in a service started afresh on the data from before it: the same
  // messages, evaluated cold.
  std::vector<double> cold;
  size_t cold_tokens = 0;
  for (int i = 0; i < 3; ++i) {
    const fs::path copy = root / ("turns-cold-" + std::to_string(i));
    link_model(copy, kChatId, model);
    fs::copy_file(before / "app.db", copy / "app.db");
    Service s(need("HM_BENCH_BACKEND"), copy);
    call(s.port(), "POST", "/api/models/load", R"({"model_id":")" + kChatId + "\"}");
    call(s.port(), "PUT", "/api/settings", R"({"max_tokens": 16})");
    cold.push_back(chat(s.port(), question, cid).first_token_ms);
    cold_tokens = s.last_prompt().first;
  }
  if (cold_tokens != tokens) throw std::runtime_error("the cold turn 10 did not get the same prompt");
  const auto pp = peer_bench.run("-p " + std::to_string(tokens) + " -n 0 -r 1");
  std::printf("\n== turn 10 of a conversation (64-token replies, the history window has slid)\n");
  std::printf("turn 10 through the route    %8.1f ms to the first token (%zu prompt tokens, %zu reused)\n", warm,
              tokens, kept);
  std::printf("same turn, service started afresh %8.1f ms (median of 3)\n", median(cold));
  std::printf("llama-bench pp%zu             %8.1f ms\n", tokens, pp.avg_ms);
  std::printf("ratio                        %8.3f  (aim <= 0.25)\n", warm / median(cold));
}

// A conversation that outgrows the default context: 30 turns of 768-token replies,
// so that from about turn 5 the oldest messages leave the prompt. Each turn after
// the first cut against the same turn in a service started afresh on the data from
// before it (the same fitted prompt, evaluated cold). Cold runs are every
// HM_BENCH_COLD_EVERY-th such turn (default 3), as each costs a start and a model
// load.
void long_conversation(const fs::path& root, const std::string& model) {
  const fs::path data = root / "long";
  link_model(data, kChatId, model);
  const char* every_env = std::getenv("HM_BENCH_COLD_EVERY");
  const int every = every_env ? std::max(1, std::atoi(every_env)) : 3;
  constexpr int kTurns = 30;
  const std::string settings = R"({"max_tokens": 768})";
  const auto question = [](int turn) {
    return kQuestions[static_cast<size_t>(turn - 1) % kQuestions.size()] + " (turn " + std::to_string(turn) + ")";
  };
  struct Turn {
    int turn;
    double warm_ms;
    size_t tokens, reused;
    fs::path before;  // the data as it was before the turn
  };
  std::vector<Turn> after_cut;
  std::string cid;
  std::printf("\n== a conversation that outgrows the context (%d turns, 768-token replies, context 4096)\n", kTurns);
  {
    Service s(need("HM_BENCH_BACKEND"), data);
    call(s.port(), "POST", "/api/models/load", R"({"model_id":")" + kChatId + "\"}");
    call(s.port(), "PUT", "/api/settings", settings);
    bool cut = false;
    for (int turn = 1; turn <= kTurns; ++turn) {
      const fs::path before = root / ("long-before-" + std::to_string(turn));
      if (cut) {
        fs::create_directories(before);
        fs::copy_file(data / "app.db", before / "app.db");  // no write is under way between turns
      }
      const auto run = chat(s.port(), question(turn), cid);
      cid = run.conversation_id;
      const auto [tokens, reused] = s.last_prompt();
      const bool fitted = s.log().find("Prompt fitted to the context") != std::string::npos;
      if (!cut && fitted) std::printf("first cut at turn %d\n", turn);
      if (cut) after_cut.push_back({turn, run.first_token_ms, tokens, reused, before});
      cut = cut || fitted;
      std::printf("turn %2d: %8.1f ms to the first token, prompt %zu tokens, %zu reused\n", turn, run.first_token_ms,
                  tokens, reused);
      std::fflush(stdout);
    }
  }
  if (after_cut.empty()) throw std::runtime_error("the conversation never outgrew the context");
  std::vector<double> warm_sampled, cold_sampled, warm_all;
  for (size_t i = 0; i < after_cut.size(); ++i) {
    const Turn& t = after_cut[i];
    warm_all.push_back(t.warm_ms);
    if (i % static_cast<size_t>(every) != 0) continue;
    const fs::path copy = root / ("long-cold-" + std::to_string(t.turn));
    link_model(copy, kChatId, model);
    fs::copy_file(t.before / "app.db", copy / "app.db");
    Service s(need("HM_BENCH_BACKEND"), copy);
    call(s.port(), "POST", "/api/models/load", R"({"model_id":")" + kChatId + "\"}");
    call(s.port(), "PUT", "/api/settings", settings);
    const double cold = first_token_alone(s.port(), question(t.turn), cid);
    if (s.last_prompt().first != t.tokens) throw std::runtime_error("a cold turn did not get the same prompt");
    std::printf("turn %2d cold: %8.1f ms (warm %.1f ms)\n", t.turn, cold, t.warm_ms);
    std::fflush(stdout);
    warm_sampled.push_back(t.warm_ms);
    cold_sampled.push_back(cold);
  }
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (const double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  std::printf("turns after the first cut, warm: mean %8.1f ms (all %zu turns), %8.1f ms (the %zu turns sent cold)\n",
              mean(warm_all), warm_all.size(), mean(warm_sampled), warm_sampled.size());
  std::printf("the same turns sent cold:        mean %8.1f ms\n", mean(cold_sampled));
  std::printf("ratio                            %8.3f  (aim <= 0.25)\n", mean(warm_sampled) / mean(cold_sampled));
}

void knowledge_base(const fs::path& root) {
  const fs::path data = root / "kb";
  link_model(data, kChatId, need("HM_BENCH_CHAT_MODEL"));
  link_model(data, std::string(hm::llm::kEmbeddingModelId), need("HM_BENCH_EMBED_MODEL"));
  fs::create_directories(data / "kb" / "zims");
  fs::create_symlink(need("HM_BENCH_ZIM"), data / "kb" / "zims" / "wikipedia_en_bench.zim");
  const std::vector<float> vectors = fill_references(data);

  std::vector<double> first_token, own;
  double first = 0;
  {
    Service s(need("HM_BENCH_BACKEND"), data);
    call(s.port(), "POST", "/api/models/load", R"({"model_id":")" + kChatId + "\"}");
    call(s.port(), "PUT", "/api/settings", R"({"max_tokens": 16})");
    first = chat(s.port(), "Warm up: where is the water filter?").first_token_ms;
    for (const auto& q : kQuestions) {
      first_token.push_back(chat(s.port(), q).first_token_ms);
      double prompt = -1;
      for (const auto& [name, ms] : s.last_steps()) {
        if (name == "prompt") prompt = ms;
      }
      if (prompt < 0) throw std::runtime_error("the service logged no prompt decode");
      own.push_back(first_token.back() - prompt);
    }
  }
  // The three parts of a retrieval, one by one, in this process on the same data.
  setenv("BRACKEN_DATA_DIR", data.c_str(), 1);
  const hm::rag::EmbeddingServices embedding{hm::config::get_paths(), hm::llm::engine(),
                                             hm::download::download_manager(), hm::config::read_config().hub_url};
  hm::rag::embed_query(embedding, "warm up");
  // The extension the service loads (sqlite_vec_library() would look for it
  // beside this benchmark's own executable, and search without vectors).
  hm::db::Sqlite sqlite(data / "app.db");
  hm::index::SqliteVecIndex db(sqlite, HM_DEFAULT_SQLITE_VEC);
  std::vector<double> embed, vector_search, sqlite_vec_query, zim_search, scan;
  for (const auto& q : kQuestions) {
    auto t0 = Clock::now();
    const auto v = hm::rag::embed_query(embedding, q);
    embed.push_back(ms_since(t0));
    t0 = Clock::now();
    const auto hits = db.search_chunks(v, 5);
    vector_search.push_back(ms_since(t0));
    t0 = Clock::now();
    sqlite.read([&](hm::db::Connection& c) {
      hm::db::Statement s(c, "SELECT chunk_id FROM vec_chunks WHERE embedding MATCH ? AND k = 5");
      s.bind_blob(1, v.data(), v.size() * sizeof(float));
      while (s.step()) {
      }
    });
    sqlite_vec_query.push_back(ms_since(t0));
    t0 = Clock::now();
    const auto nearest = exact_scan(vectors, v, 5);
    scan.push_back(ms_since(t0));
    if (nearest.size() != 5) throw std::runtime_error("the exact scan found too little");
    t0 = Clock::now();
    static hm::kb::ZimArchives zims;  // kept open between questions, as the service keeps them
    const auto passages = zims.search(hm::config::get_paths().zims, q, 5);
    zim_search.push_back(ms_since(t0));
    if (hits.size() != 5) throw std::runtime_error("the vector search found too little");
  }
  std::printf("\n== time to the first token with 5 references of 1,000 chunks and a 10,000-article ZIM archive\n");
  std::printf("request -> first token  median %7.1f ms   p90 %7.1f ms   (first chat, which loads the embedding model: "
              "%.1f ms)\n",
              median(first_token), p90(first_token), first);
  std::printf("  less the prompt's decode median %7.1f ms   p90 %7.1f ms   (the retrieval below, and the service's own "
              "time)\n",
              median(own), p90(own));
  std::printf("  query embedding    median %7.1f ms\n", median(embed));
  std::printf("  vector search      median %7.2f ms   (k = 5 of 5,000 chunks; sqlite-vec's own query alone: %.2f ms)\n",
              median(vector_search), median(sqlite_vec_query));
  std::printf("  exact k = 5 scan of the same vectors, plain loop: median %.2f ms (%.1f MB read); search / scan %.2f\n",
              median(scan), static_cast<double>(vectors.size() * sizeof(float)) / 1e6,
              median(vector_search) / median(scan));
  std::printf("  ZIM search         median %7.1f ms   (k = 5)\n", median(zim_search));
}

}  // namespace

int main() {
  if (!std::getenv("HM_BENCH_BACKEND")) {
    std::cout << "chat_bench: run it through bench/chat_bench.sh (it needs the service, real-shape models and "
                 "llama-bench)\n";
    return 0;
  }
  try {
    const fs::path root = fs::temp_directory_path() / ("hm-chat-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("threads: %s; load average at start: %s\n", need("HM_BENCH_THREADS").c_str(), load.c_str());
    if (const char* only = std::getenv("HM_BENCH_ONLY"); only && std::string(only) == "long_conversation") {
      long_conversation(root, need("HM_BENCH_CHAT_MODEL"));
      fs::remove_all(root);
      return 0;
    }
    const LlamaBench q4(need("HM_BENCH_CHAT_MODEL"));
    generation_and_service_time(root, "Q4_K_M", q4);
    if (!std::getenv("HM_BENCH_QUICK")) {
      generation_and_service_time(root, "F16", LlamaBench(need("HM_BENCH_CHAT_MODEL_F16")));
      database_steps(root);
      turn_ten(root, q4);
      long_conversation(root, q4.model());
      knowledge_base(root);
    }
    fs::remove_all(root);
  } catch (const std::exception& e) {
    std::cerr << "chat_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
