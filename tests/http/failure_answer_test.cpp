// How the HTTP layer answers a failure of each kind: the status, the exact body,
// and what it logs, for a failure thrown while a handler serves an exchange.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/busy.hpp"
#include "base/error.hpp"
#include "http/reply.hpp"

namespace hm::http {
namespace {

constexpr const char* kContext = "POST /api/things";

struct Answered {
  Reply reply;
  std::string log;
};

// The answer to whatever `raise` throws, and the process log it wrote.
template <class Raise>
Answered answer_to(Raise raise) {
  ::testing::internal::CaptureStderr();
  Reply reply;
  try {
    raise();
    ADD_FAILURE() << "nothing was thrown";
  } catch (...) {
    reply = failure_reply(kContext);
  }
  return {std::move(reply), ::testing::internal::GetCapturedStderr()};
}

// A message with a quote and a non-ASCII letter: the detail is written as compact
// JSON, the text as it is.
const std::string kMessage = "Caf\xC3\xA9 \"x\" is gone";
const std::string kShown = R"({"detail":"Caf)" "\xC3\xA9" R"( \"x\" is gone"})";
const std::string kHidden = R"({"detail":"Internal Server Error"})";

TEST(FailureAnswer, EachKindHasItsStatusBodyAndLog) {
  struct Case {
    ErrorKind kind;
    unsigned status;
    std::string body;
    std::string log;  // the line it ends with; empty: nothing is logged
  };
  const std::string warning = "hollowmere_ai.http: WARNING: " + kMessage + " in POST /api/things\n";
  const std::vector<Case> cases = {
      {ErrorKind::invalid_input, 400, kShown, ""},
      {ErrorKind::not_found, 404, kShown, ""},
      {ErrorKind::conflict, 409, kShown, ""},
      {ErrorKind::unavailable, 503, kShown, warning},
      {ErrorKind::damaged_file, 500, kShown, warning},
      {ErrorKind::cancelled, 503, kShown, warning},
      {ErrorKind::internal, 500, kHidden,
       "hollowmere_ai.http: ERROR: Exception in POST /api/things\nException: hm::Error: " + kMessage + "\n"},
  };
  ASSERT_EQ(cases.size(), std::size(kAllErrorKinds)) << "a kind without a row";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)));
    const auto a = answer_to([&] { throw Error(c.kind, kMessage); });
    EXPECT_EQ(a.reply.status, c.status);
    EXPECT_EQ(a.reply.body, c.body);
    EXPECT_EQ(failure_answer(c.kind).status, c.status);
    if (c.log.empty()) {
      EXPECT_EQ(a.log, "");
    } else {
      EXPECT_TRUE(a.log.ends_with(c.log)) << a.log;
      EXPECT_EQ(std::ranges::count(a.log, '\n'), std::ranges::count(c.log, '\n')) << "nothing else: " << a.log;
    }
  }
}

// What is no hm::Error is internal: its message stays in the log.
TEST(FailureAnswer, OtherFailuresAreInternal) {
  auto a = answer_to([] { throw std::runtime_error("disk full at /secret/path"); });
  EXPECT_EQ(a.reply.status, 500);
  EXPECT_EQ(a.reply.body, kHidden);
  EXPECT_TRUE(a.log.ends_with("hollowmere_ai.http: ERROR: Exception in POST /api/things\n"
                              "Exception: std::runtime_error: disk full at /secret/path\n"))
      << a.log;

  a = answer_to([] { throw 42; });
  EXPECT_EQ(a.reply.status, 500);
  EXPECT_EQ(a.reply.body, kHidden);
  EXPECT_TRUE(a.log.ends_with("hollowmere_ai.http: ERROR: Exception in POST /api/things: unknown failure\n")) << a.log;

  EXPECT_EQ(kind_of(std::runtime_error("x")), ErrorKind::internal);
  EXPECT_EQ(kind_of(std::logic_error("x")), ErrorKind::internal);
}

// The two names the service had before its kinds: Busy is the unavailable kind,
// and a refusal written as its status is the kind that answers with it.
TEST(FailureAnswer, BusyAndStatusRefusalsAreTheirKinds) {
  EXPECT_EQ(Busy("locked").kind(), ErrorKind::unavailable);
  const auto busy = answer_to([] { throw Busy("The database is in use"); });
  EXPECT_EQ(busy.reply.status, 503);
  EXPECT_EQ(busy.reply.body, R"({"detail":"The database is in use"})");

  struct Case {
    unsigned status;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {400, ErrorKind::invalid_input}, {404, ErrorKind::not_found}, {409, ErrorKind::conflict},
      {503, ErrorKind::unavailable},   {500, ErrorKind::internal},  {418, ErrorKind::internal},
  };
  for (const auto& c : cases) {
    const HttpError e(c.status, "Thing not found");
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    const auto a = answer_to([&] { throw e; });
    EXPECT_EQ(a.reply.status, failure_answer(c.kind).status) << c.status;
    EXPECT_EQ(a.reply.body, c.kind == ErrorKind::internal ? kHidden : R"({"detail":"Thing not found"})") << c.status;
  }
}

}  // namespace
}  // namespace hm::http
