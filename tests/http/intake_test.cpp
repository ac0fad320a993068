// The loopback Host check: which names and ports pass.
#include "http/intake.hpp"

#include <gtest/gtest.h>

namespace hm::http {
namespace {

TEST(LoopbackHost, NamesAndPorts) {
  struct Case {
    std::string_view host;
    bool passes;
  } cases[] = {
      {"", true},  // HTTP/1.0 without Host
      {"127.0.0.1", true},
      {"localhost", true},
      {"LocalHost:8765", true},
      {"[::1]", true},
      {"[::1]:8765", true},
      {"127.0.0.1:8766", false},
      {"127.0.0.1:08765", false},
      {"127.0.0.1:", false},
      {"[::1]8765", false},
      {"[::1", false},
      {"localhost.evil.example", false},
      {"evil.example:8765", false},
      {"127.0.0.2", false},
      {"[::2]:8765", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_host(c.host, 8765), c.passes) << c.host;
}

}  // namespace
}  // namespace hm::http
