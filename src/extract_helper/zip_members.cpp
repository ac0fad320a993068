/*
 * Opens a ZIP archive over the caller's memory and inflates members by name into strings, one
 * buffer at a time. The archive is opened read-only and discarded at the end, with nothing written
 * back. Each piece is checked against the member limit and the running total before it is kept.
 */
#include "extract_helper/zip_members.hpp"

#include <zip.h>

#include <string>

namespace hm::kb {
namespace {

std::runtime_error not_a_zip(zip_error_t& ze) {
  std::string message = "not a readable ZIP archive: " + std::string(zip_error_strerror(&ze));
  // The message is copied first, since this frees the text it came from.
  zip_error_fini(&ze);
  return std::runtime_error(message);
}

zip_t* open_archive(std::string_view data) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!source) throw not_a_zip(ze);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &ze);
  if (!archive) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(source);
    throw not_a_zip(ze);
  }
  zip_error_fini(&ze);
  return archive;
}

}  // namespace

ZipMembers::ZipMembers(std::string_view data, size_t member_limit, size_t total_limit)
    : archive_(open_archive(data), &zip_discard), member_limit_(member_limit), total_limit_(total_limit) {}

ZipMembers::~ZipMembers() = default;

bool ZipMembers::has(std::string_view name) const {
  return zip_name_locate(archive_.get(), std::string(name).c_str(), 0) >= 0;
}

std::optional<std::string> ZipMembers::read(std::string_view name) {
  const std::string name_z(name);
  const zip_int64_t index = zip_name_locate(archive_.get(), name_z.c_str(), 0);
  if (index < 0) return std::nullopt;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> member(zip_fopen_index(archive_.get(), index, 0), &zip_fclose);
  if (!member) throw std::runtime_error("cannot open " + name_z + ": " + zip_strerror(archive_.get()));
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(member.get(), buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error("cannot read " + name_z + ": " + zip_file_strerror(member.get()));
    if (n == 0) break;
    const auto got = static_cast<size_t>(n);
    // Exactly the limit passes: at 1 MiB, sixteen full buffers of 65536 bytes fit and one more
    // byte throws.
    if (data.size() + got > member_limit_) {
      throw LimitExceeded(name_z + " inflates beyond " + std::to_string(member_limit_ >> 20) + " MiB");
    }
    if (total_ + got > total_limit_) {
      throw LimitExceeded("the archive inflates beyond " + std::to_string(total_limit_ >> 20) + " MiB");
    }
    // This is not reset between calls: reading a member twice counts it twice, and bytes taken
    // before a failure stay counted.
    total_ += got;
    data.append(buffer, got);
  }
  return data;
}

}  // namespace hm::kb
