#include "download/transfer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "config.hpp"
#include "download/curl.hpp"
#include "download/partial_note.hpp"
#include "download/sha256.hpp"
#include "port/data_file.hpp"
#include "text/ascii.hpp"

namespace hm::download {
namespace fs = std::filesystem;
using schema::DownloadProgress;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = config::get_logger(std::string(kLogName));
  return l;
}

using text::lower;

// Header lines arrive with their line end.
std::string_view trim(std::string_view s) { return text::trim(s, " \t\r\n"); }

// The SHA-256 an entity tag names, when it is one: 64 hex digits, quoted or not,
// weak or not (the hub sends the LFS object's digest this way).
std::optional<std::string> sha256_of_tag(std::string_view tag) {
  tag = trim(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  if (tag.size() != 64) return std::nullopt;
  for (char c : tag) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return lower(tag);
}

// Whether an entity tag may go into If-Range (weak ones must not).
bool is_strong_etag(std::string_view tag) { return !tag.empty() && !tag.starts_with("W/"); }

// How often a transfer that waits for another writer of its partial file looks
// again (and at its cancellation).
constexpr std::chrono::milliseconds kLockPoll{100};

// One transfer of one download. Owns the HTTP request and the partial file;
// touches the record only under the caller's mutex.
class Transfer {
 public:
  Transfer(std::string id, std::string url, fs::path dest, port::Mutex& mutex, DownloadProgress& record,
           const std::atomic<bool>& cancel, const DownloadOptions& options)
      : id_(std::move(id)),
        url_(std::move(url)),
        dest_(std::move(dest)),
        part_(partial_path(dest_)),
        note_path_(note_path(dest_)),
        mutex_(mutex),
        record_(record),
        cancel_(cancel),
        options_(options),
        buf_(new char[kChunkSize]) {}

  void run() noexcept {
    // The log line comes before the terminal status, so that whoever sees the
    // status can already read the line.
    try {
      if (begin() == Ending::cancelled) {
        close_quietly();
        return finish("cancelled", std::nullopt);
      }
      logger()->info("Downloaded {} -> {}", id_, dest_.string());
      finish("completed", std::nullopt);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      // The transfer's thread ends here: a failure of any type becomes the record's.
      fail("unknown failure");
    }
  }

 private:
  // How a transfer that did not fail ends. A failure is an exception, whose
  // message becomes the record's error.
  enum class Ending { completed, cancelled };

  Ending begin() {
    switch (lock_partial_file()) {
      case Lock::held: return transfer();
      case Lock::completed_meanwhile: found_complete(); return Ending::completed;
      case Lock::cancelled: break;
    }
    return Ending::cancelled;
  }

  // Ends the transfer on the failure being handled (call it in a catch block).
  void fail(std::string message) {
    close_quietly();
    config::log_failure(*logger(), "Download failed for " + id_);
    finish("error", std::move(message));
  }

  // What one request of the transfer ended in.
  enum class Outcome {
    body,           // an answer whose body went to the partial file
    whole_on_disk,  // 416: the partial file already holds the whole file
    start_over,     // 416 for another size: the partial file cannot be resumed
    cancelled,      // the cancel flag was set
  };
  // What a digest of the file on disk found.
  enum class Check { matches, differs, cancelled };

  // The header fields of the answer being received; a redirect chain has several.
  struct Head {
    std::map<std::string, std::string> fields;  // lower-case names, last value wins
    const std::string* get(const std::string& name) const {
      auto it = fields.find(name);
      return it == fields.end() ? nullptr : &it->second;
    }
  };

  // One writer per partial file, also across processes (two services on one data
  // directory): the transfer holds the partial file's lock from before it reads
  // the file's size to after the rename. A second writer waits for the lock; by
  // then the file it waited on may have become the destination (complete), or been
  // removed (a digest that differed), when it begins again on a partial file of its
  // own.
  enum class Lock { held, completed_meanwhile, cancelled };
  Lock lock_partial_file() {
    bool waited = false;
    while (true) {
      auto file = port::File::open(part_, port::File::Mode::read_write);
      while (!file.try_lock()) {
        if (!waited) logger()->info("Waiting for another download into {}", part_.string());
        waited = true;
        if (cancel_.load()) return Lock::cancelled;
        std::this_thread::sleep_for(kLockPoll);
      }
      if (file.is_at(part_)) {
        part_file_.emplace(std::move(file));
        return Lock::held;
      }
      if (port::is_regular_file(dest_)) return Lock::completed_meanwhile;
    }
  }

  // Another writer completed the destination while this transfer waited for it.
  void found_complete() {
    std::error_code ec;
    const auto size = static_cast<int64_t>(fs::file_size(dest_, ec));
    head_total_ = ec ? 0 : size;
    port::MutexLock lock(mutex_);
    record_.total_bytes = *head_total_;
    record_.downloaded_bytes = *head_total_;
  }

  Ending transfer() {
    plan_resume();
    Outcome outcome = fetch();
    if (outcome == Outcome::whole_on_disk) {
      switch (whole_file_matches()) {
        case Check::matches: complete_partial_file(); return Ending::completed;
        case Check::cancelled: return Ending::cancelled;
        case Check::differs: outcome = Outcome::start_over; break;
      }
    }
    if (outcome == Outcome::start_over) {
      reset_for_restart();
      outcome = fetch();  // without a range, so never anything but a body
    }
    if (outcome == Outcome::cancelled) return Ending::cancelled;

    write_piece();
    writing_ = false;
    request_.reset();  // the connection closes before a digest of gigabytes

    if (verify_checksum() == Check::cancelled) return Ending::cancelled;
    complete_partial_file();
    return Ending::completed;
  }

  // One request, from the partial file's size on. Throws on failure.
  Outcome fetch() {
    outcome_ = Outcome::body;
    request_.emplace(url_, CurlLimits{options_.connect_timeout, options_.stall_timeout}, &cancel_);
    request_->receive_buffer(kChunkSize);
    if (offset_ > 0) {
      request_->add_field("Range: bytes=" + std::to_string(offset_) + "-");
      if (!note_.validator.empty()) request_->add_field("If-Range: " + note_.validator);
    }
    request_->on_header([this](std::string_view line) { header_line(line); });
    request_->on_body([this](std::string_view data) { body(data.data(), data.size()); });

    const auto end = request_->perform();
    if (end == CurlRequest::End::cancelled) return Outcome::cancelled;
    if (outcome_ != Outcome::body) return outcome_;
    switch (end) {
      case CurlRequest::End::stalled:
        throw Error::unavailable("Transfer stalled: nothing received for " +
                                 std::to_string(options_.stall_timeout.count()) + " seconds");
      case CurlRequest::End::handler_threw:
        std::rethrow_exception(request_->handler_exception());
      case CurlRequest::End::failed:
        throw Error::unavailable(request_->error());
      default:
        break;
    }
    if (!head_done_) accept_head();  // an answer libcurl did not follow, or with no head callback
    return outcome_;
  }

  // How much of the file is on disk, and whether it may be resumed. Only a
  // partial file whose note names this address and the validator of the answer it
  // came from is resumed: without a validator nothing tells whether the remote file
  // is still the one begun, and a resume could splice two different files.
  void plan_resume() {
    offset_ = part_file_->size();
    auto note = read_note(note_path_);
    if (note && note->url == url_ && !note->validator.empty()) {
      note_ = std::move(*note);
    } else {
      offset_ = 0;
      note_ = PartialNote{url_, ""};
    }
  }

  // After a 416 that the partial file cannot answer: the next request asks for the
  // whole file and writes it from byte 0.
  void reset_for_restart() {
    request_.reset();
    head_ = Head{};
    head_done_ = false;
    offset_ = 0;
    note_ = PartialNote{url_, ""};
    head_total_.reset();
    expected_sha_.reset();
  }

  // Whether the partial file, which holds as many bytes as the whole file, is that
  // file: by its published digest when there is one, else by its size alone.
  Check whole_file_matches() {
    {
      port::MutexLock lock(mutex_);
      record_.total_bytes = offset_;
      record_.downloaded_bytes = offset_;
      record_.status = "downloading";
    }
    head_total_ = offset_;
    if (!expected_sha_) return Check::matches;
    const auto digest = sha256_of_file(part_, cancel_);
    if (!digest) return Check::cancelled;
    if (*digest == *expected_sha_) return Check::matches;
    logger()->warn("Partial file of {} does not match its published SHA-256; downloading it again", id_);
    return Check::differs;
  }

  void complete_partial_file() {
    fs::rename(part_, dest_);
    std::error_code ec;
    fs::remove(note_path_, ec);
    part_file_.reset();  // the lock goes only now: a writer waiting for it finds the file complete
  }

  // The request stops as soon as its outcome is known, or it is cancelled.
  void header_line(std::string_view line) {
    if (cancel_.load() || outcome_ != Outcome::body) return request_->stop();
    if (head_done_) return;  // trailers
    if (line.starts_with("HTTP/")) {
      head_ = Head{};
      return;
    }
    auto t = trim(line);
    if (t.empty()) {
      end_of_head();
      if (outcome_ != Outcome::body) request_->stop();
      return;
    }
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return;
    head_.fields[lower(trim(t.substr(0, colon)))] = std::string(trim(t.substr(colon + 1)));
  }

  void end_of_head() {
    const long code = request_->status();
    if (code >= 100 && code < 200) return;  // interim answer
    if (code >= 300 && code < 400 && code != 304 && head_.get("location")) {
      note_checksum();  // a redirect that libcurl follows
      return;
    }
    accept_head();
  }

  // Any answer of the chain may name the file's digest: the hub's redirect
  // (X-Linked-Etag) or a server whose ETag is the digest itself.
  void note_checksum() {
    for (const char* name : {"x-linked-etag", "etag"}) {
      if (const auto* v = head_.get(name)) {
        if (auto sha = sha256_of_tag(*v)) {
          expected_sha_ = *sha;
          return;
        }
      }
    }
  }

  // At the head of the final answer: its status and length, the free-space test,
  // the partial file opened (appended to only after a 206), the note written, and
  // the record set to "downloading" with both counts under one lock. A 416 settles
  // the request's outcome instead.
  void accept_head() {
    head_done_ = true;
    note_checksum();
    const long code = request_->status();
    if (code == 416 && offset_ > 0) {
      // The partial file reaches the end of the remote file or beyond it: a kill
      // between the last write and the rename, or a length overstated earlier.
      auto size = unsatisfied_range_size();
      outcome_ = size && *size == offset_ ? Outcome::whole_on_disk : Outcome::start_over;
      return;
    }
    if (code < 200 || code > 299) {
      throw Error::unavailable("The requested URL returned error: " + std::to_string(code));
    }
    int64_t remaining = 0;
    if (const auto* cl = head_.get("content-length")) remaining = parse_length(*cl);

    bool append = false;
    if (offset_ > 0) {
      if (code == 206) {
        check_content_range();
        append = true;
      } else {
        // The whole file instead of the rest: it changed since the partial file
        // was begun (If-Range), or the server ignores ranges. Start over.
        offset_ = 0;
      }
    }
    head_total_ = remaining + offset_;
    detail::check_disk(dest_, remaining);

    if (append) {
      part_file_->seek_to_end();
    } else {
      part_file_->truncate(0);
    }
    writing_ = true;

    std::string validator;
    if (const auto* etag = head_.get("etag"); etag && is_strong_etag(*etag)) {
      validator = *etag;
    } else if (const auto* lm = head_.get("last-modified")) {
      validator = *lm;
    }
    if (!append || !validator.empty()) note_.validator = validator;
    note_.url = url_;
    write_note(note_path_, note_);

    if (expected_sha_ && !append) hasher_.emplace();
    port::MutexLock lock(mutex_);
    record_.total_bytes = *head_total_;
    record_.downloaded_bytes = offset_;
    record_.status = "downloading";
  }

  static int64_t parse_length(const std::string& text) {
    auto t = trim(text);
    int64_t v = 0;
    if (t.empty()) throw Error::unavailable("Invalid Content-Length: " + text);
    for (char c : t) {
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) throw Error::unavailable("Invalid Content-Length: " + text);
      v = v * 10 + (c - '0');
    }
    return v;
  }

  // A 206 must continue exactly where the partial file ends.
  void check_content_range() {
    const auto* cr = head_.get("content-range");
    int64_t first = -1;
    if (cr && cr->starts_with("bytes ")) {
      auto t = trim(std::string_view(*cr).substr(6));
      auto dash = t.find('-');
      if (dash != std::string_view::npos) {
        try {
          first = std::stoll(std::string(t.substr(0, dash)));
        } catch (const std::exception&) {
          first = -1;
        }
      }
    }
    if (first != offset_) {
      throw Error::unavailable("Unexpected Content-Range in partial answer: " + (cr ? *cr : std::string("none")) +
                             " (asked from byte " + std::to_string(offset_) + ")");
    }
  }

  // N of "Content-Range: bytes */N", the remote file's size named by a 416.
  std::optional<int64_t> unsatisfied_range_size() const {
    const auto* cr = head_.get("content-range");
    if (!cr) return std::nullopt;
    auto t = trim(*cr);
    if (!t.starts_with("bytes */")) return std::nullopt;
    try {
      return parse_length(std::string(t.substr(8)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void body(const char* data, size_t len) {
    if (cancel_.load() || outcome_ != Outcome::body) return request_->stop();
    if (!head_done_) {
      accept_head();
      if (outcome_ != Outcome::body) return request_->stop();
    }
    while (len > 0) {
      size_t take = std::min(len, kChunkSize - fill_);
      std::memcpy(buf_.get() + fill_, data, take);
      fill_ += take;
      data += take;
      len -= take;
      if (fill_ == kChunkSize) write_piece();
    }
  }

  void write_piece() {
    if (fill_ == 0 || !writing_) return;
    try {
      part_file_->write(buf_.get(), fill_);
    } catch (const std::system_error& e) {
      write_failed_ = true;
      throw std::system_error(e.code(), "cannot write " + part_.string());
    }
    if (hasher_) hasher_->update(buf_.get(), fill_);
    written_ += static_cast<int64_t>(fill_);
    fill_ = 0;
    port::MutexLock lock(mutex_);
    record_.downloaded_bytes = offset_ + written_;
  }

  // A complete file whose digest differs from the published one is a failure.
  Check verify_checksum() {
    if (!expected_sha_) return Check::matches;
    std::optional<std::string> actual = hasher_ ? hasher_->hex() : sha256_of_file(part_, cancel_);
    if (!actual) return Check::cancelled;
    if (*actual == *expected_sha_) return Check::matches;
    std::error_code ec;
    fs::remove(part_, ec);
    fs::remove(note_path_, ec);
    throw Error::damaged_file("Downloaded file is corrupt: its SHA-256 is " + *actual + " but the server published " +
                              *expected_sha_ + "; the partial file was removed");
  }

  // On failure or cancellation: keep every byte received so far in the partial
  // file (unless a write already failed, which must not be repeated), then close
  // it. A partial file left empty is removed: it holds nothing to resume. It runs
  // on the way out of a failure, whose message is the one that counts: a failure of
  // any type here is dropped.
  void close_quietly() noexcept {
    if (writing_ && !write_failed_) {
      try {
        write_piece();
      } catch (...) {
      }
    }
    writing_ = false;
    if (part_file_) {
      try {
        if (part_file_->size() == 0 && part_file_->is_at(part_)) {
          std::error_code ec;
          fs::remove(part_, ec);
          fs::remove(note_path_, ec);
        }
      } catch (...) {
      }
      part_file_.reset();
    }
    request_.reset();
  }

  void finish(const char* status, std::optional<std::string> error) {
    port::MutexLock lock(mutex_);
    if (record_.status == "pending" && head_total_) record_.total_bytes = *head_total_;
    record_.status = status;
    record_.error = std::move(error);
  }

  // Set once at construction.
  const std::string id_;
  const std::string url_;
  const fs::path dest_, part_, note_path_;
  port::Mutex& mutex_;
  DownloadProgress& record_ GUARDED_BY(mutex_);
  const std::atomic<bool>& cancel_;
  const DownloadOptions& options_;

  // The request under way, and what its answers said.
  std::optional<CurlRequest> request_;
  Head head_;
  bool head_done_ = false;
  Outcome outcome_ = Outcome::body;
  PartialNote note_;
  int64_t offset_ = 0;
  std::optional<int64_t> head_total_;
  std::optional<std::string> expected_sha_;
  std::optional<Sha256> hasher_;

  // The partial file, locked while this transfer runs, and the piece being filled.
  std::optional<port::File> part_file_;
  bool writing_ = false;  // the final answer's body goes to it
  std::unique_ptr<char[]> buf_;
  size_t fill_ = 0;
  int64_t written_ = 0;
  bool write_failed_ = false;
};

}  // namespace

void run_transfer(const std::string& id, const std::string& url, const fs::path& dest, port::Mutex& mutex,
                  DownloadProgress& record, const std::atomic<bool>& cancel, const DownloadOptions& options) {
  Transfer(id, url, dest, mutex, record, cancel, options).run();
}

namespace detail {

std::optional<std::string> disk_shortfall(int64_t remaining, int64_t free_bytes) {
  if (free_bytes >= remaining + kDiskSafetyMargin) return std::nullopt;
  return "Not enough disk space: need ~" + std::to_string(remaining / 1'000'000) + " MB but only " +
         std::to_string(free_bytes / 1'000'000) + " MB is free.";
}

void check_disk(const fs::path& dest, int64_t remaining) {
  auto folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  auto free_bytes = fs::space(folder).available;
  auto free = free_bytes > static_cast<uintmax_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free_bytes);
  if (auto message = disk_shortfall(remaining, free)) throw Error::unavailable(*message);
}

}  // namespace detail
}  // namespace hm::download
