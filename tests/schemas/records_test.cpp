// Records that extend another record: written, read and described with the other
// record's members first, in its order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "schemas/conversation.hpp"
#include "schemas/models.hpp"
#include "schemas/record.hpp"

namespace hm::schema {
namespace {

// Fixed times and ids let the tests compare whole JSON texts. The single message has no sources,
// which must still be written as an empty array.
ConversationDetail detail_with_one_message() {
  ConversationDetail d;
  d.conversation_id = "c1";
  d.title = "Water";
  d.model_id = "m1";
  d.created_at = "2025-01-01T00:00:00";
  d.updated_at = "2025-01-02T00:00:00";
  d.messages.push_back({.message_id = "x1",
                        .conversation_id = "c1",
                        .role = "user",
                        .content = "How do I boil water?",
                        .sources = {},
                        .created_at = "2025-01-01T00:00:01"});
  return d;
}

TEST(ExtendedRecords, WriteTheBaseMembersFirstInTheirOrder) {
  // The comparison is on text because Boost.JSON treats objects with the same members in another
  // order as equal, which would hide a wrong order.
  EXPECT_EQ(json::write_compact(to_json(detail_with_one_message())),
            R"({"conversation_id":"c1","title":"Water","model_id":"m1","created_at":"2025-01-01T00:00:00",)"
            R"("updated_at":"2025-01-02T00:00:00","messages":[{"message_id":"x1","conversation_id":"c1",)"
            R"("role":"user","content":"How do I boil water?","sources":[],"created_at":"2025-01-01T00:00:01"}]})");

  ModelInfo info;
  info.id = "m1";
  info.on_disk_bytes = 5;
  // The object is held in a variable of its own, so the loop below does not walk into a temporary
  // that is already gone.
  const auto o = to_json(info).as_object();
  std::vector<std::string> names;
  // Boost.JSON iterates members in the order they were inserted, so the names show the order of
  // writing. The last one, on_disk_bytes, comes after the base's members.
  for (const auto& member : o) names.emplace_back(member.key());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "description", "type", "parameters", "quantization",
                                             "size_bytes", "context_length", "repo", "filename", "license",
                                             "recommended", "installed", "active", "on_disk_bytes"}));
}

TEST(ExtendedRecords, ReadAndValidateTheBaseMembers) {
  Problems problems;
  const auto written = to_json(detail_with_one_message());
  const auto read = parse<ConversationDetail>(written, problems);
  ASSERT_TRUE(read) << problems_body(problems);
  // Writing what was read must give the same text again, which covers the values and the order of
  // both base and own members.
  EXPECT_EQ(json::write_compact(to_json(*read)), json::write_compact(written));

  // A required member of the base is still required.
  boost::json::value without_title = written;
  // The member is removed from a copy, so the only difference from the input accepted above is the
  // absent title.
  without_title.as_object().erase("title");
  // Clearing first makes the count below belong to this parse alone.
  problems.clear();
  EXPECT_FALSE(parse<ConversationDetail>(without_title, problems));
  ASSERT_EQ(problems.size(), 1u);
  // The path names the member directly under the body, with no extra step for the base record.
  EXPECT_EQ(json::write_compact(problems[0].loc), R"(["body","title"])");
  EXPECT_EQ(problems[0].type, "missing");
}

TEST(ExtendedRecords, SchemaListsTheBasePropertiesFirst) {
  SchemaRegistry registry;
  // Called for its effect: it enters the schema among the components under the record's name,
  // where the next line finds it.
  registry.schema_of<ConversationDetail>();
  const auto& schema = registry.components().at("ConversationDetail").as_object();
  std::vector<std::string> properties;
  for (const auto& p : schema.at("properties").as_object()) properties.emplace_back(p.key());
  EXPECT_EQ(properties, (std::vector<std::string>{"conversation_id", "title", "model_id", "created_at",
                                                  "updated_at", "messages"}));
  // model_id and messages are listed as properties but not as required, so a reader may leave them
  // out.
  EXPECT_EQ(json::write_compact(schema.at("required")),
            R"(["conversation_id","title","created_at","updated_at"])");
}

}  // namespace
}  // namespace hm::schema
