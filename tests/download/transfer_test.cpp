// One transfer against a real local HTTP server: resumes and the rules that keep
// them from splicing two files, redirects, published checksums, refusals, the
// free-space test and the stall time.
#include "download/transfer.hpp"

#include <csignal>
#include <future>
#include <functional>
#include <regex>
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
using test::sha256_hex;
using test::write_file;

// Runs single transfers against a local server and judges them by three things: the final record,
// the files left in the temporary folder, and the server's log of requests. Each fetch starts with
// a new record, mutex and cancel flag, so the partial file and its note are all that one fetch
// passes to the next. A resume is therefore two fetches to the same dest, with the request log
// cleared in between so that it shows the second one alone. part() and meta() follow dest, so a
// test that changes dest gets a separate set of files.
class TransferTest : public ::testing::Test {
 protected:
  // Runs one transfer to its end (stopped and failed after a minute).
  DownloadProgress fetch(const std::string& url, DownloadOptions options = {}) {
    DownloadProgress record{"m", "pending", 0, 0, std::nullopt};
    port::Mutex mutex;
    std::atomic<bool> cancel{false};
    // The thread works on this function's locals by reference, so fetch must not return before it
    // has ended.
    auto run = std::async(std::launch::async, [&] { run_transfer("m", url, dest, mutex, record, cancel, options); });
    if (run.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "transfer did not end";
      // The flag asks the transfer to stop but does not end it; the wait below still blocks until
      // run_transfer returns.
      cancel.store(true);
    }
    run.wait();
    // The transfer writes the record under this mutex. The returned copy is made before the lock
    // is released.
    port::MutexLock lock(mutex);
    return record;
  }

  // Leaves a partial file of `prefix` bytes of `body`: the server cuts the body short.
  void interrupted_download(const std::string& path, const std::string& body, size_t prefix, std::string etag) {
    // The announced length is that of the whole body while just the prefix is sent, so the
    // transfer sees the body end early and fails, keeping what it received.
    server.serve(path, Blob{.body = body.substr(0, prefix), .etag = std::move(etag), .content_length = body.size()});
    auto r = fetch(server.url(path));
    // A failed ASSERT leaves this helper but not the test that called it, which goes on to its
    // next statement.
    ASSERT_EQ(r.status, "error");
    ASSERT_EQ(fs::file_size(part()), prefix);
    // Lets the tests read reqs[0] as the first request of the resume.
    server.clear_requests();
  }

  // += appends to the file name of a temporary copy, where / would make a path inside dest. dest
  // itself stays unchanged.
  fs::path part() const { return fs::path(dest) += ".part"; }
  fs::path meta() const { return fs::path(dest) += ".part.meta"; }
  // The note an earlier transfer of `url` leaves beside its partial file.
  void leave_note(const std::string& url, const std::string& validator) {
    write_file(meta(), boost::json::serialize(boost::json::object{{"url", url}, {"validator", validator}}));
  }

  FileServer server;
  test::TempDir dir;
  fs::path dest = dir.path() / "model.gguf";
};

TEST_F(TransferTest, ResumeUsesLastModifiedWhenThereIsNoStrongEtag) {
  const std::string body = random_bytes(kChunkSize + 5, 4);
  const std::string lm = "Wed, 21 Oct 2015 07:28:00 GMT";
  server.serve("/f.bin", Blob{.body = body.substr(0, 1000), .etag = "W/\"weak\"", .last_modified = lm,
                              .content_length = body.size()});
  // Done by hand because interrupted_download sets an ETag but no Last-Modified.
  ASSERT_EQ(fetch(server.url("/f.bin")).status, "error");
  server.clear_requests();
  server.serve("/f.bin", Blob{.body = body, .etag = "W/\"weak\"", .last_modified = lm});
  EXPECT_EQ(fetch(server.url("/f.bin")).status, "completed");
  EXPECT_EQ(read_file(dest), body);
  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=1000-");
  // A weak ETag does not promise identical bytes, and HTTP does not allow it in If-Range, so the
  // date has to stand in even though both were offered.
  EXPECT_EQ(reqs[0].header("if-range"), lm);
}

// The partial file must never be spliced with the bytes of another file.
TEST_F(TransferTest, ChangedRemoteFileStartsOverFromByteZero) {
  // The two bodies differ in length by 99 bytes, so total_bytes also shows which file the record
  // describes.
  const std::string old_body = random_bytes(2 * kChunkSize, 5);
  const std::string new_body = random_bytes(2 * kChunkSize + 99, 6);
  interrupted_download("/f.bin", old_body, 300000, "\"old\"");

  server.serve("/f.bin", Blob{.body = new_body, .etag = "\"new\""});
  auto end = fetch(server.url("/f.bin"));
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.total_bytes, static_cast<int64_t>(new_body.size()));
  EXPECT_EQ(read_file(dest), new_body);
  auto reqs = server.requests_for("/f.bin");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=300000-");
  EXPECT_EQ(reqs[0].header("if-range"), "\"old\"");  // answered 200: the whole new file
}

TEST_F(TransferTest, ServerIgnoringRangesIsNeverAppendedTo) {
  const std::string body = random_bytes(kChunkSize * 2, 7);
  interrupted_download("/f.bin", body, 5000, "\"v\"");
  // The validator still matches here, so the note gives no reason to start over; the answer itself
  // must. Appending this full body to the 5000 bytes on disk would give a file 5000 bytes too
  // long.
  server.serve("/f.bin", Blob{.body = body, .etag = "\"v\"", .ranges = false});
  auto end = fetch(server.url("/f.bin"));
  EXPECT_EQ(end.status, "completed");
  EXPECT_EQ(end.total_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);
  EXPECT_EQ(server.requests_for("/f.bin").at(0).header("range"), "bytes=5000-");
}

TEST_F(TransferTest, ChangedAddressStartsOverWithoutRange) {
  const std::string a = random_bytes(kChunkSize, 8);
  const std::string b = random_bytes(kChunkSize + 3, 9);
  // Both addresses download to the same dest, so the second transfer finds this partial file of
  // 4096 bytes. The address in its note differs from the one now asked for, which must rule out a
  // resume before any request is sent.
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
TEST_F(TransferTest, PartialFileWithoutValidatorStartsOverFromByteZero) {
  const std::string old_body = random_bytes(kChunkSize + 10, 10);
  // With equal sizes a splice of 2000 old bytes and the rest of the new ones would have the right
  // length, so just the comparison of contents can reveal it.
  const std::string new_body = random_bytes(kChunkSize + 10, 30);  // same size, other bytes
  struct Case {
    const char* name;
    std::function<void()> leave_partial;
  } cases[] = {
      {"answer without validator", [&] { interrupted_download("/f.bin", old_body, 2000, ""); }},
      {"no note (another writer)", [&] { write_file(part(), old_body.substr(0, 2000)); }},
      {"note without validator",
       [&] {
         // The address in the note matches, which leaves the empty validator as the sole reason
         // not to resume.
         write_file(part(), old_body.substr(0, 2000));
         leave_note(server.url("/f.bin"), "");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a finished file with the very bytes expected here, which would hide a
    // transfer that wrote nothing.
    fs::remove(dest);
    c.leave_partial();
    // The last two cases make no request while leaving their partial file, so the log would still
    // hold the fetch of the case before.
    server.clear_requests();
    server.serve("/f.bin", Blob{.body = new_body});  // the remote file changed meanwhile
    auto end = fetch(server.url("/f.bin"));
    EXPECT_EQ(end.status, "completed");
    EXPECT_EQ(end.total_bytes, static_cast<int64_t>(new_body.size()));
    EXPECT_TRUE(read_file(dest) == new_body);  // not spliced
    auto reqs = server.requests_for("/f.bin");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("range"));
  }
}

// A partial file as long as the whole file (killed between the last write and the
// rename) or longer (a length overstated earlier) is answered 416 on resume.
TEST_F(TransferTest, PartialFileHoldingTheWholeFileIsCompletedOrStartedOver) {
  const std::string body = random_bytes(kChunkSize + 77, 31);
  const std::string good = sha256_hex(body);
  std::string damaged = body;
  // Flips one bit and keeps the length, so the digest alone can tell this copy from the good one.
  damaged[100] ^= 1;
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
  // Each resume asks for bytes from the end of the partial file onwards. At exactly the file's
  // size there is nothing left to send: the file is accepted if no digest contradicts it, with one
  // request. With a differing digest, or with the 4 bytes of "tail" too many, the partial file is
  // given up and a second request without a range fetches everything.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    test::HeaderList linked;
    // Without this header no digest is known, since the ETag "e" served below is not one.
    if (!c.linked.empty()) linked.emplace_back("X-Linked-Etag", c.linked);
    server.redirect("/resolve/m.gguf", "/cdn/m.gguf", 302, linked);
    server.serve("/cdn/m.gguf", Blob{.body = body, .etag = "\"e\""});
    write_file(part(), c.partial);
    // The note holds the address that was asked for, not the one the redirect leads to.
    leave_note(server.url("/resolve/m.gguf"), "\"e\"");
    server.clear_requests();

    auto end = fetch(server.url("/resolve/m.gguf"));
    EXPECT_EQ(end.status, "completed") << end.error.value_or("");
    EXPECT_EQ(end.total_bytes, static_cast<int64_t>(body.size()));
    EXPECT_EQ(end.downloaded_bytes, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(read_file(dest) == body);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
    auto reqs = server.requests_for("/cdn/m.gguf");
    // An ASSERT, so that the indexing below stays within the list.
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].header("range"), "bytes=" + std::to_string(c.partial.size()) + "-");
    if (c.requests == 2) {
      EXPECT_FALSE(reqs[1].has("range"));
    }
  }
}

TEST_F(TransferTest, EmptyPartialFileAndCompletedDownloadFetchFromTheStart) {
  const std::string body = random_bytes(70000, 11);
  server.serve("/f.bin", Blob{.body = body});
  // An empty partial file has nothing to resume, so the request must carry no range, just as if
  // the file were absent.
  write_file(part(), "");
  EXPECT_EQ(fetch(server.url("/f.bin")).status, "completed");
  // Again after completion: no partial file is left, so the whole file comes anew
  // and replaces the destination.
  server.serve("/f.bin", Blob{.body = body + "more"});
  EXPECT_EQ(fetch(server.url("/f.bin")).status, "completed");
  EXPECT_EQ(read_file(dest), body + "more");
  auto reqs = server.requests_for("/f.bin");
  // The log is not cleared between the two fetches, so it holds one request from each.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has("range"));
  EXPECT_FALSE(reqs[1].has("range"));
}

TEST_F(TransferTest, RedirectChainsCarryTheRangeOnEveryRequest) {
  FileServer other;  // another host:port, reached through an absolute address
  const std::string body = random_bytes(kChunkSize + 4321, 12);
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the path asked for
    std::vector<std::pair<FileServer*, std::string>> chain;  // every hop, in order
  };
  // The setups run later, inside the loop, and capture by reference; other and body outlive them.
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
    // Must come before the short body is served: setup puts the whole file at the last path, and
    // the next serve replaces it.
    auto path = c.setup();
    // First run cut short at the end of the chain, then resumed through it.
    auto& [last_server, last_path] = c.chain.back();
    last_server->serve(last_path, Blob{.body = body.substr(0, 9999), .etag = "\"e\"", .content_length = body.size()});
    // Every fetch starts at the head of the chain, so the note carries that address and the second
    // run recognises its partial file.
    ASSERT_EQ(fetch(server.url(path)).status, "error");
    last_server->serve(last_path, Blob{.body = body, .etag = "\"e\""});
    server.clear_requests();
    other.clear_requests();

    EXPECT_EQ(fetch(server.url(path)).status, "completed");
    EXPECT_EQ(read_file(dest), body);
    // Until a hop answers, the client cannot know whether it will redirect or send the file, so
    // each request needs the range. Exactly one request per hop also shows that the resume did not
    // fall back to a second run from byte 0.
    for (auto& [srv, p] : c.chain) {
      auto reqs = srv->requests_for(p);
      ASSERT_EQ(reqs.size(), 1u) << p;
      EXPECT_EQ(reqs[0].header("range"), "bytes=9999-") << p;
    }
  }
}

TEST_F(TransferTest, PublishedChecksumIsVerifiedBeforeTheRename) {
  const std::string body = random_bytes(kChunkSize + 1, 13);
  const std::string good = sha256_hex(body);
  const std::string bad = sha256_hex("something else");
  struct Case {
    const char* name;
    std::string linked;     // X-Linked-Etag of the redirect
    std::string etag;       // ETag of the final answer
    bool resumed;           // the file is completed from a partial file
    bool ok;
  };
  // The digest may come from the redirect's X-Linked-Etag or from the final ETag when that has the
  // form of a digest; "cdn" does not. In the resumed cases it has to cover the 5000 bytes already
  // on disk as well as those that arrive later.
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
    // Stands for an earlier download at the destination. A transfer that fails its checksum must
    // leave it as it was, which holds only if the check comes before the rename.
    write_file(dest, "previous file");
    test::HeaderList linked;
    if (!c.linked.empty()) linked.emplace_back("X-Linked-Etag", c.linked);
    server.redirect("/resolve/main/m.gguf", "/cdn/m.gguf", 302, linked);
    if (c.resumed) {
      server.serve("/cdn/m.gguf", Blob{.body = body.substr(0, 5000), .etag = c.etag, .content_length = body.size()});
      // This first run fails because the body is short, not because of the checksum, so its
      // partial file is kept.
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
      // Unlike a cut-off transfer, a wrong digest discards the partial file and its note. Keeping
      // them would make the next start resume from bytes already known to be wrong.
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_FALSE(fs::exists(meta()));
    }
  }
}

TEST_F(TransferTest, FreeSpaceTestRefusesBeforeWriting) {
  // Just the announced length is this large; the body is empty, so the refusal has to come from
  // the header.
  const int64_t huge = 1'000'000'000'000'000;  // 10^15 bytes
  struct Case {
    const char* name;
    size_t partial;  // bytes already on disk
  };
  for (auto c : {Case{"fresh", 0}, Case{"resuming", 4096}}) {
    SCOPED_TRACE(c.name);
    server.serve("/huge.bin", Blob{.body = "", .etag = "\"h\"", .content_length = huge});
    // A matching note makes the partial file resumable, so its bytes count as already there and
    // reduce the space needed.
    if (c.partial) {
      write_file(part(), std::string(c.partial, 'x'));
      leave_note(server.url("/huge.bin"), "\"h\"");
    }
    auto end = fetch(server.url("/huge.bin"));
    EXPECT_EQ(end.status, "error");
    ASSERT_TRUE(end.error.has_value());
    // Fresh, the message must say 1000000000 MB. Resuming, 10^15 - 4096 bytes are still to come,
    // which the integer division cuts to 999999999 MB.
    const int64_t remaining = huge - static_cast<int64_t>(c.partial);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*end.error, m, std::regex(R"(Not enough disk space: need ~(\d+) MB but only (\d+) MB is free\.)")))
        << *end.error;
    EXPECT_EQ(m[1].str(), std::to_string(remaining / 1'000'000));
    auto free_mb = static_cast<int64_t>(fs::space(dir.path()).available / 1'000'000);
    // The free space is read again after the transfer and other programs may have used the disk
    // meanwhile, hence the tolerance of 1000 MB.
    EXPECT_NEAR(std::stoll(m[2].str()), free_mb, 1000);
    EXPECT_EQ(end.total_bytes, huge);
    // Stays 0 in the resuming case too, although 4096 bytes are on disk.
    EXPECT_EQ(end.downloaded_bytes, 0);
    // A missing partial file counts as 0 bytes; one that was there must keep its size.
    EXPECT_EQ(fs::exists(part()) ? fs::file_size(part()) : 0, c.partial);
    fs::remove(part());
    fs::remove(meta());
  }
}

TEST(DiskShortfall, MessageAndBoundary) {
  // At a need of 2,000,000,000 bytes the limit is 2,200,000,000 free, 200,000,000 above the need.
  // The message gives the need without that margin, so it can report more free than needed.
  EXPECT_EQ(detail::disk_shortfall(2'000'000'000, 2'100'000'000),
            "Not enough disk space: need ~2000 MB but only 2100 MB is free.");
  EXPECT_EQ(detail::disk_shortfall(2'000'000'000, 2'200'000'000), std::nullopt);  // equality passes
  EXPECT_EQ(detail::disk_shortfall(2'000'000'000, 2'199'999'999),
            "Not enough disk space: need ~2000 MB but only 2199 MB is free.");
  // Even a need of zero is refused with 150 MB free, so the margin does not simply scale with the
  // need.
  EXPECT_EQ(detail::disk_shortfall(0, 150'000'000), "Not enough disk space: need ~0 MB but only 150 MB is free.");
  // Megabytes are rounded down: 1,999,999 bytes read as 1 MB.
  EXPECT_EQ(detail::disk_shortfall(1'999'999, 0), "Not enough disk space: need ~1 MB but only 0 MB is free.");
}

TEST_F(TransferTest, RefusalsEndInErrorWithNothingCounted) {
  FileServer closed;
  // The address is taken while the server still runs, then used after it has stopped.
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
    EXPECT_EQ(end.downloaded_bytes, 0);
    EXPECT_EQ(end.total_bytes, 0);
    ASSERT_TRUE(end.error.has_value());
    EXPECT_FALSE(end.error->empty());
    // An empty error_has is found at position 0 of every string, so the refused connection just
    // has to give some message.
    EXPECT_NE(end.error->find(c.error_has), std::string::npos) << *end.error;
    EXPECT_FALSE(fs::exists(dest));
    // The body of a refusal, such as "nope", must not end up in the partial file.
    EXPECT_EQ(fs::exists(part()) ? read_file(part()) : "", c.partial);
  }
}

TEST_F(TransferTest, BodyWithoutContentLengthCountsPastAZeroTotal) {
  const std::string body = random_bytes(2 * kChunkSize + 50, 16);
  server.serve("/nolen.bin", Blob{.body = body, .no_content_length = true});
  auto end = fetch(server.url("/nolen.bin"));
  EXPECT_EQ(end.status, "completed");
  // A total of 0 here means the length is unknown, even after completion, so a reader of the
  // record must not divide by it.
  EXPECT_EQ(end.total_bytes, 0);
  EXPECT_EQ(end.downloaded_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);
}

TEST_F(TransferTest, InvalidContentLengthIsAnError) {
  // The server's own header is switched off so that the malformed one stands alone. "12abc" begins
  // with digits, so a parser that stops at the first other character would accept it as 12.
  server.serve("/bad.bin", Blob{.body = "abc", .no_content_length = true, .headers = {{"Content-Length", "12abc"}}});
  auto end = fetch(server.url("/bad.bin"));
  EXPECT_EQ(end.status, "error");
  ASSERT_TRUE(end.error.has_value());
  EXPECT_NE(end.error->find("Content-Length"), std::string::npos) << *end.error;
  EXPECT_FALSE(fs::exists(dest));
}

// Two writers of one partial file, as two services on one data directory would
// be: the second waits for the first, then finds the file complete and fetches
// nothing.
TEST_F(TransferTest, SecondWriterOfAPartialFileWaitsAndFindsTheFileComplete) {
  const std::string body = random_bytes(1'000'000, 11);
  server.serve("/slow.gguf", Blob{.body = body, .etag = "\"v1\"", .piece_delay = 20ms});
  // The future returned by std::async waits for its thread when destroyed. The record, mutex and
  // flag are declared before it and so destroyed after it, which keeps them alive even if an
  // ASSERT leaves the test early.
  DownloadProgress first{"m", "pending", 0, 0, std::nullopt};
  port::Mutex first_mutex;
  std::atomic<bool> cancel{false};
  auto running = std::async(std::launch::async, [&] {
    run_transfer("m", server.url("/slow.gguf"), dest, first_mutex, first, cancel, DownloadOptions{});
  });
  // The first transfer is still writing its record, so each look at it takes the same mutex.
  const auto first_status = [&] {
    port::MutexLock lock(first_mutex);
    return first.status;
  };
  // The second transfer may start only once the first is under way, or it could be the one that
  // does the download. 60000 polls of at least 1 ms allow a minute or more.
  for (int polls = 0; first_status() == "pending"; ++polls) {
    ASSERT_LT(polls, 60000) << "the first transfer never began";
    std::this_thread::sleep_for(1ms);
  }
  const auto second = fetch(server.url("/slow.gguf"));
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first_status(), "completed");
  EXPECT_EQ(second.status, "completed") << second.error.value_or("");
  EXPECT_EQ(second.error, std::nullopt);
  // The second record counts the whole file although this transfer received none of it.
  EXPECT_EQ(second.downloaded_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(second.total_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(read_file(dest), body);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));
  // One request for two transfers shows that the second fetched nothing.
  EXPECT_EQ(server.requests_for("/slow.gguf").size(), 1u);
}

// A named pipe in the place of the partial file or of its note is never waited on:
// the partial file cannot be written (an error), a note is written afresh.
TEST_F(TransferTest, NamedPipeForThePartialFileOrItsNoteIsNeverWaitedOn) {
  // By default this signal would end the whole test process. The setting applies to the process
  // and stays in force after this test.
  std::signal(SIGPIPE, SIG_IGN);  // a write to a pipe whose reader has gone
  server.serve("/f.gguf", Blob{.body = "whole file", .etag = "\"v1\""});
  struct Case {
    std::string name;
    bool note;  // the pipe is the note, else the partial file
    std::string status;
  } cases[] = {
      {"partial file", false, "error"},
      {"note", true, "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own for each case, so that no file of the first is found by the second; part()
    // and meta() change along with it.
    dest = dir.path() / (c.name + ".gguf");
    const fs::path pipe = c.note ? meta() : part();
    test::make_fifo(pipe);
    DownloadProgress end;
    // fetch gives its record through end, because the helper's own result says whether the call
    // returned in time.
    const bool prompt = test::returns_without_pipe_writer({pipe}, [&] { end = fetch(server.url("/f.gguf")); });
    EXPECT_TRUE(prompt) << "the transfer waited on the named pipe";
    EXPECT_EQ(end.status, c.status) << end.error.value_or("");
    if (c.status == "completed") {
      EXPECT_EQ(read_file(dest), "whole file");
    }
    std::error_code ec;
    fs::remove(pipe, ec);
  }
}

TEST_F(TransferTest, SilentServerEndsInErrorAfterTheStallTime) {
  // Silent after part of the body, and silent before any answer at all.
  server.serve("/mid-body", Blob{.body = std::string(1000, 'a'), .content_length = 1'000'000, .stall = true});
  server.serve("/no-head", Blob{.body = "late", .head_delay = 600s});
  // kept is the expected size of the partial file, with -1 for no file at all: before an answer
  // arrives not even an empty one may be created.
  for (auto [path, kept] : {std::pair{"/mid-body", 1000}, std::pair{"/no-head", -1}}) {
    SCOPED_TRACE(path);
    // path + 1 skips the leading slash, so "/mid-body" gives mid-body.bin.
    dest = dir.path() / (std::string(path + 1) + ".bin");
    // Two seconds is far below both the 600 s before the late answer and the minute after which
    // fetch gives up, so the stall time is what ends the transfer.
    auto end = fetch(server.url(path), DownloadOptions{.stall_timeout = 2s});
    EXPECT_EQ(end.status, "error");
    EXPECT_EQ(end.error, "Transfer stalled: nothing received for 2 seconds");
    EXPECT_EQ(fs::exists(part()) ? static_cast<int>(fs::file_size(part())) : -1, kept);  // what arrived is kept
  }
}

}  // namespace
}  // namespace hm::download
