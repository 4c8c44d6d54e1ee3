/*
 * Builds error chains from shared immutable nodes and tests them by node identity.
 */
#include "core/common/error.hpp"

namespace orvane {

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Wrap(const Error& err, std::string_view context) {
  if (!err) return err;
  std::string text;
  text.reserve(context.size() + 2 + err.message().size());
  text.append(context).append(": ").append(err.message());
  return Error(std::make_shared<Error::Node>(std::move(text), err.node_));
}

bool Is(const Error& err, const Error& target) {
  for (auto n = err.node_; n; n = n->cause) {
    if (n == target.node_) return true;
  }
  // Two empty errors match; an empty target does not match a non-empty err, as the loop ends
  // before comparing null.
  return !err.node_ && !target.node_;
}

}  // namespace orvane
