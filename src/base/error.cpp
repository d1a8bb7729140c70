// Making, wrapping and joining errors, and the search through an error's tree of causes that `Is`
// and `As` do.
#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace quarnel::base {

void BrokenContract(const char* what) {
  std::fprintf(stderr, "quarnel: broken contract: %s\n", what);
  std::abort();
}

// The null payload is what makes `find` pass over this node; typeid(void) only fills the type
// field.
Error::Error(std::string text) : Error(std::move(text), nullptr, typeid(void)) {}

// The node is filled while still local and becomes const when shared, so copies of an Error can
// read it without a lock.
Error::Error(std::string text, std::shared_ptr<const void> payload, std::type_index type,
             std::shared_ptr<const Node> cause) {
  Node node;
  node.text = std::move(text);
  node.payload = std::move(payload);
  node.payload_type = type;
  // A null cause is left out because `firstNode` dereferences each pointer it takes from its
  // stack.
  if (cause) node.causes.push_back(std::move(cause));
  node_ = std::make_shared<const Node>(std::move(node));
}

std::optional<Error> Error::Cause() const {
  if (node_->causes.empty()) return std::nullopt;
  // Shares the existing node instead of copying it, so the result is still the same error to
  // `SameAs` and `Is`.
  return Error(node_->causes.front());
}

Error Wrap(const Error& cause, std::string_view context) {
  Error::Node node;
  node.text = std::string(context) + ": " + cause.Text();
  node.causes.push_back(cause.node_);
  return Error(std::make_shared<const Error::Node>(std::move(node)));
}

Error WrapText(const Error& cause, std::string text) {
  Error::Node node;
  node.text = std::move(text);
  node.causes.push_back(cause.node_);
  return Error(std::make_shared<const Error::Node>(std::move(node)));
}

Error Join(const std::vector<Error>& parts) {
  Error::Node node;
  for (const Error& part : parts) {
    // The check on causes covers an empty first text: parts "" and "b" give "\nb", keeping one
    // line per part.
    if (!node.text.empty() || !node.causes.empty()) node.text += '\n';
    node.text += part.Text();
    node.causes.push_back(part.node_);
  }
  return Error(std::make_shared<const Error::Node>(std::move(node)));
}

// Depth-first over the tree of causes, iteratively: a chain can be long.
const Error::Node* Error::firstNode(const Node* root,
                                    const std::function<bool(const Node&)>& match) {
  std::vector<const Node*> stack{root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (match(*node)) return node;
    // Pushed in reverse so the first cause is popped first: with causes a and b, the whole tree
    // under a is searched before b.
    for (auto it = node->causes.rbegin(); it != node->causes.rend(); ++it) {
      stack.push_back(it->get());
    }
  }
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  const Error::Node* wanted = target.node_.get();
  return Error::firstNode(err.node_.get(), [&](const Error::Node& n) { return &n == wanted; }) !=
         nullptr;
}

// The exact type match is what makes the cast in `As` valid. The pointer returned is owned by the
// node, so it may be used only while an Error still holds that node.
const void* Error::find(const std::shared_ptr<const Node>& root, std::type_index type) {
  const Node* node =
      firstNode(root.get(), [&](const Node& n) { return n.payload && n.payload_type == type; });
  return node ? node->payload.get() : nullptr;
}

}  // namespace quarnel::base
