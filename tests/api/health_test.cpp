// The health route: its answer is the HealthResponse record in the compact JSON
// form, byte for byte, whatever the data directory's name holds.
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "support/backend_process.hpp"
#include "support/in_process_app.hpp"

namespace hm::api {
namespace {

TEST(HealthRoute, AnswerIsTheRecordInCompactJson) {
  // Quotes, a backslash, a non-ASCII letter, control characters and a byte that is
  // not UTF-8: everything the compact form escapes or replaces.
  test::TempDir tmp;
  const auto root = tmp.path() / "da\"ta\\ \xc3\xa9\x01\x1f\x7f\xff";
  test::InProcessApp app(root);
  ASSERT_EQ(app.services().paths.root, root);

  const auto r = test::http_request(app.port(), "GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, json::write_compact(boost::json::object{
                        {"status", "ok"}, {"version", "0.1.0"}, {"data_dir", root.string()}, {"active_model", nullptr}}));
  EXPECT_NE(r.body.find("/da\\\"ta\\\\ \xc3\xa9\\u0001\\u001f\x7f\xef\xbf\xbd\",\"active_model\":null}"), std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace hm::api
