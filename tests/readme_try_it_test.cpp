// The README's "Try it" commands, run as they stand against the executable built
// here, with generated models served by a local stand-in for the model hub.
#include <gtest/gtest.h>

#include "support/try_it.hpp"

namespace hm::test {
namespace {

TEST(ReadmeTryIt, CommandsRunAgainstGeneratedModels) {
  expect_try_it_answers(run_readme_try_it(HM_BACKEND_EXE));
}

}  // namespace
}  // namespace hm::test
