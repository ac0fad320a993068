#pragma once
// The download manager: background HTTP(S) downloads of large files (model files,
// ZIM archives) with one live progress record per download id.
//
// A download is an id, an address and a destination path. Its bytes go to the
// partial file `dest` + ".part"; the destination appears only when the body is
// complete, by renaming the partial file. An interrupted download leaves its
// partial file, and the next start of the same id resumes from it with a Range
// request (kept on every request of a redirect chain).
//
// Beside the partial file, `dest` + ".part.meta" remembers the address asked for
// and the validator (ETag or Last-Modified) of the answer whose body the partial
// file holds, so that a resume never splices bytes of two different remote files:
//   - a partial file without that note, with a note naming another address, or
//     from an answer that carried no validator, starts over from byte 0;
//   - the resume sends If-Range with the validator, and an answer of 200 instead
//     of 206 (the file changed, or the server ignores ranges) starts over too;
//   - a 416 whose "Content-Range: bytes */N" names the partial file's size means
//     the partial file holds the whole file (a kill between the last write and the
//     rename): it is checked against the published SHA-256 when one is known and
//     completed; any other 416, or a digest that differs, starts over from byte 0.
// When an answer of the redirect chain names the file's SHA-256 (X-Linked-Etag,
// or an ETag of 64 hex digits), the complete file is checked against it before the
// rename; a mismatch ends in "error" and removes the partial file.
//
// Records ("pending" -> "downloading" -> "completed" | "error" | "cancelled"; the
// last three are terminal and never change again) live in memory only.
//
// Thread safety: every member function may be called from any thread. Each
// transfer runs libcurl on a thread of its own; start() and state() never wait for
// the network or the disk, and state() returns a copy of one consistent moment.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/models.hpp"

namespace hm::llm {

// The free space a download must leave on its file system.
inline constexpr int64_t _DISK_SAFETY_MARGIN = 200'000'000;
// The body is written to the partial file in pieces of this size (the last may be
// shorter); the record's downloaded_bytes advances once per piece.
inline constexpr size_t _CHUNK_SIZE = 262'144;

// Whether a status is one of the three that never change again.
bool is_terminal(std::string_view status);

struct DownloadOptions {
  // A transfer that receives no byte for this long ends in "error". There is no
  // overall time limit.
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds connect_timeout{60};
};

class DownloadManager {
 public:
  explicit DownloadManager(DownloadOptions options = {});
  ~DownloadManager();  // shutdown()
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The record of the latest download started with this id, or nothing.
  std::optional<schema::DownloadProgress> state(const std::string& download_id) const;

  // Begins downloading `url` to `dest` under `download_id` and returns the record:
  // a fresh one ("pending", counts 0, no error) that replaces any terminal record
  // of the id; or, while a download of this id is "pending" or "downloading", that
  // download's record as it stands — no second transfer is started.
  // After shutdown() nothing is started and the answer is a "cancelled" record.
  schema::DownloadProgress start(const std::string& download_id, const std::string& url,
                                 const std::filesystem::path& dest);

  // Cancels every running transfer (status "cancelled", partial files kept) and
  // waits for their threads. Later starts start nothing. Idempotent.
  void shutdown();

 private:
  struct Download;
  void run(std::shared_ptr<Download> d);

  DownloadOptions options_;
  mutable std::mutex mutex_;  // guards everything below and every record
  std::map<std::string, std::shared_ptr<Download>> _downloads;
  std::vector<std::shared_ptr<Download>> retired_;  // replaced, thread not yet joined
  bool closed_ = false;
};

// The process's download manager, created empty on first use; main calls its
// shutdown() when the service stops.
DownloadManager& download_manager();

// Free-space test of a download into `dest` that still has `remaining` bytes to
// fetch; throws std::runtime_error with
// "Not enough disk space: need ~{needed} MB but only {free} MB is free." when the
// free space is below remaining + _DISK_SAFETY_MARGIN (equality passes).
void _check_disk(const std::filesystem::path& dest, int64_t remaining);
// The comparison and message of _check_disk for given figures; nothing when it passes.
std::optional<std::string> _disk_shortfall(int64_t remaining, int64_t free_bytes);

}  // namespace hm::llm
