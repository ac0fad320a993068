// The events of the three streams as records: each kind, written by the record
// writer and framed, gives exactly the bytes the shell reads (member order, blanks,
// escapes), and the records describe themselves as the events they are.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/sse.hpp"
#include "json/writer.hpp"
#include "schemas/chat.hpp"
#include "schemas/kb.hpp"
#include "schemas/models.hpp"

namespace hm::schema {
namespace {

// The event is already turned into JSON here, so the loops at the end of the tests only frame it
// and compare. The kind is just the label printed when a comparison fails.
struct Case {
  const char* kind;
  boost::json::object written;
  std::string frame;
};

// Callers wrap each record in its stream's event type before passing it, so Event is deduced as
// that type and record_to_json is tried on what a stream carries, not on the bare record.
template <class Event>
Case event(const char* kind, const Event& e, std::string frame) {
  return {kind, record_to_json(e), std::move(frame)};
}

// The order of the arguments has to follow the order of the members of Source. All five are
// strings, so the compiler would accept two of them swapped, and only the expected bytes would
// show it.
Source passage(std::string label, std::string origin, std::string title, std::string locator, std::string snippet) {
  return {std::move(label), std::move(origin), std::move(title), std::move(locator), std::move(snippet)};
}

const std::string kId = "0123456789abcdef0123456789abcdef";

TEST(StreamEvents, ChatEventsKeepTheirBytes) {
  const std::vector<Case> cases = {
      event("start", ChatEvent{ChatStart{.conversation_id = kId}},
            "data: {\"type\": \"start\", \"conversation_id\": \"" + kId + "\"}\n\n"),
      event("token", ChatEvent{ChatToken{.content = "Hello"}}, "data: {\"type\": \"token\", \"content\": \"Hello\"}\n\n"),
      // Every escape of the event form in one piece: quote, backslash, the named
      // controls, another control, DEL, é, and a character above U+FFFF.
      event("token with escapes",
            ChatEvent{ChatToken{.content = "\"q\" \\ a/b\n\r\t\b\f\x01\x7F caf\xC3\xA9 \xF0\x9F\x98\x80"}},
            "data: {\"type\": \"token\", \"content\": \"\\\"q\\\" \\\\ a/b\\n\\r\\t\\b\\f\\u0001\\u007f "
            "caf\\u00e9 \\ud83d\\ude00\"}\n\n"),
      event("error", ChatEvent{ChatError{.error = "No chat model is loaded."}},
            "data: {\"type\": \"error\", \"error\": \"No chat model is loaded.\"}\n\n"),
      event("error without a message", ChatEvent{ChatError{}}, "data: {\"type\": \"error\", \"error\": \"\"}\n\n"),
      event("done without sources", ChatEvent{ChatDone{.message_id = kId}},
            "data: {\"type\": \"done\", \"message_id\": \"" + kId + "\", \"sources\": []}\n\n"),
      event("done with sources",
            ChatEvent{ChatDone{.message_id = kId,
                               .sources = {passage("S1", "reference", "manual.pdf", "page 3", "Boil water for one minute."),
                                           passage("S2", "wikipedia", "Water purification", "A/Water_purification",
                                                   "")}}},
            "data: {\"type\": \"done\", \"message_id\": \"" + kId +
                "\", \"sources\": [{\"label\": \"S1\", \"origin\": \"reference\", \"title\": \"manual.pdf\", "
                "\"locator\": \"page 3\", \"snippet\": \"Boil water for one minute.\"}, {\"label\": \"S2\", "
                "\"origin\": \"wikipedia\", \"title\": \"Water purification\", \"locator\": "
                "\"A/Water_purification\", \"snippet\": \"\"}]}\n\n"),
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names all the kinds
  // whose bytes changed.
  for (const auto& c : cases) EXPECT_EQ(http::sse_frame(c.written), c.frame) << c.kind;
}

// Several records share the type "progress" and are told apart by their stage and members: the
// preparing step has no file, the embedding step adds two chunk counts and the stored step adds
// one. The two error records differ in the same way, since only a failed document names its file.
TEST(StreamEvents, IngestionEventsKeepTheirBytes) {
  const std::vector<Case> cases = {
      event("no valid folder", IngestEvent{IngestFailed{.error = "No valid folders provided"}},
            "data: {\"type\": \"error\", \"error\": \"No valid folders provided\"}\n\n"),
      event("store unavailable", IngestEvent{IngestFailed{.error = "Vector store unavailable; cannot ingest references."}},
            "data: {\"type\": \"error\", \"error\": \"Vector store unavailable; cannot ingest references.\"}\n\n"),
      event("preparing", IngestEvent{IngestPreparing{}},
            "data: {\"type\": \"progress\", \"index\": 0, \"total\": 0, \"stage\": \"preparing embedding model\"}\n\n"),
      event("model unavailable", IngestEvent{IngestFailed{.error = "Embedding model unavailable: HTTP 404"}},
            "data: {\"type\": \"error\", \"error\": \"Embedding model unavailable: HTTP 404\"}\n\n"),
      event("empty folder",
            IngestEvent{IngestStep{.file = "manuals", .index = 0, .total = 0, .stage = "no supported files found"}},
            "data: {\"type\": \"progress\", \"file\": \"manuals\", \"index\": 0, \"total\": 0, \"stage\": \"no "
            "supported files found\"}\n\n"),
      event("reading", IngestEvent{IngestStep{.file = "r\xC3\xA9sum\xC3\xA9.md", .index = 1, .total = 3, .stage = "reading"}},
            "data: {\"type\": \"progress\", \"file\": \"r\\u00e9sum\\u00e9.md\", \"index\": 1, \"total\": 3, "
            "\"stage\": \"reading\"}\n\n"),
      event("skipped",
            IngestEvent{IngestStep{.file = "empty.txt", .index = 2, .total = 3, .stage = "skipped (no extractable text)"}},
            "data: {\"type\": \"progress\", \"file\": \"empty.txt\", \"index\": 2, \"total\": 3, \"stage\": "
            "\"skipped (no extractable text)\"}\n\n"),
      event("embedding",
            IngestEvent{IngestEmbedding{.file = "c.md", .index = 3, .total = 3, .chunks_done = 16, .chunks_total = 40}},
            "data: {\"type\": \"progress\", \"file\": \"c.md\", \"index\": 3, \"total\": 3, \"stage\": \"embedding\", "
            "\"chunks_done\": 16, \"chunks_total\": 40}\n\n"),
      event("stored", IngestEvent{IngestStored{.file = "c.md", .index = 3, .total = 3, .chunks = 40}},
            "data: {\"type\": \"progress\", \"file\": \"c.md\", \"index\": 3, \"total\": 3, \"stage\": \"stored\", "
            "\"chunks\": 40}\n\n"),
      event("document failed", IngestEvent{IngestDocumentFailed{.file = "c.md", .error = "disk \"full\""}},
            "data: {\"type\": \"error\", \"file\": \"c.md\", \"error\": \"disk \\\"full\\\"\"}\n\n"),
      event("done", IngestEvent{IngestDone{}}, "data: {\"type\": \"done\"}\n\n"),
  };
  for (const auto& c : cases) EXPECT_EQ(http::sse_frame(c.written), c.frame) << c.kind;
}

// Download events carry no "type" member. The placeholder has just the model and its status, while
// the full record also writes its byte counts and error, whether they were set or not.
TEST(StreamEvents, DownloadEventsKeepTheirBytes) {
  // The error is left unset here and is still expected in the frame, as null.
  DownloadProgress downloading{.model_id = "wikipedia_en_simple",
                               .status = "downloading",
                               .downloaded_bytes = 1048576,
                               .total_bytes = 350000000};
  // Only the error is set besides the model and status, so both byte counts are expected at their
  // default of 0.
  DownloadProgress failed{.model_id = "qwen2.5-0.5b-instruct", .status = "error", .error = "HTTP 404"};
  const std::vector<Case> cases = {
      event("placeholder", DownloadEvent{DownloadPending{.model_id = "qwen2.5-0.5b-instruct"}},
            "data: {\"model_id\": \"qwen2.5-0.5b-instruct\", \"status\": \"pending\"}\n\n"),
      event("record", DownloadEvent{downloading},
            "data: {\"model_id\": \"wikipedia_en_simple\", \"status\": \"downloading\", \"downloaded_bytes\": "
            "1048576, \"total_bytes\": 350000000, \"error\": null}\n\n"),
      event("failed record", DownloadEvent{failed},
            "data: {\"model_id\": \"qwen2.5-0.5b-instruct\", \"status\": \"error\", \"downloaded_bytes\": 0, "
            "\"total_bytes\": 0, \"error\": \"HTTP 404\"}\n\n"),
  };
  for (const auto& c : cases) EXPECT_EQ(http::sse_frame(c.written), c.frame) << c.kind;
}

// The description a client reads: anyOf the stream's records, named by the member
// that tells them apart where one does, each record with all its members required
// in the order they are written and its fixed texts as consts.
TEST(StreamEvents, DescribedAsTheRecordsTheyAre) {
  // One registry serves the whole test. The three schema_of calls fill it with the records of
  // their streams, so they have to come before the lookups in components below.
  SchemaRegistry registry;
  // A discriminator is possible here because each chat record fixes "type" to a different text,
  // which the mapping can lead back to one record.
  EXPECT_EQ(json::write_compact(registry.schema_of<ChatEvent>()),
            R"({"anyOf":[{"$ref":"#/components/schemas/ChatStart"},{"$ref":"#/components/schemas/ChatToken"},)"
            R"({"$ref":"#/components/schemas/ChatError"},{"$ref":"#/components/schemas/ChatDone"}],)"
            R"("discriminator":{"propertyName":"type","mapping":{"start":"#/components/schemas/ChatStart",)"
            R"("token":"#/components/schemas/ChatToken","error":"#/components/schemas/ChatError",)"
            R"("done":"#/components/schemas/ChatDone"}}})");
  // Several ingestion records share a `type`, and a download record has none: no
  // discriminator then.
  EXPECT_FALSE(registry.schema_of<IngestEvent>().as_object().contains("discriminator"));
  EXPECT_FALSE(registry.schema_of<DownloadEvent>().as_object().contains("discriminator"));

  // Looking a record up with at() throws when the name was never registered, so a renamed or
  // dropped record fails the test here.
  const auto& components = registry.components();
  // The description is pasted into the expected JSON unescaped, so this comparison holds only
  // while kDescription has no quote, backslash or other character that the JSON writer escapes.
  EXPECT_EQ(json::write_compact(components.at("ChatToken")),
            R"({"title":"ChatToken","description":")" + std::string(ChatToken::kDescription) +
                R"(","type":"object","properties":{"type":{"type":"string","const":"token","title":"type"},)"
                R"("content":{"type":"string","title":"content"}},"required":["type","content"]})");
  // The same order as in the embedding frame of the ingestion test: the fixed stage stands between
  // total and the chunk counts, and "type" comes first.
  EXPECT_EQ(json::write_compact(components.at("IngestEmbedding").at("required")),
            R"(["type","file","index","total","stage","chunks_done","chunks_total"])");
  // An embedding event has a single possible stage, hence a const; the step record below can carry
  // one of three, hence an enum.
  EXPECT_EQ(json::write_compact(components.at("IngestEmbedding").at("properties").at("stage")),
            R"({"type":"string","const":"embedding","title":"stage"})");
  // The raw string needs the delimiter x because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(json::write_compact(components.at("IngestStep").at("properties").at("stage").at("enum")),
            R"x(["no supported files found","reading","skipped (no extractable text)"])x");
  // Unlike the stream records above, a download record may leave members out as far as its
  // description goes: only the model and status are required, although the frames show the others
  // written as well.
  EXPECT_EQ(json::write_compact(components.at("DownloadPending").at("required")), R"(["model_id","status"])");
  // The download record is the one the start route answers with, described once.
  EXPECT_EQ(json::write_compact(components.at("DownloadProgress").at("required")), R"(["model_id","status"])");
}

// A Const member read back: only its own text is accepted.
TEST(StreamEvents, ConstMemberReadsOnlyItsText) {
  // Both parses report into this same object, so the check that it is empty after the first one
  // proves that the single problem found later came from the second.
  Problems problems;
  EXPECT_TRUE(parse<ChatToken>(boost::json::parse(R"({"type": "token", "content": "x"})"), problems));
  EXPECT_TRUE(problems.empty());
  // "done" is a valid type for another chat event, yet not for a token, so the text is checked
  // against this record's own constant.
  EXPECT_FALSE(parse<ChatToken>(boost::json::parse(R"({"type": "done", "content": "x"})"), problems));
  // ASSERT stops the test here if the count is wrong, since the lines below read problems[0].
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].type, "literal_error");
  EXPECT_EQ(problems[0].msg, "Input should be 'token'");
  // The location starts with "body" although parse was handed only the value, so that prefix is
  // part of what a client sees.
  EXPECT_EQ(json::write_compact(problems[0].loc), R"(["body","type"])");
}

}  // namespace
}  // namespace hm::schema
