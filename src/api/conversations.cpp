/*
 * Serves stored conversations over HTTP: each handler runs as a blocking route, calls the chat
 * store and turns the result into its reply. The handlers keep no state between requests and share
 * only the store. Where an id must exist, an empty look-up is turned into a thrown not_found error
 * before anything else is done with it.
 */
#include "api/conversations.hpp"

#include "base/error.hpp"
#include "schemas/conversation.hpp"

namespace hm::api {

using namespace hm::schema;
using http::Reply;
using http::Request;
using http::verb;

void register_conversations(http::Router& router, const Services& services) {
  const std::string tag = "conversations";
  // A reference to the store itself, so the handlers' [&chats] captures stay valid after this
  // function returns, for as long as the store lives.
  db::ChatStore& chats = services.chats;

  router.add(verb::get, "/api/conversations", "List conversations", tag)
      .returns<std::vector<Conversation>>()
      .blocking([&chats](Request&) { return Reply::of(chats.list_conversations()); });

  router.add(verb::post, "/api/conversations", "Create a conversation", tag)
      .body<CreateConversationRequest>()
      .returns<Conversation>()
      .blocking([&chats](Request& r) {
        return Reply::of(chats.create_conversation(r.body_as<CreateConversationRequest>().title, std::nullopt));
      });

  router.add(verb::get, "/api/conversations/{conversation_id}", "Get a conversation", tag)
      .returns<ConversationDetail>()
      .blocking([&chats](Request& r) {
        const auto& id = r.param("conversation_id");
        auto conv = chats.get_conversation(id);
        if (!conv) throw Error::not_found("Conversation not found");
        return Reply::of(ConversationDetail{*std::move(conv), chats.get_messages(id)});
      });

  router.add(verb::patch, "/api/conversations/{conversation_id}", "Rename a conversation", tag)
      .body<UpdateConversationRequest>()
      .returns<Conversation>()
      .blocking([&chats](Request& r) {
        const auto& id = r.param("conversation_id");
        // Checked before the write, so an unknown id ends in not_found and no rename is attempted.
        if (!chats.get_conversation(id)) throw Error::not_found("Conversation not found");
        chats.rename_conversation(id, r.body_as<UpdateConversationRequest>().title);
        // Read again so that the reply carries the record as stored after the rename. An empty
        // result now means it went away since the check above, hence internal rather than
        // not_found.
        auto conv = chats.get_conversation(id);
        if (!conv) throw Error::internal("conversation " + id + " vanished while it was renamed");
        return Reply::of(*conv);
      });

  router.add(verb::delete_, "/api/conversations/{conversation_id}", "Delete a conversation", tag)
      .returns_text_object()
      .blocking([&chats](Request& r) {
        const auto& id = r.param("conversation_id");
        // No look-up comes first, so this handler raises no not_found itself; the reply echoes the
        // id that was asked for.
        chats.delete_conversation(id);
        return Reply::json(boost::json::object{{"deleted", id}});
      });
}

}  // namespace hm::api
