#include "llm/downloader.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/json.hpp>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "config.hpp"

namespace hm::llm {
namespace fs = std::filesystem;
using schema::DownloadProgress;

struct DownloadManager::Download {
  DownloadProgress record;  // guarded by the manager's mutex
  std::atomic<bool> cancel{false};
  std::atomic<bool> exited{false};  // set as the thread's very last step
  std::thread thread;
};

namespace {

using Clock = std::chrono::steady_clock;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = config::get_logger("hollowmere_ai.llm.downloader");
  return l;
}

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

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

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Cancelled {};

// The file's SHA-256; throws Cancelled as soon as `cancel` is set, since the file
// may be several gigabytes and a stop signal must not wait for all of it.
std::string sha256_of_file(const fs::path& path, const std::atomic<bool>& cancel) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    if (cancel.load()) throw Cancelled{};
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return h.hex();
}

// What the partial file was begun from: the address asked for (not a redirect
// target, which may change between requests) and the validator of the answer
// whose body it holds.
struct PartMeta {
  std::string url;
  std::string validator;
};

enum class MetaState { missing, unreadable, ok };

MetaState read_meta(const fs::path& path, PartMeta& out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return MetaState::missing;
  try {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = boost::json::parse(text);
    const auto& o = v.as_object();
    out.url = std::string(o.at("url").as_string());
    out.validator = std::string(o.at("validator").as_string());
    return MetaState::ok;
  } catch (const std::exception&) {
    return MetaState::unreadable;
  }
}

void write_meta(const fs::path& path, const PartMeta& m) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << boost::json::serialize(boost::json::object{{"url", m.url}, {"validator", m.validator}});
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// One transfer of one download, run on its own thread. Owns the curl handle and
// the partial file; touches the record only under the manager's lock.
class Transfer {
 public:
  Transfer(std::string id, std::string url, fs::path dest, std::mutex& mutex, DownloadProgress& record,
           const std::atomic<bool>& cancel, const DownloadOptions& options)
      : id_(std::move(id)),
        url_(std::move(url)),
        dest_(std::move(dest)),
        part_(fs::path(dest_) += ".part"),
        meta_path_(fs::path(dest_) += ".part.meta"),
        mutex_(mutex),
        record_(record),
        cancel_(cancel),
        options_(options),
        buf_(new char[_CHUNK_SIZE]) {}

  ~Transfer() {
    if (file_) std::fclose(file_);
    if (curl_) curl_easy_cleanup(curl_);
    if (headers_) curl_slist_free_all(headers_);
  }

  void run() noexcept {
    // The log line comes before the terminal status, so that whoever sees the
    // status can already read the line.
    try {
      transfer();
      logger()->info("Downloaded {} -> {}", id_, dest_.string());
      finish("completed", std::nullopt);
    } catch (const Cancelled&) {
      close_quietly();
      finish("cancelled", std::nullopt);
    } catch (const std::exception& e) {
      close_quietly();
      logger()->error(config::with_trace("Download failed for " + id_, e));
      finish("error", std::string(e.what()));
    } catch (...) {
      close_quietly();
      logger()->error("Download failed for {}", id_);
      finish("error", std::string("unknown failure"));
    }
  }

 private:
  // What one request of the transfer ended in.
  enum class Outcome {
    body,           // an answer whose body went to the partial file
    whole_on_disk,  // 416: the partial file already holds the whole file
    start_over,     // 416 for another size: the partial file cannot be resumed
  };
  struct Stop {};  // ends a request early once its outcome is known

  // The header fields of the answer being received; a redirect chain has several.
  struct Head {
    std::map<std::string, std::string> fields;  // lower-case names, last value wins
    const std::string* get(const std::string& name) const {
      auto it = fields.find(name);
      return it == fields.end() ? nullptr : &it->second;
    }
  };

  void transfer() {
    ensure_curl();
    plan_resume();
    Outcome outcome = fetch();
    if (outcome == Outcome::whole_on_disk) {
      if (whole_file_matches()) return complete_partial_file();
      outcome = Outcome::start_over;
    }
    if (outcome == Outcome::start_over) {
      reset_for_restart();
      fetch();  // without a range, so never anything but a body
    }

    write_piece();
    if (std::fclose(file_) != 0) {
      file_ = nullptr;
      throw std::system_error(errno, std::generic_category(), "cannot close " + part_.string());
    }
    file_ = nullptr;
    curl_easy_cleanup(curl_);
    curl_ = nullptr;

    verify_checksum();
    complete_partial_file();
  }

  // One request, from the partial file's size on. Throws on failure.
  Outcome fetch() {
    outcome_ = Outcome::body;
    curl_ = curl_easy_init();
    if (!curl_) throw std::runtime_error("could not create an HTTP client handle");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "hollowmere-ai");
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, static_cast<long>(_CHUNK_SIZE));
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
    // No overall limit; on_progress ends a transfer that receives nothing for the
    // stall time (libcurl's low-speed check averages over a window instead).

    // Custom header fields travel with every request of a redirect chain (libcurl
    // drops only Authorization and Cookie when the host changes), so the range
    // reaches the server that finally sends the body.
    if (offset_ > 0) {
      headers_ = curl_slist_append(headers_, ("Range: bytes=" + std::to_string(offset_) + "-").c_str());
      if (!meta_.validator.empty()) headers_ = curl_slist_append(headers_, ("If-Range: " + meta_.validator).c_str());
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    }
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);

    last_activity_ = Clock::now();
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK && cancel_.load()) throw Cancelled{};
    if (outcome_ != Outcome::body) return outcome_;
    if (rc == CURLE_ABORTED_BY_CALLBACK && stalled_) {
      throw std::runtime_error("Transfer stalled: nothing received for " +
                               std::to_string(options_.stall_timeout.count()) + " seconds");
    }
    if (failure_) std::rethrow_exception(failure_);
    if (rc != CURLE_OK) throw std::runtime_error(errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(rc));
    if (!head_done_) {  // an answer libcurl did not follow, or with no head callback
      try {
        accept_head();
      } catch (const Stop&) {
        return outcome_;
      }
    }
    return Outcome::body;
  }

  // Step 1: how much of the file is on disk, and whether it may be resumed. Only a
  // partial file whose note names this address and the validator of the answer it
  // came from is resumed: without a validator nothing tells whether the remote file
  // is still the one begun, and a resume could splice two different files.
  void plan_resume() {
    std::error_code ec;
    auto size = fs::exists(part_, ec) ? fs::file_size(part_, ec) : 0;
    offset_ = ec ? 0 : static_cast<int64_t>(size);
    auto state = read_meta(meta_path_, meta_);
    if (state != MetaState::ok || meta_.url != url_ || meta_.validator.empty()) {
      offset_ = 0;
      meta_ = PartMeta{url_, ""};
    }
  }

  // After a 416 that the partial file cannot answer: the next request asks for the
  // whole file and writes it from byte 0.
  void reset_for_restart() {
    if (curl_) curl_easy_cleanup(curl_);
    curl_ = nullptr;
    if (headers_) curl_slist_free_all(headers_);
    headers_ = nullptr;
    errbuf_[0] = 0;
    received_ = 0;
    stalled_ = false;
    failure_ = nullptr;
    head_ = Head{};
    head_done_ = false;
    offset_ = 0;
    meta_ = PartMeta{url_, ""};
    head_total_.reset();
    expected_sha_.reset();
  }

  // Whether the partial file, which holds as many bytes as the whole file, is that
  // file: by its published digest when there is one, else by its size alone.
  bool whole_file_matches() {
    {
      std::lock_guard lock(mutex_);
      record_.total_bytes = offset_;
      record_.downloaded_bytes = offset_;
      record_.status = "downloading";
    }
    head_total_ = offset_;
    if (!expected_sha_) return true;
    if (sha256_of_file(part_, cancel_) == *expected_sha_) return true;
    logger()->warn("Partial file of {} does not match its published SHA-256; downloading it again", id_);
    return false;
  }

  void complete_partial_file() {
    fs::rename(part_, dest_);
    std::error_code ec;
    fs::remove(meta_path_, ec);
  }

  static size_t on_header_line(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    try {
      t->header_line(std::string_view(data, len));
      return len;
    } catch (...) {
      t->failure_ = std::current_exception();
      return 0;
    }
  }

  void header_line(std::string_view line) {
    if (cancel_.load()) throw Cancelled{};
    if (outcome_ != Outcome::body) throw Stop{};
    last_activity_ = Clock::now();
    if (head_done_) return;  // trailers
    if (line.starts_with("HTTP/")) {
      head_ = Head{};
      return;
    }
    auto t = trim(line);
    if (t.empty()) return end_of_head();
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return;
    head_.fields[lower(trim(t.substr(0, colon)))] = std::string(trim(t.substr(colon + 1)));
  }

  void end_of_head() {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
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

  // Steps 3 to 7, at the head of the final answer.
  void accept_head() {
    head_done_ = true;
    note_checksum();
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code == 416 && offset_ > 0) {
      // The partial file reaches the end of the remote file or beyond it: a kill
      // between the last write and the rename, or a length overstated earlier.
      auto size = unsatisfied_range_size();
      outcome_ = size && *size == offset_ ? Outcome::whole_on_disk : Outcome::start_over;
      throw Stop{};
    }
    if (code < 200 || code > 299) {
      throw std::runtime_error("The requested URL returned error: " + std::to_string(code));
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
    _check_disk(dest_, remaining);

    file_ = std::fopen(part_.c_str(), append ? "ab" : "wb");
    if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open " + part_.string());
    std::setvbuf(file_, nullptr, _IONBF, 0);  // one write per piece, nothing held back

    std::string validator;
    if (const auto* etag = head_.get("etag"); etag && is_strong_etag(*etag)) {
      validator = *etag;
    } else if (const auto* lm = head_.get("last-modified")) {
      validator = *lm;
    }
    if (!append || !validator.empty()) meta_.validator = validator;
    meta_.url = url_;
    write_meta(meta_path_, meta_);

    if (expected_sha_ && !append) hasher_.emplace();
    std::lock_guard lock(mutex_);
    record_.total_bytes = *head_total_;
    record_.downloaded_bytes = offset_;
    record_.status = "downloading";
  }

  static int64_t parse_length(const std::string& text) {
    auto t = trim(text);
    int64_t v = 0;
    if (t.empty()) throw std::runtime_error("Invalid Content-Length: " + text);
    for (char c : t) {
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) throw std::runtime_error("Invalid Content-Length: " + text);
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
      throw std::runtime_error("Unexpected Content-Range in partial answer: " + (cr ? *cr : std::string("none")) +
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

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    try {
      t->body(data, len);
      return len;
    } catch (...) {
      t->failure_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  void body(const char* data, size_t len) {
    if (cancel_.load()) throw Cancelled{};
    if (outcome_ != Outcome::body) throw Stop{};
    if (!head_done_) accept_head();
    while (len > 0) {
      size_t take = std::min(len, _CHUNK_SIZE - fill_);
      std::memcpy(buf_.get() + fill_, data, take);
      fill_ += take;
      data += take;
      len -= take;
      if (fill_ == _CHUNK_SIZE) write_piece();
    }
  }

  void write_piece() {
    if (fill_ == 0 || !file_) return;
    size_t n = std::fwrite(buf_.get(), 1, fill_, file_);
    if (n != fill_) {
      write_failed_ = true;
      throw std::system_error(errno, std::generic_category(), "cannot write " + part_.string());
    }
    if (hasher_) hasher_->update(buf_.get(), fill_);
    written_ += static_cast<int64_t>(fill_);
    fill_ = 0;
    std::lock_guard lock(mutex_);
    record_.downloaded_bytes = offset_ + written_;
  }

  // Called at least once a second, also while nothing arrives.
  static int on_progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->cancel_.load()) return 1;
    auto now = Clock::now();
    if (dlnow != t->received_) {
      t->received_ = dlnow;
      t->last_activity_ = now;
    } else if (now - t->last_activity_ >= t->options_.stall_timeout) {
      t->stalled_ = true;
      return 1;
    }
    return 0;
  }

  void verify_checksum() {
    if (!expected_sha_) return;
    std::string actual = hasher_ ? hasher_->hex() : sha256_of_file(part_, cancel_);
    if (actual == *expected_sha_) return;
    std::error_code ec;
    fs::remove(part_, ec);
    fs::remove(meta_path_, ec);
    throw std::runtime_error("Downloaded file is corrupt: its SHA-256 is " + actual + " but the server published " +
                             *expected_sha_ + "; the partial file was removed");
  }

  // On failure or cancellation: keep every byte received so far in the partial
  // file (unless a write already failed, which must not be repeated), then close.
  void close_quietly() noexcept {
    if (file_) {
      if (!write_failed_) {
        try {
          write_piece();
        } catch (...) {
        }
      }
      std::fclose(file_);
      file_ = nullptr;
    }
    if (curl_) {
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
    }
  }

  void finish(const char* status, std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    if (record_.status == "pending" && head_total_) record_.total_bytes = *head_total_;
    record_.status = status;
    record_.error = std::move(error);
  }

  const std::string id_;
  const std::string url_;
  const fs::path dest_, part_, meta_path_;
  std::mutex& mutex_;
  DownloadProgress& record_;
  const std::atomic<bool>& cancel_;
  const DownloadOptions& options_;

  CURL* curl_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  curl_slist* headers_ = nullptr;
  Clock::time_point last_activity_;
  curl_off_t received_ = 0;
  bool stalled_ = false;
  std::exception_ptr failure_;
  Head head_;
  bool head_done_ = false;
  Outcome outcome_ = Outcome::body;
  PartMeta meta_;
  int64_t offset_ = 0;
  std::optional<int64_t> head_total_;
  std::optional<std::string> expected_sha_;
  std::optional<Sha256> hasher_;

  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buf_;
  size_t fill_ = 0;
  int64_t written_ = 0;
  bool write_failed_ = false;
};

}  // namespace

bool is_terminal(std::string_view status) {
  return status == "completed" || status == "error" || status == "cancelled";
}

std::optional<std::string> _disk_shortfall(int64_t remaining, int64_t free_bytes) {
  if (free_bytes >= remaining + _DISK_SAFETY_MARGIN) return std::nullopt;
  return "Not enough disk space: need ~" + std::to_string(remaining / 1'000'000) + " MB but only " +
         std::to_string(free_bytes / 1'000'000) + " MB is free.";
}

void _check_disk(const fs::path& dest, int64_t remaining) {
  auto folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  auto free_bytes = fs::space(folder).available;
  auto free = free_bytes > static_cast<uintmax_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free_bytes);
  if (auto message = _disk_shortfall(remaining, free)) throw std::runtime_error(*message);
}

DownloadManager::DownloadManager(DownloadOptions options) : options_(options) {}

DownloadManager::~DownloadManager() { shutdown(); }

std::optional<DownloadProgress> DownloadManager::state(const std::string& download_id) const {
  std::lock_guard lock(mutex_);
  auto it = _downloads.find(download_id);
  if (it == _downloads.end()) return std::nullopt;
  return it->second->record;
}

DownloadProgress DownloadManager::start(const std::string& download_id, const std::string& url,
                                        const fs::path& dest) {
  std::lock_guard lock(mutex_);
  if (closed_) return DownloadProgress{download_id, "cancelled", 0, 0, std::nullopt};

  // Threads of replaced downloads that have returned are joined here; this never
  // waits, since `exited` is their last step.
  std::erase_if(retired_, [](const std::shared_ptr<Download>& d) {
    if (!d->exited.load()) return false;
    if (d->thread.joinable()) d->thread.join();
    return true;
  });

  auto it = _downloads.find(download_id);
  if (it != _downloads.end() && !is_terminal(it->second->record.status)) return it->second->record;

  auto d = std::make_shared<Download>();
  d->record = DownloadProgress{download_id, "pending", 0, 0, std::nullopt};
  if (it != _downloads.end()) retired_.push_back(std::move(it->second));
  _downloads[download_id] = d;
  try {
    d->thread = std::thread([this, d, download_id, url, dest] {
      {
        Transfer t(download_id, url, dest, mutex_, d->record, d->cancel, options_);
        t.run();
      }
      d->exited.store(true);
    });
  } catch (const std::exception& e) {
    d->record.status = "error";
    d->record.error = e.what();
    logger()->error(config::with_trace("Download failed for " + download_id, e));
  }
  return d->record;
}

void DownloadManager::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    auto take = [&](Download& d) {
      d.cancel.store(true);
      if (d.thread.joinable()) threads.push_back(std::move(d.thread));
    };
    for (auto& [id, d] : _downloads) take(*d);
    for (auto& d : retired_) take(*d);
    retired_.clear();
  }
  for (auto& t : threads) t.join();
}

DownloadManager& download_manager() {
  // Never destroyed: main stops it with shutdown(), and a late caller (a ZIM
  // resolution finishing while the service stops) must still find it.
  static DownloadManager* manager = new DownloadManager();
  return *manager;
}

}  // namespace hm::llm
