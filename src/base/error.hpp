#pragma once
// The service's one way of saying what went wrong: a failure of a kind, with a
// message for the person who reads it.
//
// The kind says what the failure means for whoever asked, not where it came from,
// and so how it is answered: the HTTP layer gives each kind its status and says
// whether the message is shown (http/reply.hpp, failure_answer), in that one
// place. Code below the HTTP layer names kinds, never statuses.
//
//   throw hm::Error::not_found("Unknown model id");
//   throw hm::Error::damaged_file("Not a valid GGUF model file: " + name);
//
// An hm::Error is a std::runtime_error whose what() is the message, so every
// handler written for the standard exceptions still reads it. A failure that is no
// hm::Error (a library's, a std::system_error, a broken invariant) counts as
// internal: kind_of() says so.
//
// Failures that are expected outcomes of an operation, where the caller goes on
// either way (a transfer that was cancelled, a look-up that found nothing), are
// return values of that operation instead; an hm::Error is for a failure that ends
// the work it interrupts.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hm {

enum class ErrorKind {
  // The request cannot be served as it stands (a blank message, a prompt that
  // cannot fit the model's context); the same request will fail again.
  invalid_input,
  // What the request names does not exist (an unknown catalog id, a conversation
  // that is gone).
  not_found,
  // The request is sound but the service's state does not allow it now (no model
  // is loaded, the model is not downloaded); it may succeed once the state changes.
  conflict,
  // Something the work needs is out of reach for now, through no fault of this
  // service (another process holds the database, the network failed); nothing was
  // done, and the same request may succeed later.
  unavailable,
  // A file the service reads is not what it must be: a model file that is no usable
  // GGUF model (not GGUF at all, cut short, values out of range), or that llama.cpp
  // cannot load.
  damaged_file,
  // The work was stopped before its end because the service is stopping or its
  // requester gave it up.
  cancelled,
  // A fault of this service or of a library it uses: anything else.
  internal,
};

// Every kind, in declaration order (for tables and tests).
inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::invalid_input, ErrorKind::not_found, ErrorKind::conflict, ErrorKind::unavailable,
    ErrorKind::damaged_file,  ErrorKind::cancelled, ErrorKind::internal,
};

// The kind's name as written in its declaration ("not_found").
std::string_view kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  ErrorKind kind() const noexcept { return kind_; }

  static Error invalid_input(const std::string& message) { return {ErrorKind::invalid_input, message}; }
  static Error not_found(const std::string& message) { return {ErrorKind::not_found, message}; }
  static Error conflict(const std::string& message) { return {ErrorKind::conflict, message}; }
  static Error unavailable(const std::string& message) { return {ErrorKind::unavailable, message}; }
  static Error damaged_file(const std::string& message) { return {ErrorKind::damaged_file, message}; }
  static Error cancelled(const std::string& message) { return {ErrorKind::cancelled, message}; }
  static Error internal(const std::string& message) { return {ErrorKind::internal, message}; }

 private:
  ErrorKind kind_;
};

// The kind of any failure: an hm::Error's own, internal for every other exception.
ErrorKind kind_of(const std::exception& failure) noexcept;

}  // namespace hm
