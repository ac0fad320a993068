// The health route in process: its answer is the HealthResponse record in the
// compact JSON form, byte for byte, whatever the data directory's name holds.
#include "api/health.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "json/writer.hpp"
#include "support/files.hpp"

namespace hm::api {
namespace {

TEST(HealthRoute, AnswerIsTheRecordInCompactJson) {
  // Quotes, a backslash, a non-ASCII letter, control characters and a byte that is
  // not UTF-8: everything the compact form escapes or replaces.
  auto root = test::use_temp_data_dir("health") / "da\"ta\\ \xc3\xa9\x01\x1f\x7f\xff";
  ::setenv("BRACKEN_DATA_DIR", root.c_str(), 1);
  ASSERT_EQ(config::get_paths().root, root);

  http::Router router;
  register_health(router);
  const http::Route* route = nullptr;
  http::Request request;
  std::vector<http::verb> allowed;
  ASSERT_EQ(router.find(http::verb::get, "/api/health", route, request.path_params, allowed),
            http::Router::Match::found);
  auto reply = route->blocking(request);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, json::write_compact(boost::json::object{
                            {"status", "ok"}, {"version", "0.1.0"}, {"data_dir", root.string()}, {"active_model", nullptr}}));
  EXPECT_NE(reply.body.find("/da\\\"ta\\\\ \xc3\xa9\\u0001\\u001f\x7f\xef\xbf\xbd\",\"active_model\":null}"), std::string::npos)
      << reply.body;
}

}  // namespace
}  // namespace hm::api
