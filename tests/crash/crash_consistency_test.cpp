// Crash consistency: the service is killed with SIGKILL at a random moment while
// clients write settings, conversations, chat messages and reference documents and
// a model downloads. After every kill the database passes its integrity check, no
// document is half stored, the partial download holds only the file's own bytes;
// after every restart each write that was answered before the kill is there. At the
// end the download completes to a byte-identical file.
//
// HM_CRASH_ROUNDS sets the number of rounds (3 by default; bench/crash_consistency.sh
// runs 200), HM_CRASH_SEED the random moments (printed on failure).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "llm/catalog.hpp"
#include "support/backend_process.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"
#include "support/sql_probe.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The chat model is written to disk in SetUp and can be loaded at once. The other exists only on
// the test's file server and has to be downloaded.
const char* const kChatModel = "qwen2.5-0.5b-instruct";
const char* const kDownloadModel = "llama-3.2-3b-instruct";

// Builds an SQL string literal. A quote inside is doubled, so it's becomes 'it''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// What the clients were told was done, and what was on its way when the service died.
struct Ledger {
  // Guards all the fields below, which the client threads fill at the same time.
  std::mutex m;
  std::optional<int64_t> max_tokens;          // the last value answered 200
  std::optional<int64_t> max_tokens_sent;     // sent, not answered
  std::map<std::string, std::set<std::string>> titles;  // conversation -> acceptable titles
  std::vector<std::pair<std::string, std::string>> user_messages;  // conversation, content
  std::vector<std::pair<std::string, std::string>> replies;        // conversation, message id
  std::map<std::string, int64_t> documents;   // path -> chunks
};

// The data directory and the ledger live through all rounds, so each check covers the writes of
// earlier rounds as well as those of the last one.
class CrashConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* r = std::getenv("HM_CRASH_ROUNDS");
    // Text that is no number, zero and negative values all give one round.
    rounds = r ? std::max(1, std::atoi(r)) : 3;
    const char* s = std::getenv("HM_CRASH_SEED");
    // Without a given seed a random one is drawn. It decides both the kill moments and the
    // download's bytes, so one number repeats the test's own choices.
    seed = s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : std::random_device{}();

    fs::create_directories(models());
    ChatModelOptions o;
    o.winner = kHelloPiece;
    write_chat_model(models() / llm::get_model(kChatModel)->filename, o);
    write_embedding_model(models() / llm::get_embedding_model().filename, {});
    // 6291579 bytes make 96 full pieces of 64 KiB and a last one of 123 bytes. At 10 ms a piece
    // the transfer takes about a second, inside the span of kill times, so a kill can fall during
    // the download or after it.
    download_bytes = random_bytes(6 * 1024 * 1024 + 123, seed);
    const auto* m = llm::get_model(kDownloadModel);
    // The path follows the Hugging Face layout of repository, "resolve/main" and file name, since
    // the service is pointed at this server as its hub.
    hub.serve("/" + m->repo + "/resolve/main/" + m->filename,
              Blob{.body = download_bytes, .etag = "\"d1\"", .piece_delay = 10ms, .piece_size = 64 * 1024});
  }

  fs::path models() const { return data.path() / "models"; }
  fs::path database() const { return data.path() / "app.db"; }
  fs::path download_dest() const { return models() / llm::get_model(kDownloadModel)->filename; }

  // Each start uses the same data directory, so the new process has to recover what the killed one
  // left. The proxy variables lead to a local port meant to refuse connections, and no_proxy lets
  // the loopback hub through.
  void start() {
    service = std::make_unique<BackendProcess>(
        data.path(), std::map<std::string, std::optional<std::string>>{{"BRACKEN_HUB_URL", hub.base_url()},
                                                                         {"http_proxy", "http://127.0.0.1:9"},
                                                                         {"https_proxy", "http://127.0.0.1:9"},
                                                                         {"no_proxy", "127.0.0.1,localhost"}});
  }
  int port() const { return service->port(); }

  // ---- the clients -------------------------------------------------------------

  void write_settings(int round) {
    for (int n = 0; !stop; ++n) {
      // Gives 16 to 63, so never below the smallest value the settings accept. Round 1 with n = 2
      // gives 16 + 9 = 25.
      const int64_t v = 16 + (round * 7 + n) % 48;  // short replies for the chat client
      {
        std::lock_guard l(ledger.m);
        // Noted before the request goes out: if the kill falls between the store and the answer,
        // the new value may be on disk although no answer arrived.
        ledger.max_tokens_sent = v;
      }
      auto r = http_request(port(), "PUT", "/api/settings", R"({"max_tokens": )" + std::to_string(v) + "}");
      if (r.status != 200) throw std::runtime_error("settings answered " + std::to_string(r.status));
      std::lock_guard l(ledger.m);
      // Both fields change under one lock, so the ledger never shows the value as neither sent nor
      // answered.
      ledger.max_tokens = v;
      ledger.max_tokens_sent.reset();
    }
  }

  void write_conversations(int round) {
    for (int n = 0; !stop; ++n) {
      const std::string title = "c" + std::to_string(round) + "-" + std::to_string(n);
      auto r = http_request(port(), "POST", "/api/conversations", R"({"title": ")" + title + "\"}");
      if (r.status != 200) throw std::runtime_error("create answered " + std::to_string(r.status));
      const std::string id(r.json().at("conversation_id").as_string());
      {
        std::lock_guard l(ledger.m);
        // Recorded after the create was answered and before the rename is sent. From here until
        // the rename is answered, either title is correct after a restart.
        ledger.titles[id] = {title, title + " renamed"};  // the rename may be under way
      }
      r = http_request(port(), "PATCH", "/api/conversations/" + id, R"({"title": ")" + title + " renamed\"}");
      if (r.status != 200) throw std::runtime_error("rename answered " + std::to_string(r.status));
      std::lock_guard l(ledger.m);
      // The rename was answered, so the old title would now mean a lost write.
      ledger.titles[id] = {title + " renamed"};
    }
  }

  void chat(int round) {
    for (int n = 0; !stop; ++n) {
      const std::string content = "q" + std::to_string(round) + "-" + std::to_string(n);
      EventStream s(port(), "POST", "/api/chat", R"({"content": ")" + content + "\"}");
      if (s.status() != 200) throw std::runtime_error("chat answered " + std::to_string(s.status()));
      std::string conversation;
      while (auto e = s.next(10s)) {
        const auto type = e->at("type").as_string();
        std::lock_guard l(ledger.m);
        // The "start" event is taken as the promise that the user message is stored, and "done" as
        // the same promise for the reply. A reply cut off before "done" never enters the ledger,
        // so its absence after a restart is no failure.
        if (type == "start") {
          conversation = std::string(e->at("conversation_id").as_string());
          ledger.user_messages.emplace_back(conversation, content);
        } else if (type == "done") {
          ledger.replies.emplace_back(conversation, std::string(e->at("message_id").as_string()));
        }
      }
    }
  }

  // Unlike the other clients this one does not loop: it adds one folder of three documents per
  // round and ends with the stream.
  void ingest(int round) {
    // A folder per round keeps the paths distinct, so documents from earlier rounds are not
    // replaced.
    const fs::path folder = data.path() / "refs" / ("r" + std::to_string(round));
    fs::create_directories(folder);
    for (int i = 0; i < 3; ++i) {
      std::string text;
      for (int w = 0; w < 900; ++w) text += (w % 11 ? "water " : "filter\n");
      // The number at the end makes each text different: document 1 of round 2 ends in 21.
      write_file(folder / ("doc" + std::to_string(i) + ".md"), text + std::to_string(round * 10 + i));
    }
    EventStream s(port(), "POST", "/api/kb/reference/add",
                  R"({"paths": [")" + folder.string() + "\"]}");
    while (auto e = s.next(60s)) {
      if (e->at("type") == "progress" && e->at("stage") == "stored") {
        std::lock_guard l(ledger.m);
        // The key is the full path, because the check after the kill looks the document up by its
        // source column.
        ledger.documents[(folder / std::string(e->at("file").as_string())).string()] = e->at("chunks").as_int64();
      }
    }
  }

  // ---- the checks ---------------------------------------------------------------

  // On the files the killed service left, before anything opens them again.
  void check_files_after_kill() {
    EXPECT_EQ(query(database(), "PRAGMA integrity_check"), "ok");
    // Every document is whole: its chunks and their vectors, all of them or none.
    EXPECT_EQ(query(database(),
                  "SELECT count(*) FROM kb_documents AS d WHERE d.chunks != "
                  "(SELECT count(*) FROM pdf_chunks AS c WHERE c.source = d.source) OR d.chunks != "
                  "(SELECT count(*) FROM vec_chunks_rowids AS v WHERE v.rowid IN "
                  "(SELECT chunk_id FROM pdf_chunks AS c WHERE c.source = d.source))"),
              "0");
    // The reverse of the check above, which starts from the documents and so cannot see chunks
    // that belong to none.
    EXPECT_EQ(query(database(), "SELECT count(*) FROM pdf_chunks WHERE source NOT IN (SELECT source FROM kb_documents)"),
              "0");
    std::lock_guard l(ledger.m);
    // Documents count from the moment their "stored" event arrived, and those of all earlier
    // rounds are checked again.
    for (const auto& [path, chunks] : ledger.documents) {
      EXPECT_EQ(query(database(), "SELECT chunks FROM kb_documents WHERE source = " + quoted(path)),
                std::to_string(chunks))
          << path;
    }
    // The download: a destination only when complete, a partial file only with the
    // file's own first bytes.
    if (fs::exists(download_dest())) {
      // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary data.
      EXPECT_TRUE(read_file(download_dest()) == download_bytes);
    }
    // += appends to the name without a separator, so the result is the destination's file name
    // followed by ".part".
    const auto part = fs::path(download_dest()) += ".part";
    if (fs::exists(part)) {
      const auto partial = read_file(part);
      EXPECT_LE(partial.size(), download_bytes.size());
      // Only as many bytes as the partial file has are compared. An empty one passes, as the kill
      // may come before the first byte is written.
      EXPECT_TRUE(download_bytes.compare(0, partial.size(), partial) == 0) << "the partial file holds other bytes";
    }
  }

  // Through the routes of the restarted service.
  void check_answered_writes() {
    std::lock_guard l(ledger.m);
    auto settings = http_request(port(), "GET", "/api/settings");
    // ASSERT leaves only this method. The test goes on until the round loop sees HasFailure.
    ASSERT_EQ(settings.status, 200);
    const auto stored = settings.json().at("max_tokens").as_int64();
    // Before the first update is sent there is nothing to compare, and the service's default
    // stands.
    if (ledger.max_tokens || ledger.max_tokens_sent) {
      // With 25 answered and 26 on its way, both are right and anything else is a lost or damaged
      // write. An empty optional equals no number, so it never matches by accident.
      EXPECT_TRUE(stored == ledger.max_tokens || stored == ledger.max_tokens_sent) << "max_tokens " << stored;
    }
    // The restart has settled which value won, so from now on it counts as answered and must
    // survive the next kill.
    if (ledger.max_tokens_sent) ledger.max_tokens = stored;  // what the lost answer decided
    ledger.max_tokens_sent.reset();

    for (auto& [id, titles] : ledger.titles) {
      auto r = http_request(port(), "GET", "/api/conversations/" + id);
      ASSERT_EQ(r.status, 200) << "conversation " << id << " lost";
      const std::string title(r.json().at("title").as_string());
      EXPECT_TRUE(titles.count(title)) << id << " has the title " << title;
      // Narrowed to the title found, so a later round cannot accept a change back to the other
      // one.
      titles = {title};
    }
    std::map<std::string, boost::json::array> messages;
    // Each conversation is fetched once and kept, as several messages may belong to it. The
    // returned reference stays valid because std::map does not move its elements when others are
    // added.
    auto messages_of = [&](const std::string& id) -> const boost::json::array& {
      if (!messages.count(id)) {
        auto r = http_request(port(), "GET", "/api/conversations/" + id);
        EXPECT_EQ(r.status, 200) << "conversation " << id << " lost";
        // A failed fetch is kept as an empty list, so the messages expected there are reported as
        // lost too.
        messages[id] = r.status == 200 ? r.json().at("messages").as_array() : boost::json::array{};
      }
      return messages[id];
    };
    for (const auto& [id, content] : ledger.user_messages) {
      bool found = false;
      for (const auto& m : messages_of(id)) found = found || (m.at("role") == "user" && m.at("content") == content.c_str());
      EXPECT_TRUE(found) << "user message " << content << " lost";
    }
    for (const auto& [id, message_id] : ledger.replies) {
      bool found = false;
      for (const auto& m : messages_of(id)) found = found || m.at("message_id") == message_id.c_str();
      EXPECT_TRUE(found) << "reply " << message_id << " lost";
    }
  }

  int rounds = 3;
  unsigned seed = 0;
  FileServer hub;  // declared first: outlives the service's transfers
  // Declared before service, so the directory is removed only after the process object is gone.
  TempDir data;
  std::string download_bytes;
  std::unique_ptr<BackendProcess> service;
  Ledger ledger;
  // Read by the client threads while the test thread sets it, hence atomic.
  std::atomic<bool> stop{false};
};

TEST_F(CrashConsistency, AnsweredWritesSurviveKillsAtRandomMoments) {
  SCOPED_TRACE("HM_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // Stops at the first failing round, so later rounds do not pile more writes onto the state that
  // failed.
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    // Looks back at the previous round. In the first one the ledger is empty and it only shows
    // that the settings can be read.
    check_answered_writes();
    ASSERT_EQ(http_request(port(), "POST", "/api/models/load", std::string(R"({"model_id": ")") + kChatModel + "\"}")
                  .status,
              200);
    // Asked again after each restart, so a partial file left by the kill is picked up. The request
    // must also answer 200 in rounds where the file is already complete.
    ASSERT_EQ(http_request(port(), "POST", "/api/models/download",
                           std::string(R"({"model_id": ")") + kDownloadModel + "\"}")
                  .status,
              200);

    // The previous round left this true, and the clients would end without sending anything.
    stop = false;
    std::vector<std::thread> clients;
    const std::vector<std::function<void()>> jobs = {[&] { write_settings(round); },
                                                     [&] { write_conversations(round); }, [&] { chat(round); },
                                                     [&] { ingest(round); }};
    for (const auto& job : jobs) {
      // The reference to job is sound because jobs outlives the threads, which are joined in the
      // same round. The catch is needed too: an exception leaving a thread would end the whole
      // test program.
      clients.emplace_back([&job] {
        try {
          job();
        } catch (const std::exception&) {
          // The service died under this client: expected once the kill comes.
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random)));
    // Death by a signal is reported as 128 plus its number, so 137 for SIGKILL. Any other value
    // means the service had ended by itself before the kill.
    EXPECT_EQ(service->kill_now(), 128 + SIGKILL);
    // Set after the kill and not before, so that the clients are still writing when it strikes.
    stop = true;
    // Once all clients have ended the ledger is final, and the checks compare against a fixed
    // state.
    for (auto& c : clients) c.join();
    check_files_after_kill();
  }

  // One more start: what the last kill left is there, and the download ends whole.
  start();
  check_answered_writes();
  ASSERT_EQ(http_request(port(), "POST", "/api/models/download",
                         std::string(R"({"model_id": ")") + kDownloadModel + "\"}")
                .status,
            200);
  EventStream progress(port(), "GET", std::string("/api/models/download/") + kDownloadModel + "/stream");
  std::string status;
  while (auto e = progress.next(60s)) status = std::string(e->at("status").as_string());
  // The loop above keeps overwriting status, so this is the last one the stream reported.
  EXPECT_EQ(status, "completed");
  EXPECT_TRUE(read_file(download_dest()) == download_bytes) << "the download is not byte-identical";
  EXPECT_EQ(service->stop(), 0);
  // Checked once more after an orderly stop, where the earlier checks all followed a kill.
  EXPECT_EQ(query(database(), "PRAGMA integrity_check"), "ok");
  size_t resumed = 0;
  // Each request with a Range header adds one: it asked for the rest of a file instead of starting
  // over. The number is only printed, because random kills need not interrupt a transfer.
  for (const auto& r : hub.requests()) resumed += r.has("range");
  std::printf("%d kills; answered and found again: %zu conversations, %zu user messages, %zu replies, %zu documents; "
              "%zu download requests resumed a partial file\n",
              rounds, ledger.titles.size(), ledger.user_messages.size(), ledger.replies.size(),
              ledger.documents.size(), resumed);
}

}  // namespace
}  // namespace hm::test
