/*
 * Represents errors as shared, immutable nodes that hold a text and the list of identities they
 * carry. A sentinel's identity is the address of its own node. Wrapping copies the node under a
 * new text, so the list travels along and Is() compares addresses, not texts.
 */
#include "core/engine/runtimex/error.h"

#include <algorithm>

namespace engine {

Error Error::NewError(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->ids.push_back(n.get());
  return Error(std::move(n));
}

Error Error::Carrying(std::string text, std::initializer_list<Error> carried) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  for (const Error& e : carried) {
    if (e.node_) n->ids.insert(n->ids.end(), e.node_->ids.begin(), e.node_->ids.end());
  }
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context) const {
  if (!node_) return Error();
  auto n = std::make_shared<Node>(*node_);
  n->text = std::string(context) + ": " + node_->text;
  return Error(std::move(n));
}

Error Error::WithDetail(std::string_view detail) const {
  if (!node_) return Error();
  auto n = std::make_shared<Node>(*node_);
  n->text = node_->text + ": " + std::string(detail);
  return Error(std::move(n));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

bool Error::Is(const Error& sentinel) const {
  if (!node_ || !sentinel.node_) return !node_ && !sentinel.node_;
  // Only the sentinel's first identity is looked up: an error made by Carrying with {A, B}, used
  // as the sentinel, matches whatever carries A.
  const void* id = sentinel.node_->ids.empty() ? nullptr : sentinel.node_->ids.front();
  return std::find(node_->ids.begin(), node_->ids.end(), id) != node_->ids.end();
}

}  // namespace engine
