#include "port/path_order.hpp"

namespace hm::port {

// std::filesystem::path compares component by component, each by its bytes.
bool path_before(const std::filesystem::path& a, const std::filesystem::path& b) { return a < b; }

}  // namespace hm::port
