#pragma once
// Prompt assembly: one chat turn as the message list the engine hands to the model.
//
// The list is the system prompt, the history exactly as stored (role and content
// only, oldest first), and the question as the last user message. When passages
// were retrieved, only that last message carries them: the question is wrapped in
// a fixed instruction and a reference block with one block per passage, in the
// given order, with the labels the retriever gave. Earlier turns go to the model
// without the passages they were answered from.
//
// Every text is inserted as it is (no trimming, no escaping); line breaks are line
// feeds only. Pure: no storage, no logging, no failure of its own.
#include <string>
#include <vector>

#include "schemas/common.hpp"
#include "schemas/conversation.hpp"

namespace hm::rag {

schema::ChatMessages build_messages(const std::string& system_prompt, const std::vector<schema::Message>& history,
                                    const std::string& question, const std::vector<schema::Source>& sources);

}  // namespace hm::rag
