#include "api/conversations.hpp"

#include "db/database.hpp"
#include "schemas/conversation.hpp"

namespace hm::api {

using namespace hm::schema;
using http::Reply;
using http::Request;
using http::verb;

void register_conversations(http::Router& router) {
  const std::string tag = "conversations";

  router.add(verb::get, "/api/conversations", "List conversations", tag)
      .returns<std::vector<Conversation>>()
      .blocking([](Request&) { return Reply::of(db::get_db().list_conversations()); });

  router.add(verb::post, "/api/conversations", "Create a conversation", tag)
      .body<CreateConversationRequest>()
      .returns<Conversation>()
      .blocking([](Request& r) {
        auto body = r.body_as<CreateConversationRequest>();
        return Reply::of(db::get_db().create_conversation(body.title, std::nullopt));
      });

  router.add(verb::get, "/api/conversations/{conversation_id}", "Get a conversation", tag)
      .returns<ConversationDetail>()
      .blocking([](Request& r) {
        auto& db = db::get_db();
        const auto& id = r.param("conversation_id");
        auto conv = db.get_conversation(id);
        if (!conv) throw http::HttpError(404, "Conversation not found");
        ConversationDetail d{conv->conversation_id, conv->title, conv->model_id, conv->created_at, conv->updated_at,
                             db.get_messages(id)};
        return Reply::of(d);
      });

  router.add(verb::patch, "/api/conversations/{conversation_id}", "Rename a conversation", tag)
      .body<UpdateConversationRequest>()
      .returns<Conversation>()
      .blocking([](Request& r) {
        auto& db = db::get_db();
        const auto& id = r.param("conversation_id");
        if (!db.get_conversation(id)) throw http::HttpError(404, "Conversation not found");
        db.rename_conversation(id, r.body_as<UpdateConversationRequest>().title);
        auto conv = db.get_conversation(id);
        if (!conv) throw std::runtime_error("conversation " + id + " vanished while it was renamed");
        return Reply::of(*conv);
      });

  router.add(verb::delete_, "/api/conversations/{conversation_id}", "Delete a conversation", tag)
      .returns_text_object()
      .blocking([](Request& r) {
        const auto& id = r.param("conversation_id");
        db::get_db().delete_conversation(id);
        return Reply::json(boost::json::object{{"deleted", id}});
      });
}

}  // namespace hm::api
