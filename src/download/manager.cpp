#include "download/manager.hpp"

#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include "config.hpp"

namespace hm::download {
namespace fs = std::filesystem;
using schema::DownloadProgress;

struct DownloadManager::Download {
  DownloadProgress record;  // guarded by the manager's mutex_
  std::atomic<bool> cancel{false};
  std::atomic<bool> exited{false};  // set as the thread's very last step
  std::thread thread;
};

bool is_terminal(std::string_view status) {
  return status == "completed" || status == "error" || status == "cancelled";
}

DownloadManager::DownloadManager(DownloadOptions options) : options_(options) {}

DownloadManager::~DownloadManager() { shutdown(); }

std::optional<DownloadProgress> DownloadManager::state(const std::string& download_id) const {
  port::MutexLock lock(mutex_);
  auto it = downloads_.find(download_id);
  if (it == downloads_.end()) return std::nullopt;
  return it->second->record;
}

std::optional<DownloadProgress> DownloadManager::wait(const std::string& download_id) const {
  port::MutexLock lock(mutex_);
  while (true) {
    auto it = downloads_.find(download_id);
    if (it == downloads_.end()) return std::nullopt;
    if (is_terminal(it->second->record.status)) return it->second->record;
    ended_.wait();
  }
}

DownloadProgress DownloadManager::start(const std::string& download_id, const std::string& url,
                                        const fs::path& dest) {
  port::MutexLock lock(mutex_);
  if (closed_) return DownloadProgress{download_id, "cancelled", 0, 0, std::nullopt};

  // Threads of replaced downloads that have returned are joined here; this never
  // waits, since `exited` is their last step.
  std::erase_if(retired_, [](const std::shared_ptr<Download>& d) {
    if (!d->exited.load()) return false;
    if (d->thread.joinable()) d->thread.join();
    return true;
  });

  auto it = downloads_.find(download_id);
  if (it != downloads_.end() && !is_terminal(it->second->record.status)) return it->second->record;

  auto d = std::make_shared<Download>();
  d->record = DownloadProgress{download_id, "pending", 0, 0, std::nullopt};
  if (it != downloads_.end()) retired_.push_back(std::move(it->second));
  downloads_[download_id] = d;
  try {
    d->thread = std::thread([this, d, download_id, url, dest] {
      run_transfer(download_id, url, dest, mutex_, d->record, d->cancel, options_);
      ended_.signal_all();  // the record turned terminal under mutex_
      d->exited.store(true);
    });
  } catch (const std::exception& e) {
    d->record.status = "error";
    d->record.error = e.what();
    config::get_logger(std::string(kLogName))->error(config::with_trace("Download failed for " + download_id, e));
  }
  return d->record;
}

void DownloadManager::shutdown() {
  std::vector<std::thread> threads;
  {
    port::MutexLock lock(mutex_);
    closed_ = true;
    auto take = [&](Download& d) {
      d.cancel.store(true);
      if (d.thread.joinable()) threads.push_back(std::move(d.thread));
    };
    for (auto& [id, d] : downloads_) take(*d);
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

}  // namespace hm::download
