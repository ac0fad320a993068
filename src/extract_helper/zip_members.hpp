#pragma once
// Members of a ZIP archive read in place with libzip, counting what they actually
// inflate to: the sizes in an archive's directory may lie, so nothing is sized by
// them.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extract_helper/reader_limits.hpp"

typedef struct zip zip_t;

namespace hm::kb {

class ZipMembers {
 public:
  // The archive whose bytes are `data`, which must outlive it. Throws
  // std::runtime_error ("not a readable ZIP archive: ...") when it is none.
  explicit ZipMembers(std::string_view data, size_t member_limit = kMaxMemberBytes,
                      size_t total_limit = kMaxArchiveBytes);
  ~ZipMembers();
  ZipMembers(const ZipMembers&) = delete;
  ZipMembers& operator=(const ZipMembers&) = delete;

  // Whether a member is named exactly `name`.
  bool has(std::string_view name) const;

  // The whole content of the member named exactly `name`; nothing when there is
  // none. Throws LimitExceeded when it inflates beyond the member limit, or all that
  // this object has read so far beyond the total limit; std::runtime_error when the
  // member cannot be read (damaged data, a wrong checksum, an unknown method or
  // encryption).
  std::optional<std::string> read(std::string_view name);

 private:
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive_;
  const size_t member_limit_;
  const size_t total_limit_;
  size_t total_ = 0;
};

}  // namespace hm::kb
