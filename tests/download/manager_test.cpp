// The download manager: its records from start to end, one transfer per id at a
// time, resumes through a new record, and shutdown.
#include "download/manager.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"

namespace hm::download {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using schema::DownloadProgress;
using test::Blob;
using test::FileServer;
using test::random_bytes;
using test::read_file;
using test::write_file;

bool terminal(const DownloadProgress& p) {
  return p.status == "completed" || p.status == "error" || p.status == "cancelled";
}

class ManagerTest : public ::testing::Test {
 protected:
  // Waits for the download to end; records every distinct record seen on the way.
  DownloadProgress wait_end(DownloadManager& m, const std::string& id, std::vector<DownloadProgress>* seen = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = m.state(id);
      EXPECT_TRUE(s.has_value());
      if (!s) break;
      if (seen && (seen->empty() || seen->back().status != s->status ||
                   seen->back().downloaded_bytes != s->downloaded_bytes || seen->back().total_bytes != s->total_bytes)) {
        seen->push_back(*s);
      }
      if (terminal(*s)) return *s;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "download did not end";
    return {};
  }

  DownloadProgress fetch(const std::string& url, const std::string& id = "m") {
    auto first = manager.start(id, url, dest);
    EXPECT_EQ(first.status, "pending");
    return wait_end(manager, id);
  }

  fs::path part() const { return fs::path(dest) += ".part"; }
  fs::path meta() const { return fs::path(dest) += ".part.meta"; }

  FileServer server;  // declared first: outlives the manager's transfers
  test::TempDir dir;
  fs::path dest = dir.path() / "model.gguf";
  DownloadManager manager;
};

TEST_F(ManagerTest, FreshDownloadIsByteIdenticalAndLeavesNoPartialFile) {
  // Not a multiple of the piece size, so the last piece is short.
  const std::string body = random_bytes(3 * kChunkSize + 12345, 1);
  server.serve("/f.bin", Blob{.body = body, .etag = "\"v1\""});

  auto start = manager.start("m", server.url("/f.bin"), dest);
  EXPECT_EQ(start.model_id, "m");
  EXPECT_EQ(start.status, "pending");
  EXPECT_EQ(start.downloaded_bytes, 0);
  EXPECT_EQ(start.total_bytes, 0);
  EXPECT_FALSE(start.error.has_value());

  auto end = wait_end(manager, "m");
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.downloaded_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(end.total_bytes, static_cast<int64_t>(body.size()));
  EXPECT_FALSE(end.error.has_value());
  EXPECT_EQ(read_file(dest), body);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));

  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].has("range"));
  EXPECT_FALSE(reqs[0].has("if-range"));
}

TEST_F(ManagerTest, WaitReturnsTheEndedRecord) {
  EXPECT_FALSE(manager.wait("never-started"));
  const std::string body = random_bytes(2 * kChunkSize + 7, 5);
  server.serve("/w.bin", Blob{.body = body, .etag = "\"w\""});
  manager.start("w", server.url("/w.bin"), dest);
  const auto ended = manager.wait("w");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "completed");
  EXPECT_EQ(ended->downloaded_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);
  // A failed one ends too, with its reason.
  manager.start("gone", server.url("/missing.bin"), dir.path() / "gone.bin");
  const auto failed = manager.wait("gone");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "error");
  EXPECT_TRUE(failed->error && !failed->error->empty());
}

TEST_F(ManagerTest, ProgressAdvancesInWholePiecesFromTheHead) {
  const std::string body = random_bytes(6 * kChunkSize + 100, 2);
  server.serve("/slow.bin", Blob{.body = body, .piece_delay = 15ms, .piece_size = 32 * 1024});
  manager.start("m", server.url("/slow.bin"), dest);
  std::vector<DownloadProgress> seen;
  auto end = wait_end(manager, "m", &seen);
  ASSERT_EQ(end.status, "completed");
  ASSERT_GE(seen.size(), 3u);
  for (const auto& p : seen) {
    if (p.status == "pending") {
      EXPECT_EQ(p.downloaded_bytes, 0);
      EXPECT_EQ(p.total_bytes, 0);
    } else {
      EXPECT_EQ(p.total_bytes, static_cast<int64_t>(body.size())) << p.status;
      if (p.downloaded_bytes != p.total_bytes) {
        EXPECT_EQ(p.downloaded_bytes % kChunkSize, 0u);
      }
    }
  }
  // Several in-between counts were seen, each a whole number of pieces.
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](auto& p) { return p.status == "downloading"; }), 2);
}

TEST_F(ManagerTest, TruncatedBodyFailsThenResumesWithRangeAndIfRange) {
  const std::string body = random_bytes(2 * kChunkSize + 777, 3);
  const size_t cut = kChunkSize + 1000;  // not on a piece boundary: the buffered tail is kept too
  server.serve("/f.bin", Blob{.body = body.substr(0, cut), .etag = "\"v1\"", .content_length = body.size()});
  auto failed = fetch(server.url("/f.bin"));
  EXPECT_EQ(failed.status, "error");
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_FALSE(failed.error->empty());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(read_file(part()), body.substr(0, cut));

  server.clear_requests();
  server.serve("/f.bin", Blob{.body = body, .etag = "\"v1\""});
  auto resumed = manager.start("m", server.url("/f.bin"), dest);
  EXPECT_EQ(resumed.status, "pending");  // the error record was replaced
  EXPECT_FALSE(resumed.error.has_value());
  auto end = wait_end(manager, "m");
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.total_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);

  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(reqs[0].header("if-range"), "\"v1\"");
}

TEST_F(ManagerTest, SecondStartWhileRunningReturnsTheSameRecordAndOpensNoConnection) {
  const std::string body = random_bytes(kChunkSize * 3, 14);
  server.serve("/slow.bin", Blob{.body = body, .piece_delay = 40ms, .piece_size = 64 * 1024});
  auto first = manager.start("m", server.url("/slow.bin"), dest);
  EXPECT_EQ(first.status, "pending");
  // Wait until it is under way, then start again (also with another address).
  while (manager.state("m")->status == "pending") std::this_thread::sleep_for(1ms);
  auto again = manager.start("m", server.url("/other.bin"), dest);
  auto now = manager.state("m");
  EXPECT_EQ(again.status, "downloading");
  EXPECT_EQ(again.total_bytes, static_cast<int64_t>(body.size()));
  EXPECT_LE(again.downloaded_bytes, now->downloaded_bytes);
  EXPECT_EQ(wait_end(manager, "m").status, "completed");
  EXPECT_EQ(server.requests_for("/slow.bin").size(), 1u);
  EXPECT_TRUE(server.requests_for("/other.bin").empty());
  EXPECT_EQ(read_file(dest), body);
}

TEST(ManagerShutdown, CancelsRunningTransfersKeepsPartialFilesAndStartsNothingAfterwards) {
  FileServer server;
  test::TempDir dir;
  DownloadManager manager;
  server.serve("/stall.bin", Blob{.body = std::string(kChunkSize + 10, 'a'), .content_length = 10'000'000, .stall = true});
  server.serve("/never", Blob{.body = "", .content_length = 5, .stall = true});  // head, then silence
  auto a = dir.path() / "a.bin";
  manager.start("a", server.url("/stall.bin"), a);
  manager.start("b", server.url("/never"), dir.path() / "b.bin");
  while (manager.state("a")->downloaded_bytes < static_cast<int64_t>(kChunkSize)) std::this_thread::sleep_for(2ms);

  manager.shutdown();
  EXPECT_EQ(manager.state("a")->status, "cancelled");
  EXPECT_EQ(manager.state("b")->status, "cancelled");
  EXPECT_FALSE(manager.state("a")->error.has_value());
  // Whatever had arrived when the stop came is kept, the bytes not yet written out
  // included, and the record counts exactly those. (Whether the last 10 bytes had
  // arrived depends on the machine's timing; the failure test above shows a tail
  // smaller than a piece kept, deterministically.)
  const auto kept = fs::file_size(fs::path(a) += ".part");
  EXPECT_GE(kept, kChunkSize);
  EXPECT_LE(kept, kChunkSize + 10);
  EXPECT_EQ(static_cast<int64_t>(kept), manager.state("a")->downloaded_bytes);
  EXPECT_FALSE(fs::exists(a));

  auto late = manager.start("c", server.url("/stall.bin"), dir.path() / "c.bin");
  EXPECT_EQ(late.status, "cancelled");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.requests_for("/stall.bin").size() == 1u);
}

// Checking a whole partial file of several gigabytes against its digest must not
// hold up a stop: the hash ends at the next block once the download is cancelled.
TEST(ManagerShutdown, StopsHashingAWholePartialFile) {
  FileServer server;
  test::TempDir dir;
  DownloadManager manager;
  const auto dest = dir.path() / "big.gguf";
  const int64_t size = int64_t{1} << 30;
  {
    // Sparse: a gigabyte of zeros that takes no room.
    std::ofstream(fs::path(dest) += ".part");
    fs::resize_file(fs::path(dest) += ".part", size);
  }
  // The SHA-256 of 2^30 zero bytes: the digest matches, so only a stop ends the hash early.
  const std::string zeros_sha = "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14";
  server.redirect("/resolve/big.gguf", "/cdn/big.gguf", 302, {{"X-Linked-Etag", "\"" + zeros_sha + "\""}});
  server.serve("/cdn/big.gguf", Blob{.body = "", .etag = "\"e\"", .content_length = size});
  const auto url = server.url("/resolve/big.gguf");
  write_file(fs::path(dest) += ".part.meta",
             boost::json::serialize(boost::json::object{{"url", url}, {"validator", "\"e\""}}));

  manager.start("big", url, dest);
  // "downloading" with the whole size counted: the 416 came and the hash has begun.
  while (manager.state("big")->status == "pending") std::this_thread::sleep_for(1ms);
  ASSERT_EQ(manager.state("big")->status, "downloading");
  manager.shutdown();
  EXPECT_EQ(manager.state("big")->status, "cancelled");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(fs::path(dest) += ".part")), size);
}

}  // namespace
}  // namespace hm::download
