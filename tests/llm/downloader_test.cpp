// The download manager against a real local HTTP server: fresh and resumed
// transfers, redirects, refusals, the free-space test, checksums, cancellation.
#include "llm/downloader.hpp"

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/backend_process.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"

namespace hm::llm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using schema::DownloadProgress;
using test::Blob;
using test::FileServer;
using test::random_bytes;
using test::read_file;
using test::sha256_hex;
using test::write_file;


// The states a download does not leave by itself; "pending" and "downloading" are the ones
// wait_end() keeps polling through. A new start() of the same id replaces such a record.
bool terminal(const DownloadProgress& p) {
  return p.status == "completed" || p.status == "error" || p.status == "cancelled";
}

// GoogleTest builds a new fixture for each test, so the server, the folder and the manager start
// out fresh. Members are destroyed in reverse order: the manager goes first, while the folder and
// the server its transfers use still exist.
class DownloaderTest : public ::testing::Test {
 protected:
  // Waits for the download to end; records every distinct record seen on the way.
  DownloadProgress wait_end(DownloadManager& m, const std::string& id, std::vector<DownloadProgress>* seen = nullptr) {
    // A bound on the wait, so that a transfer that hangs fails the test instead of blocking the
    // run.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = m.state(id);
      EXPECT_TRUE(s.has_value());
      if (!s) break;
      // The state is sampled about every 2 ms and stored only when the status or a count has
      // changed. Steps that fall between two samples are missed, so tests may rely on the order of
      // `seen` but not on it being complete.
      if (seen && (seen->empty() || seen->back().status != s->status ||
                   seen->back().downloaded_bytes != s->downloaded_bytes || seen->back().total_bytes != s->total_bytes)) {
        seen->push_back(*s);
      }
      if (terminal(*s)) return *s;
      std::this_thread::sleep_for(2ms);
    }
    // Reached when the time is up and also when the manager has no record of the id.
    ADD_FAILURE() << "download did not end";
    return {};
  }

  // Starts a download and waits for its end. The "pending" check holds for a repeated id as well,
  // because a start after an ended download makes a new record. It would not hold while the id is
  // still running, since start() then returns the running record; call this again only after the
  // previous download has ended.
  DownloadProgress fetch(const std::string& url, const std::string& id = "m") {
    auto first = manager.start(id, url, dest);
    EXPECT_EQ(first.status, "pending");
    return wait_end(manager, id);
  }

  // Leaves a partial file of `prefix` bytes of `body`: the server cuts the body short.
  void interrupted_download(const std::string& path, const std::string& body, size_t prefix, std::string etag) {
    // The announced length is that of the whole body while fewer bytes are sent, so the transfer
    // fails and its bytes stay in the partial file. The manager writes the note beside it too,
    // which makes this the realistic way to set up a resume.
    server.serve(path, Blob{.body = body.substr(0, prefix), .etag = std::move(etag), .content_length = body.size()});
    auto r = fetch(server.url(path));
    // An ASSERT here leaves this helper, not the calling test, which goes on after the failure is
    // recorded.
    ASSERT_EQ(r.status, "error");
    ASSERT_EQ(fs::file_size(part()), prefix);
    // Forgets the requests of the cut transfer, so that a test counts those of its second run
    // alone.
    server.clear_requests();
  }

  // The suffix is appended to a copy of the path, without a separator: "model.gguf" gives
  // "model.gguf.part" and dest itself stays unchanged.
  fs::path part() const { return fs::path(dest) += ".part"; }
  fs::path meta() const { return fs::path(dest) += ".part.meta"; }
  // The note an earlier transfer of `url` leaves beside its partial file.
  void write_note(const std::string& url, const std::string& validator) {
    // The partial file is continued only if the address in the note is the one asked for and the
    // validator can be sent as If-Range. Tests that write the partial file by hand need this note
    // for a resume to be tried at all.
    write_file(meta(), boost::json::serialize(boost::json::object{{"url", url}, {"validator", validator}}));
  }

  FileServer server;  // declared first: outlives the manager's transfers
  test::TempDir dir;
  // Initialised from dir, so dir must stay declared above it.
  fs::path dest = dir.path() / "model.gguf";
  DownloadManager manager;
};

// Follows one transfer from the record start() returns to the file on disk. The partial file and
// its note must both be gone at the end, or a later download to the same place would find
// leftovers to resume from.
TEST_F(DownloaderTest, FreshDownloadIsByteIdenticalAndLeavesNoPartialFile) {
  // Not a multiple of the piece size, so the last piece is short.
  const std::string body = random_bytes(3 * _CHUNK_SIZE + 12345, 1);
  server.serve("/f.bin", Blob{.body = body, .etag = "\"v1\""});

  auto start = manager.start("m", server.url("/f.bin"), dest);
  EXPECT_EQ(start.model_id, "m");
  // start() hands back the record as created: the counts are zero because no answer has been read
  // yet.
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

  // A single GET means that the size and the validator come from the answer that carries the body,
  // with no HEAD request before it.
  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].has("range"));
  EXPECT_FALSE(reqs[0].has("if-range"));
}

TEST_F(DownloaderTest, ProgressAdvancesInWholePiecesFromTheHead) {
  const std::string body = random_bytes(6 * _CHUNK_SIZE + 100, 2);
  // The body is sent in 32 KiB steps with a pause between them, slow enough for the 2 ms polling
  // to catch counts between the first and the last.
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
      // The total must be there as soon as the status is no longer "pending", so a reader never
      // sees a running download whose known length is still missing.
      EXPECT_EQ(p.total_bytes, static_cast<int64_t>(body.size())) << p.status;
      // The last count is exempt: the body is 100 bytes longer than six pieces, so the full size
      // is not a multiple of the piece size.
      if (p.downloaded_bytes != p.total_bytes) {
        EXPECT_EQ(p.downloaded_bytes % _CHUNK_SIZE, 0u);
      }
    }
  }
  // Several in-between counts were seen, each a whole number of pieces.
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](auto& p) { return p.status == "downloading"; }), 2);
}

TEST_F(DownloaderTest, TruncatedBodyFailsThenResumesWithRangeAndIfRange) {
  const std::string body = random_bytes(2 * _CHUNK_SIZE + 777, 3);
  const size_t cut = _CHUNK_SIZE + 1000;  // not on a piece boundary: the buffered tail is kept too
  server.serve("/f.bin", Blob{.body = body.substr(0, cut), .etag = "\"v1\"", .content_length = body.size()});
  auto failed = fetch(server.url("/f.bin"));
  EXPECT_EQ(failed.status, "error");
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_FALSE(failed.error->empty());
  EXPECT_FALSE(fs::exists(dest));
  // The file holds more than whole pieces: the 1000 bytes after the first piece had arrived when
  // the connection ended and must be written out before the error is reported.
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
  // The range starts at the size of the partial file, here one piece plus 1000 bytes. If-Range
  // makes the server send the rest only when its file still has that validator; otherwise it
  // answers with the whole file.
  EXPECT_EQ(reqs[0].header("range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(reqs[0].header("if-range"), "\"v1\"");
}

TEST_F(DownloaderTest, ResumeUsesLastModifiedWhenThereIsNoStrongEtag) {
  const std::string body = random_bytes(_CHUNK_SIZE + 5, 4);
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  // HTTP does not allow a weak ETag (the W/ prefix) in If-Range, because it does not promise
  // identical bytes. The date is therefore the validator to keep for the resume.
  server.serve("/f.bin", Blob{.body = body.substr(0, 1000), .etag = "W/\"weak\"", .last_modified = lm,
                              .content_length = body.size()});
  ASSERT_EQ(fetch(server.url("/f.bin")).status, "error");
  server.clear_requests();
  server.serve("/f.bin", Blob{.body = body, .etag = "W/\"weak\"", .last_modified = lm});
  EXPECT_EQ(fetch(server.url("/f.bin")).status, "completed");
  EXPECT_EQ(read_file(dest), body);
  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=1000-");
  EXPECT_EQ(reqs[0].header("if-range"), lm);
}

// The partial file must never be spliced with the bytes of another file.
TEST_F(DownloaderTest, ChangedRemoteFileStartsOverFromByteZero) {
  const std::string old_body = random_bytes(2 * _CHUNK_SIZE, 5);
  const std::string new_body = random_bytes(2 * _CHUNK_SIZE + 99, 6);
  // Leaves 300000 bytes of the old file and a note with the old ETag, so the next request asks for
  // the rest of a file that is no longer there.
  interrupted_download("/f.bin", old_body, 300000, "\"old\"");

  server.serve("/f.bin", Blob{.body = new_body, .etag = "\"new\""});
  auto end = fetch(server.url("/f.bin"));
  EXPECT_EQ(end.status, "completed");
  // The total must be the length of the new file alone; treating the answer as a continuation
  // would add the 300000 bytes already on disk.
  EXPECT_EQ(end.total_bytes, static_cast<int64_t>(new_body.size()));
  EXPECT_EQ(read_file(dest), new_body);
  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=300000-");
  EXPECT_EQ(reqs[0].header("if-range"), "\"old\"");  // answered 200: the whole new file
}

TEST_F(DownloaderTest, ServerIgnoringRangesIsNeverAppendedTo) {
  const std::string body = random_bytes(_CHUNK_SIZE * 2, 7);
  interrupted_download("/f.bin", body, 5000, "\"v\"");
  // The validator still matches, but this server answers a ranged request with the whole body. The
  // status of the answer has to decide whether to append: taking the body for the missing part
  // would give a file 5000 bytes too long.
  server.serve("/f.bin", Blob{.body = body, .etag = "\"v\"", .ranges = false});
  auto end = fetch(server.url("/f.bin"));
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.total_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);
  EXPECT_EQ(server.requests_for("/f.bin").at(0).header("range"), "bytes=5000-");
}

// The destination is the same but the address is not, as when a dated file is replaced by the next
// edition. The note names the old address, so the partial file is dropped before the request goes
// out and no range is sent.
TEST_F(DownloaderTest, ChangedAddressStartsOverWithoutRange) {
  const std::string a = random_bytes(_CHUNK_SIZE, 8);
  const std::string b = random_bytes(_CHUNK_SIZE + 3, 9);
  interrupted_download("/zim/w_2026-04.zim", a, 4096, "\"a\"");
  server.serve("/zim/w_2026-05.zim", Blob{.body = b, .etag = "\"b\""});
  EXPECT_EQ(fetch(server.url("/zim/w_2026-05.zim")).status, "completed");
  EXPECT_EQ(read_file(dest), b);
  auto reqs = server.requests_for("/zim/w_2026-05.zim");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("range"));
  EXPECT_FALSE(reqs[0].has("if-range"));
}

// Nothing tells whether a remote file without a validator is still the one a
// partial file was begun from, so such a partial file is never resumed.
TEST_F(DownloaderTest, PartialFileWithoutValidatorStartsOverFromByteZero) {
  const std::string old_body = random_bytes(_CHUNK_SIZE + 10, 10);
  const std::string new_body = random_bytes(_CHUNK_SIZE + 10, 30);  // same size, other bytes
  struct Case {
    const char* name;
    std::function<void()> leave_partial;
  } cases[] = {
      {"answer without validator", [&] { interrupted_download("/f.bin", old_body, 2000, ""); }},
      {"no note (another writer)", [&] { write_file(part(), old_body.substr(0, 2000)); }},
      {"note without validator",
       [&] {
         write_file(part(), old_body.substr(0, 2000));
         write_note(server.url("/f.bin"), "");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case has completed into dest; without this the content check could pass on the
    // old file.
    fs::remove(dest);
    c.leave_partial();
    server.clear_requests();
    server.serve("/f.bin", Blob{.body = new_body});  // the remote file changed meanwhile
    auto end = fetch(server.url("/f.bin"));
    EXPECT_EQ(end.status, "completed");
    EXPECT_EQ(end.total_bytes, static_cast<int64_t>(new_body.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary bodies on a mismatch.
    EXPECT_TRUE(read_file(dest) == new_body);  // not spliced
    auto reqs = server.requests_for("/f.bin");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("range"));
  }
}

// A partial file as long as the whole file (killed between the last write and the
// rename) or longer (a length overstated earlier) is answered 416 on resume.
TEST_F(DownloaderTest, PartialFileHoldingTheWholeFileIsCompletedOrStartedOver) {
  const std::string body = random_bytes(_CHUNK_SIZE + 77, 31);
  const std::string good = sha256_hex(body);
  std::string damaged = body;
  // One flipped bit keeps the size equal, so the digest is the sole means to tell this partial
  // file from a good one.
  damaged[100] ^= 1;
  // The number of requests shows the path taken. With the right size and no contrary digest, the
  // ranged request is enough: it is refused and the partial file becomes the result. A wrong
  // digest, or the 4 extra bytes of "tail", costs a second request that fetches the file from byte
  // 0.
  struct Case {
    const char* name;
    std::string partial;
    std::string linked;  // X-Linked-Etag of the redirect: the published digest
    size_t requests;     // to the file itself: the ranged one, and one from byte 0
  } cases[] = {
      {"whole, no digest", body, "", 1},
      {"whole, digest matches", body, "\"" + good + "\"", 1},
      {"same size, digest differs", damaged, "\"" + good + "\"", 2},
      {"longer than the file", body + "tail", "", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    test::HeaderList linked;
    if (!c.linked.empty()) linked.emplace_back("X-Linked-Etag", c.linked);
    server.redirect("/resolve/m.gguf", "/cdn/m.gguf", 302, linked);
    server.serve("/cdn/m.gguf", Blob{.body = body, .etag = "\"e\""});
    write_file(part(), c.partial);
    // The note holds the address that was asked for, not the one the redirect leads to. With the
    // /cdn address here, the manager would see a changed address and not resume.
    write_note(server.url("/resolve/m.gguf"), "\"e\"");
    server.clear_requests();

    std::vector<DownloadProgress> seen;
    manager.start("m", server.url("/resolve/m.gguf"), dest);
    auto end = wait_end(manager, "m", &seen);
    EXPECT_EQ(end.status, "completed") << end.error.value_or("");
    EXPECT_EQ(end.total_bytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(end.downloaded_bytes, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(read_file(dest) == body);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
    auto reqs = server.requests_for("/cdn/m.gguf");
    ASSERT_EQ(reqs.size(), c.requests);
    // The range starts just past the bytes on disk. For a partial file as long as the body this is
    // the first byte after its end, which no server can deliver.
    EXPECT_EQ(reqs[0].header("range"), "bytes=" + std::to_string(c.partial.size()) + "-");
    if (c.requests == 2) {
      EXPECT_FALSE(reqs[1].has("range"));
    }
  }
}

// Two starts that have nothing to continue: one beside a partial file of zero bytes, one after a
// finished download. Neither may send a range, and the second must replace the finished file
// instead of taking it as done.
TEST_F(DownloaderTest, EmptyPartialFileAndCompletedDownloadFetchFromTheStart) {
  const std::string body = random_bytes(70000, 11);
  server.serve("/f.bin", Blob{.body = body});
  write_file(part(), "");
  EXPECT_EQ(fetch(server.url("/f.bin")).status, "completed");
  // Again after completion: no partial file is left, so the whole file comes anew
  // and replaces the destination.
  server.serve("/f.bin", Blob{.body = body + "more"});
  EXPECT_EQ(fetch(server.url("/f.bin")).status, "completed");
  EXPECT_EQ(read_file(dest), body + "more");
  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has("range"));
  EXPECT_FALSE(reqs[1].has("range"));
}

// The range has to be sent again at each hop, since the client cannot know beforehand which
// address will deliver the body. The cases cover the ways a Location can be written and a chain
// that returns to the first host.
TEST_F(DownloaderTest, RedirectChainsCarryTheRangeOnEveryRequest) {
  FileServer other;  // another host:port, reached through an absolute address
  const std::string body = random_bytes(_CHUNK_SIZE + 4321, 12);
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the path asked for
    std::vector<std::pair<FileServer*, std::string>> chain;  // every hop, in order
  };
  std::vector<Case> cases = {
      {"relative",
       [&] {
         server.redirect("/r/start", "/r/next", 302);
         server.redirect("/r/next", "file.bin", 307);  // relative to /r/
         server.serve("/r/file.bin", Blob{.body = body, .etag = "\"e\""});
         return std::string("/r/start");
       },
       {{&server, "/r/start"}, {&server, "/r/next"}, {&server, "/r/file.bin"}}},
      {"absolute, other host",
       [&] {
         server.redirect("/a/start", other.url("/cdn/file.bin"), 301);
         other.serve("/cdn/file.bin", Blob{.body = body, .etag = "\"e\""});
         return std::string("/a/start");
       },
       {{&server, "/a/start"}, {&other, "/cdn/file.bin"}}},
      {"absolute back and forth",
       [&] {
         server.redirect("/b/start", other.url("/b/hop"), 308);
         other.redirect("/b/hop", server.url("/b/file.bin"), 302);
         server.serve("/b/file.bin", Blob{.body = body, .etag = "\"e\""});
         return std::string("/b/start");
       },
       {{&server, "/b/start"}, {&other, "/b/hop"}, {&server, "/b/file.bin"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    // Must run before the cut body is served: setup() puts the whole body at the end of the chain,
    // and the serve() below replaces it.
    auto path = c.setup();
    // First run cut short at the end of the chain, then resumed through it.
    auto& [last_server, last_path] = c.chain.back();
    // Just the last hop is changed; the redirects before it stay in place for both runs.
    last_server->serve(last_path, Blob{.body = body.substr(0, 9999), .etag = "\"e\"", .content_length = body.size()});
    ASSERT_EQ(fetch(server.url(path)).status, "error");
    last_server->serve(last_path, Blob{.body = body, .etag = "\"e\""});
    server.clear_requests();
    other.clear_requests();

    EXPECT_EQ(fetch(server.url(path)).status, "completed");
    EXPECT_EQ(read_file(dest), body);
    for (auto& [srv, p] : c.chain) {
      auto reqs = srv->requests_for(p);
      // One request per hop proves that the resume went through the chain once, without a first
      // try that lacked the range.
      ASSERT_EQ(reqs.size(), 1u) << p;
      EXPECT_EQ(reqs[0].header("range"), "bytes=9999-") << p;
    }
  }
}

// A digest can come from the X-Linked-Etag of the redirect or from the ETag of the final answer if
// that has the form of one; "cdn" does not and is not checked. In the resumed cases the digest
// must cover the 5000 bytes already on disk as well as the rest, or the matching case would fail.
TEST_F(DownloaderTest, PublishedChecksumIsVerifiedBeforeTheRename) {
  const std::string body = random_bytes(_CHUNK_SIZE + 1, 13);
  const std::string good = sha256_hex(body);
  const std::string bad = sha256_hex("something else");
  struct Case {
    const char* name;
    std::string linked;     // X-Linked-Etag of the redirect
    std::string etag;       // ETag of the final answer
    bool resumed;           // the file is completed from a partial file
    bool ok;
  };
  std::vector<Case> cases = {
      {"linked etag matches", "\"" + good + "\"", "\"cdn\"", false, true},
      {"linked etag differs", "\"" + bad + "\"", "\"cdn\"", false, false},
      {"digest etag matches", "", "\"" + good + "\"", false, true},
      {"digest etag differs", "", "\"" + bad + "\"", false, false},
      {"resumed, matches", "\"" + good + "\"", "\"cdn\"", true, true},
      {"resumed, differs", "\"" + bad + "\"", "\"cdn\"", true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    // Stands for a file from an earlier download. It must survive a mismatch unchanged, which
    // holds only if the check comes before the rename.
    write_file(dest, "previous file");
    test::HeaderList linked;
    if (!c.linked.empty()) linked.emplace_back("X-Linked-Etag", c.linked);
    server.redirect("/resolve/main/m.gguf", "/cdn/m.gguf", 302, linked);
    if (c.resumed) {
      server.serve("/cdn/m.gguf", Blob{.body = body.substr(0, 5000), .etag = c.etag, .content_length = body.size()});
      ASSERT_EQ(fetch(server.url("/resolve/main/m.gguf")).status, "error");
    }
    server.serve("/cdn/m.gguf", Blob{.body = body, .etag = c.etag});
    auto end = fetch(server.url("/resolve/main/m.gguf"));
    if (c.ok) {
      EXPECT_EQ(end.status, "completed");
      EXPECT_EQ(read_file(dest), body);
    } else {
      EXPECT_EQ(end.status, "error");
      ASSERT_TRUE(end.error.has_value());
      EXPECT_NE(end.error->find("SHA-256"), std::string::npos) << *end.error;
      EXPECT_EQ(read_file(dest), "previous file");
      // After a mismatch the partial file is thrown away: it is complete, so resuming it would
      // only lead to the same wrong digest.
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_FALSE(fs::exists(meta()));
    }
  }
}

// The server announces 10^15 bytes and sends none, so the refusal has to come from the announced
// length. Resuming, the space needed is what is still missing, not the whole file.
TEST_F(DownloaderTest, FreeSpaceTestRefusesBeforeWriting) {
  const int64_t huge = 1'000'000'000'000'000;  // 10^15 bytes
  struct Case {
    const char* name;
    size_t partial;  // bytes already on disk
  };
  for (auto c : {Case{"fresh", 0}, Case{"resuming", 4096}}) {
    SCOPED_TRACE(c.name);
    server.serve("/huge.bin", Blob{.body = "", .etag = "\"h\"", .content_length = huge});
    if (c.partial) {
      write_file(part(), std::string(c.partial, 'x'));
      write_note(server.url("/huge.bin"), "\"h\"");
    }
    auto end = fetch(server.url("/huge.bin"));
    EXPECT_EQ(end.status, "error");
    ASSERT_TRUE(end.error.has_value());
    // For the resuming case 10^15 - 4096 = 999,999,999,995,904, which the message gives as
    // 999999999 MB; the fresh case gives 1000000000 MB.
    const int64_t remaining = huge - static_cast<int64_t>(c.partial);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*end.error, m, std::regex(R"(Not enough disk space: need ~(\d+) MB but only (\d+) MB is free\.)")))
        << *end.error;
    EXPECT_EQ(m[1].str(), std::to_string(remaining / 1'000'000));
    auto free_mb = static_cast<int64_t>(fs::space(dir.path()).available / 1'000'000);
    // The free space is measured again here, after the manager did so, and other programs may have
    // used the disk in between; hence the tolerance of 1000 MB.
    EXPECT_NEAR(std::stoll(m[2].str()), free_mb, 1000);
    EXPECT_EQ(end.total_bytes, huge);
    // Zero even with 4096 bytes on disk: the refusal comes before the existing bytes are counted.
    // The total is already known by then.
    EXPECT_EQ(end.downloaded_bytes, 0);
    // The refusal must neither shorten nor extend the partial file, so that it can be resumed once
    // there is room.
    EXPECT_EQ(fs::exists(part()) ? fs::file_size(part()) : 0, c.partial);
    fs::remove(part());
    fs::remove(meta());
  }
}

// Room is kept free beyond the need: for 2,000,000,000 bytes, 2,200,000,000 free is just enough
// and one byte less is refused. The reserve does not vanish for small files, as a need of 0 is
// refused with 150 MB free. The message names the need without the reserve, so it can show more
// free than needed. Megabytes are 10^6 bytes, rounded down.
TEST(DiskShortfall, MessageAndBoundary) {
  EXPECT_EQ(_disk_shortfall(2'000'000'000, 2'100'000'000),
            "Not enough disk space: need ~2000 MB but only 2100 MB is free.");
  EXPECT_EQ(_disk_shortfall(2'000'000'000, 2'200'000'000), std::nullopt);  // equality passes
  EXPECT_EQ(_disk_shortfall(2'000'000'000, 2'199'999'999),
            "Not enough disk space: need ~2000 MB but only 2199 MB is free.");
  EXPECT_EQ(_disk_shortfall(0, 150'000'000), "Not enough disk space: need ~0 MB but only 150 MB is free.");
  EXPECT_EQ(_disk_shortfall(1'999'999, 0), "Not enough disk space: need ~1 MB but only 0 MB is free.");
}

TEST_F(DownloaderTest, SecondStartWhileRunningReturnsTheSameRecordAndOpensNoConnection) {
  const std::string body = random_bytes(_CHUNK_SIZE * 3, 14);
  // The pauses keep the transfer running long enough for the second start() to meet it in
  // progress.
  server.serve("/slow.bin", Blob{.body = body, .piece_delay = 40ms, .piece_size = 64 * 1024});
  auto first = manager.start("m", server.url("/slow.bin"), dest);
  EXPECT_EQ(first.status, "pending");
  // Wait until it is under way, then start again (also with another address).
  while (manager.state("m")->status == "pending") std::this_thread::sleep_for(1ms);
  // The id alone decides: while "m" is running, the new address is ignored and the running record
  // is returned.
  auto again = manager.start("m", server.url("/other.bin"), dest);
  auto now = manager.state("m");
  EXPECT_EQ(again.status, "downloading");
  EXPECT_EQ(again.total_bytes, static_cast<int64_t>(body.size()));
  // `again` was taken before `now`, so its count may be lower but not higher. Swapping the two
  // calls would break this check.
  EXPECT_LE(again.downloaded_bytes, now->downloaded_bytes);
  EXPECT_EQ(wait_end(manager, "m").status, "completed");
  EXPECT_EQ(server.requests_for("/slow.bin").size(), 1u);
  EXPECT_TRUE(server.requests_for("/other.bin").empty());
  EXPECT_EQ(read_file(dest), body);
}

TEST_F(DownloaderTest, RefusalsEndInErrorWithNothingCounted) {
  // Started and stopped again to get a real local address at which a connection is refused.
  FileServer closed;
  const std::string closed_url = closed.url("/x");
  closed.stop();  // nothing listens there any more
  server.fail("/missing", 404, "nope");
  server.fail("/boom", 500, "");
  const std::string body = random_bytes(10000, 15);
  struct Case {
    const char* name;
    std::string url;
    std::string partial;  // partial file before the start
    std::string error_has;
  };
  std::vector<Case> cases = {
      {"404", server.url("/missing"), "", "404"},
      {"500", server.url("/boom"), "", "500"},
      {"connection refused", closed_url, "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part());
    fs::remove(meta());
    if (!c.partial.empty()) write_file(part(), c.partial);
    auto end = fetch(c.url);
    EXPECT_EQ(end.status, "error");
    // The body of a refusal, such as "nope", is not part of the file: it must not be counted or
    // written to the partial file.
    EXPECT_EQ(end.downloaded_bytes, 0);
    EXPECT_EQ(end.total_bytes, 0);
    ASSERT_TRUE(end.error.has_value());
    EXPECT_FALSE(end.error->empty());
    EXPECT_NE(end.error->find(c.error_has), std::string::npos) << *end.error;
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(fs::exists(part()) ? read_file(part()) : "", c.partial);
  }
}

// Without an announced length the total stays 0 while the count grows, so a reader must not divide
// by the total or take "count equals total" as the sign of the end. The status alone tells that.
TEST_F(DownloaderTest, BodyWithoutContentLengthCountsPastAZeroTotal) {
  const std::string body = random_bytes(2 * _CHUNK_SIZE + 50, 16);
  server.serve("/nolen.bin", Blob{.body = body, .no_content_length = true});
  auto end = fetch(server.url("/nolen.bin"));
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.total_bytes, 0);
  EXPECT_EQ(end.downloaded_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);
}

TEST_F(DownloaderTest, InvalidContentLengthIsAnError) {
  // The server's own length header is turned off so that the malformed one is the sole one sent. A
  // parser that stops at the first letter would read 12; the value must be refused as a whole.
  server.serve("/bad.bin", Blob{.body = "abc", .no_content_length = true, .headers = {{"Content-Length", "12abc"}}});
  auto end = fetch(server.url("/bad.bin"));
  EXPECT_EQ(end.status, "error");
  ASSERT_TRUE(end.error.has_value());
  EXPECT_NE(end.error->find("Content-Length"), std::string::npos) << *end.error;
  EXPECT_FALSE(fs::exists(dest));
}

TEST(DownloaderStall, SilentServerEndsInErrorAfterTheStallTime) {
  FileServer server;
  test::TempDir dir;
  // The short stall time keeps the test brief; the error text below repeats it as "2 seconds".
  DownloadManager manager(DownloadOptions{.stall_timeout = 2s});
  // Silent after part of the body, and silent before any answer at all.
  server.serve("/mid-body", Blob{.body = std::string(1000, 'a'), .content_length = 1'000'000, .stall = true});
  // Longer than the 60 s the loop waits, so the late answer cannot end the download first.
  server.serve("/no-head", Blob{.body = "late", .head_delay = 600s});
  // The second value is the size expected of the partial file, with -1 for none: 1000 bytes arrive
  // before the silence in the first case, and in the second no answer came for which to create a
  // file.
  for (auto [path, kept] : {std::pair{"/mid-body", 1000}, std::pair{"/no-head", -1}}) {
    SCOPED_TRACE(path);
    // Skips the leading slash: "/mid-body" becomes "mid-body.bin" in the folder. The path with its
    // slash serves as the download's id.
    auto dest = dir.path() / (std::string(path + 1) + ".bin");
    manager.start(path, server.url(path), dest);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<DownloadProgress> s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = manager.state(path);
      if (s->status == "error") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(s->status, "error");
    EXPECT_EQ(s->error, "Transfer stalled: nothing received for 2 seconds");
    auto part = fs::path(dest) += ".part";
    EXPECT_EQ(fs::exists(part) ? static_cast<int>(fs::file_size(part)) : -1, kept);  // what arrived is kept
  }
}

TEST(DownloaderShutdown, CancelsRunningTransfersKeepsPartialFilesAndStartsNothingAfterwards) {
  FileServer server;
  test::TempDir dir;
  DownloadManager manager;
  // One piece and 10 bytes, then silence. The loop below can see the first piece counted, while
  // the transfer is still waiting for more when the stop comes.
  server.serve("/stall.bin", Blob{.body = std::string(_CHUNK_SIZE + 10, 'a'), .content_length = 10'000'000, .stall = true});
  server.serve("/never", Blob{.body = "", .content_length = 5, .stall = true});  // head, then silence
  auto a = dir.path() / "a.bin";
  manager.start("a", server.url("/stall.bin"), a);
  manager.start("b", server.url("/never"), dir.path() / "b.bin");
  while (manager.state("a")->downloaded_bytes < static_cast<int64_t>(_CHUNK_SIZE)) std::this_thread::sleep_for(2ms);

  // Has to end transfers that are blocked in a read. The states are checked right after it without
  // polling, so shutdown() may return only when both records are final.
  manager.shutdown();
  EXPECT_EQ(manager.state("a")->status, "cancelled");
  EXPECT_EQ(manager.state("b")->status, "cancelled");
  EXPECT_FALSE(manager.state("a")->error.has_value());
  // The 10 bytes after the last whole piece are kept as well, so a later resume would not fetch
  // them again.
  EXPECT_EQ(fs::file_size(fs::path(a) += ".part"), _CHUNK_SIZE + 10);
  EXPECT_FALSE(fs::exists(a));

  // Refused at once with a "cancelled" record instead of "pending", since nobody would be left to
  // stop a transfer begun now.
  auto late = manager.start("c", server.url("/stall.bin"), dir.path() / "c.bin");
  EXPECT_EQ(late.status, "cancelled");
  // Gives a connection opened by mistake time to reach the server; the one request counted below
  // is that of "a".
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.requests_for("/stall.bin").size() == 1u);
}

// Checking a whole partial file of several gigabytes against its digest must not
// hold up a stop: the hash ends at the next block once the download is cancelled.
TEST(DownloaderShutdown, StopsHashingAWholePartialFile) {
  FileServer server;
  test::TempDir dir;
  DownloadManager manager;
  const auto dest = dir.path() / "big.gguf";
  const int64_t size = int64_t{1} << 30;
  {
    // Sparse: a gigabyte of zeros that takes no room.
    std::ofstream(fs::path(dest) += ".part");
    // The stream above is a temporary and closes at the end of its statement, leaving an empty
    // file. Growing it fills the new part with zeros.
    fs::resize_file(fs::path(dest) += ".part", size);
  }
  // The SHA-256 of 2^30 zero bytes: the digest matches, so only a stop ends the hash early.
  const std::string zeros_sha = "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14";
  server.redirect("/resolve/big.gguf", "/cdn/big.gguf", 302, {{"X-Linked-Etag", "\"" + zeros_sha + "\""}});
  // The file is announced as exactly as long as the partial one, so the ranged request starts at
  // its end and is answered 416, which leads to the hash.
  server.serve("/cdn/big.gguf", Blob{.body = "", .etag = "\"e\"", .content_length = size});
  const auto url = server.url("/resolve/big.gguf");
  // Without a note that fits the address and the ETag, the partial file would be dropped and
  // nothing would be hashed.
  write_file(fs::path(dest) += ".part.meta",
             boost::json::serialize(boost::json::object{{"url", url}, {"validator", "\"e\""}}));

  manager.start("big", url, dest);
  // "downloading" with the whole size counted: the 416 came and the hash has begun.
  while (manager.state("big")->status == "pending") std::this_thread::sleep_for(1ms);
  // Guards the point of the test: had the hash already ended, the status would be "completed" and
  // the stop below would prove nothing.
  ASSERT_EQ(manager.state("big")->status, "downloading");
  manager.shutdown();
  EXPECT_EQ(manager.state("big")->status, "cancelled");
  // A hash that was cut off decides nothing: the file is neither renamed into place nor thrown
  // away, and the partial file keeps its full size for the next start.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(fs::path(dest) += ".part")), size);
}

}  // namespace
}  // namespace hm::llm
