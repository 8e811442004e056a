/*
 * Builds errors as chains of immutable nodes and answers questions by walking them from the
 * outermost layer inwards. The constructors and factories fill a fresh node and then hold it as
 * const. Wrap puts a new node in front of the chain, which is shared and not changed. Text joins
 * every layer, while Is and code stop at the first match.
 */
#include "base/error.h"

namespace deskhost {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->words = std::move(text);
  node_ = std::move(n);
}

Error::Error(std::string text, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->words = std::move(text);
  n->kind = kind;
  node_ = std::move(n);
}

Error Error::EndOfData() {
  auto n = std::make_shared<Node>();
  n->words = "EOF";
  n->kind = ErrorKind::kEndOfData;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::UnexpectedEndOfData() {
  auto n = std::make_shared<Node>();
  n->words = "unexpected EOF";
  n->kind = ErrorKind::kUnexpectedEndOfData;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithCode(std::string code, std::string text) {
  auto n = std::make_shared<Node>();
  n->words = std::move(text);
  n->code = std::move(code);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::FromPayload(std::shared_ptr<const ErrorPayload> payload) {
  auto n = std::make_shared<Node>();
  // The text must be read before the next line moves the payload away; a null payload gives empty
  // text.
  n->words = payload ? payload->Text() : std::string();
  n->payload = std::move(payload);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(std::string_view context) const {
  auto n = std::make_shared<Node>();
  n->words = std::string(context);
  // The new layer stays kGeneric and has no code of its own; lookups find those of the cause.
  n->cause = *this;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::string Error::Text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n != node_.get()) out += ": ";
    out += n->words;
  }
  return out;
}

const std::string& Error::words() const {
  // The function returns a reference, so an error without a node needs a string that outlives the
  // call.
  static const std::string kEmpty;
  return node_ ? node_->words : kEmpty;
}

ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kGeneric; }

const Error* Error::cause() const {
  if (!node_ || !node_->cause.node_) return nullptr;
  return &node_->cause;
}

bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

const std::string* Error::code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    // An outer code hides the codes of the layers beneath it.
    if (n->code) return &*n->code;
  }
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Error& error) { return os << error.Text(); }

}  // namespace deskhost
