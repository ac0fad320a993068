#pragma once
// The configuration of the services that tests build in their own process.
#include "config.hpp"
#include "llm/backend.hpp"

namespace hm::test {

// Defaults, with one engine thread: llama.cpp's threads spin while they wait for
// each other, and on a machine busy with other tests that wait can be long.
inline config::Config test_config() {
  config::Config c;
  c.n_threads = 1;
  return c;
}

inline llm::EngineOptions engine_options() { return llm::EngineOptions::from(test_config()); }

}  // namespace hm::test
