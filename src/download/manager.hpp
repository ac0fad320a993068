#pragma once
// The download manager: background HTTP(S) downloads of large files (model files,
// ZIM archives) with one live progress record per download id. A download is an
// id, an address and a destination path, all given by the caller; how its bytes
// are fetched, resumed and checked is the transfer's (download/transfer.hpp).
//
// Records ("pending" -> "downloading" -> "completed" | "error" | "cancelled"; the
// last three are terminal and never change again) live in memory only.
//
// Thread safety: every member function may be called from any thread. Each
// transfer runs on a thread of its own; start() and state() never wait for the
// network or the disk, and state() returns a copy of one consistent moment.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.hpp"
#include "download/transfer.hpp"
#include "schemas/models.hpp"

namespace hm::download {

// Whether a status is one of the three that never change again.
bool is_terminal(std::string_view status);

class DownloadManager {
 public:
  explicit DownloadManager(DownloadOptions options = {});
  ~DownloadManager();  // shutdown()
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // The record of the latest download started with this id, or nothing.
  std::optional<schema::DownloadProgress> state(const std::string& download_id) const EXCLUDES(mutex_);

  // Begins downloading `url` to `dest` under `download_id` and returns the record:
  // a fresh one ("pending", counts 0, no error) that replaces any terminal record
  // of the id; or, while a download of this id is "pending" or "downloading", that
  // download's record as it stands — no second transfer is started.
  // After shutdown() nothing is started and the answer is a "cancelled" record.
  schema::DownloadProgress start(const std::string& download_id, const std::string& url,
                                 const std::filesystem::path& dest) EXCLUDES(mutex_);

  // Waits until the latest download started with this id has ended (also by
  // shutdown()) and returns its terminal record; nothing when no download of this
  // id was started.
  std::optional<schema::DownloadProgress> wait(const std::string& download_id) const EXCLUDES(mutex_);

  // Cancels every running transfer (status "cancelled", partial files kept) and
  // waits for their threads. Later starts start nothing. Idempotent.
  void shutdown() EXCLUDES(mutex_);

 private:
  struct Download;

  // Set once at construction.
  const DownloadOptions options_;

  // Guards the maps below and every download's record.
  mutable port::Mutex mutex_;
  std::map<std::string, std::shared_ptr<Download>> downloads_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Download>> retired_ GUARDED_BY(mutex_);  // replaced, thread not yet joined
  bool closed_ GUARDED_BY(mutex_) = false;
  // Notified whenever a download has ended.
  mutable port::CondVar ended_{mutex_};
};

// The process's download manager, created empty on first use; main calls its
// shutdown() when the service stops.
DownloadManager& download_manager();

}  // namespace hm::download
