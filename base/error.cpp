#include "base/error.h"

namespace orvik {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}

Error Error::wrap(std::string text, const Error& inner) {
  Error e(std::move(text));
  e.node_ = std::make_shared<const Node>(Node{e.node_->text, std::make_shared<const Error>(inner)});
  return e;
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->unwrap()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace orvik
