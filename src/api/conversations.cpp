#include "api/conversations.hpp"

#include "schemas/conversation.hpp"

namespace hm::api {

using namespace hm::schema;
using http::Reply;
using http::Request;
using http::verb;

void register_conversations(http::Router& router, const Services& services) {
  const std::string tag = "conversations";
  db::Database& db = services.db;

  router.add(verb::get, "/api/conversations", "List conversations", tag)
      .returns<std::vector<Conversation>>()
      .blocking([&db](Request&) { return Reply::of(db.list_conversations()); });

  router.add(verb::post, "/api/conversations", "Create a conversation", tag)
      .body<CreateConversationRequest>()
      .returns<Conversation>()
      .blocking([&db](Request& r) {
        return Reply::of(db.create_conversation(r.body_as<CreateConversationRequest>().title, std::nullopt));
      });

  router.add(verb::get, "/api/conversations/{conversation_id}", "Get a conversation", tag)
      .returns<ConversationDetail>()
      .blocking([&db](Request& r) {
        const auto& id = r.param("conversation_id");
        auto conv = db.get_conversation(id);
        if (!conv) throw http::HttpError(404, "Conversation not found");
        return Reply::of(ConversationDetail{*std::move(conv), db.get_messages(id)});
      });

  router.add(verb::patch, "/api/conversations/{conversation_id}", "Rename a conversation", tag)
      .body<UpdateConversationRequest>()
      .returns<Conversation>()
      .blocking([&db](Request& r) {
        const auto& id = r.param("conversation_id");
        if (!db.get_conversation(id)) throw http::HttpError(404, "Conversation not found");
        db.rename_conversation(id, r.body_as<UpdateConversationRequest>().title);
        auto conv = db.get_conversation(id);
        if (!conv) throw std::runtime_error("conversation " + id + " vanished while it was renamed");
        return Reply::of(*conv);
      });

  router.add(verb::delete_, "/api/conversations/{conversation_id}", "Delete a conversation", tag)
      .returns_text_object()
      .blocking([&db](Request& r) {
        const auto& id = r.param("conversation_id");
        db.delete_conversation(id);
        return Reply::json(boost::json::object{{"deleted", id}});
      });
}

}  // namespace hm::api
