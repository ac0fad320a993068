#pragma once
// One transfer of one download: the bytes of `url` go to the partial file of `dest`
// (download/partial_note.hpp), and `dest` appears only when the body is complete,
// by renaming the partial file. An interrupted transfer leaves its partial file,
// and the next transfer of the same address resumes from it with a Range request
// (kept on every request of a redirect chain).
//
// The note beside the partial file keeps a resume from splicing bytes of two
// different remote files:
//   - a partial file without a note, with a note naming another address, or from an
//     answer that carried no validator, starts over from byte 0;
//   - the resume sends If-Range with the validator (a strong ETag, else
//     Last-Modified), and an answer of 200 instead of 206 (the file changed, or the
//     server ignores ranges) starts over too;
//   - a 416 whose "Content-Range: bytes */N" names the partial file's size means
//     the partial file holds the whole file (a kill between the last write and the
//     rename): it is checked against the published SHA-256 when one is known and
//     completed; any other 416, or a digest that differs, starts over from byte 0.
// When an answer of the redirect chain names the file's SHA-256 (X-Linked-Etag, or
// an ETag of 64 hex digits), the complete file is checked against it before the
// rename; a mismatch ends in "error" and removes the partial file.
//
// One writer per partial file, also across processes (two services on one data
// directory): a transfer holds the partial file's exclusive lock
// (port/data_file.hpp) from before it reads its size until after the rename. A
// second transfer to the same destination waits for the lock (still "pending",
// cancellable); it then finds the destination complete and ends "completed" with
// nothing fetched, or begins on the partial file as the first one left it. The
// partial file and its note are opened without waiting and must be regular files:
// a named pipe in their place is never waited on (the partial file: "error"; the
// note: no note). A partial file left empty by a failed transfer is removed.
//
// The record the transfer keeps goes "pending" -> "downloading" -> "completed" |
// "error" | "cancelled": "downloading" once the final answer's head has passed the
// free-space test (total_bytes = Content-Length + resume offset, downloaded_bytes =
// the offset), then downloaded_bytes grows once per piece of kChunkSize bytes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "schemas/models.hpp"

namespace hm::download {

// The free space a download must leave on its file system.
inline constexpr int64_t kDiskSafetyMargin = 200'000'000;
// The body is written to the partial file in pieces of this size (the last may be
// shorter); the record's downloaded_bytes advances once per piece.
inline constexpr size_t kChunkSize = 262'144;
// Downloads log here, under the name the service has always used for them.
inline constexpr std::string_view kLogName = "hollowmere_ai.llm.downloader";

struct DownloadOptions {
  // A transfer that receives no byte for this long ends in "error". There is no
  // overall time limit.
  std::chrono::seconds stall_timeout{60};
  std::chrono::seconds connect_timeout{60};
};

// Runs the transfer of `url` to `dest` on the calling thread until it ends, and
// leaves the outcome in `record`: "completed" (logged "Downloaded <id> -> <dest>" at
// info level first), "error" with the failure's message (logged "Download failed
// for <id>" with its trace), or "cancelled" once `cancel` is set (it is tested at
// every wait, and between the blocks of a digest). Every change of `record` is
// made with `mutex` held, so that a reader holding it sees one consistent moment.
// Never throws.
void run_transfer(const std::string& id, const std::string& url, const std::filesystem::path& dest,
                  port::Mutex& mutex, schema::DownloadProgress& record, const std::atomic<bool>& cancel,
                  const DownloadOptions& options);

namespace detail {

// Free-space test of a download into `dest` that still has `remaining` bytes to
// fetch; throws hm::Error of the unavailable kind with
// "Not enough disk space: need ~{needed} MB but only {free} MB is free." when the
// free space is below remaining + kDiskSafetyMargin (equality passes).
void check_disk(const std::filesystem::path& dest, int64_t remaining);
// The comparison and message of check_disk for given figures; nothing when it passes.
std::optional<std::string> disk_shortfall(int64_t remaining, int64_t free_bytes);

}  // namespace detail
}  // namespace hm::download
