// Errors as values.
//
// An `Error` is an immutable, cheaply copied value: a text (a lower-case sentence, context in
// front, the cause after ": "), an optional typed payload that callers look for with `As<T>`,
// and the causes it wraps, which `Is` and `As` search through. A shared error value (a
// sentinel such as `ErrNotInState`) is an `Error` made once; `Is` compares by identity.
//
// `Status` is "no error or an error"; `Result<T>` is "a T or an error". Neither throws.
// All three are safe to copy and read from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace quarnel::base {

class Error {
 public:
  // A new error with its own text and no cause.
  explicit Error(std::string text);

  // An error that carries a typed payload for `As<T>`.
  template <typename T>
  static Error WithPayload(std::string text, T payload) {
    return Error(std::move(text), std::make_shared<const T>(std::move(payload)), typeid(T));
  }
  // The same, wrapping `cause` for `Is` and `As` (a typed error that unwraps to its cause).
  template <typename T>
  static Error WithPayload(std::string text, T payload, const Error& cause) {
    return Error(std::move(text), std::make_shared<const T>(std::move(payload)), typeid(T),
                 cause.node_);
  }

  const std::string& Text() const { return node_->text; }

  // The error this one wraps directly, if any (the first part for a joined error).
  std::optional<Error> Cause() const;

  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapText(const Error& cause, std::string text);
  friend Error Join(const std::vector<Error>& parts);
  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);

  // Same node: the identity `Is` tests.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = typeid(void);
    std::vector<std::shared_ptr<const Node>> causes;
  };
  Error(std::string text, std::shared_ptr<const void> payload, std::type_index type,
        std::shared_ptr<const Node> cause = nullptr);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static const void* find(const std::shared_ptr<const Node>& node, std::type_index type);
  static const Node* firstNode(const Node* root, const std::function<bool(const Node&)>& match);

  std::shared_ptr<const Node> node_;
};

// "context: cause", with the cause kept for `Is` and `As`.
Error Wrap(const Error& cause, std::string_view context);

// An error with a whole text of its own that wraps `cause` for `Is` and `As`: for messages that
// put the cause's text elsewhere than at the end ("%w: the job's number was reused",
// "queue %q: %w; what is on paper is unknown").
Error WrapText(const Error& cause, std::string text);

// One error whose text is the parts' texts joined by a line feed; each part stays testable.
// `parts` must not be empty.
Error Join(const std::vector<Error>& parts);

// Whether `target` (by identity) is `err` or any error it wraps.
bool Is(const Error& err, const Error& target);

// The first payload of type T in `err` or anything it wraps; null when none.
template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(Error::find(err.node_, typeid(T)));
}

// Reports a caller's broken contract (reading the error of a success) on standard error and
// aborts: such a call has no answer that could be right.
[[noreturn]] void BrokenContract(const char* what);

// No error, or one error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}  // NOLINT: implicit, like returning an error

  bool Ok() const { return !err_.has_value(); }
  // The error; calling it on an OK status is a fault of the caller and ends the program.
  const Error& Err() const {
    if (!err_) BrokenContract("Status::Err on an OK status");
    return *err_;
  }
  // The error's text, or "" when there is none.
  std::string Text() const { return err_ ? err_->Text() : std::string(); }

 private:
  std::optional<Error> err_;
};

inline Status OkStatus() { return Status(); }

// A value of T, or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
  // From a failed Status; an OK status (a Result without a value) ends the program.
  Result(Status status) : v_(std::in_place_index<1>, status.Err()) {}  // NOLINT

  bool Ok() const { return v_.index() == 0; }
  // The error; calling it on a value ends the program.
  const Error& Err() const {
    if (Ok()) BrokenContract("Result::Err on a value");
    return std::get<1>(v_);
  }
  Status AsStatus() const { return Ok() ? Status() : Status(Err()); }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }

  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quarnel::base

// Return the error of a Status or Result expression from the enclosing function.
#define QUARNEL_RETURN_IF_ERROR(expr) \
  do {                                \
    auto quarnel_status_ = (expr);    \
    if (!quarnel_status_.Ok()) {      \
      return quarnel_status_.Err();   \
    }                                 \
  } while (0)

#define QUARNEL_CONCAT_INNER_(a, b) a##b
#define QUARNEL_CONCAT_(a, b) QUARNEL_CONCAT_INNER_(a, b)

// `QUARNEL_ASSIGN_OR_RETURN(auto x, Compute());` declares x from the Result's value, or returns
// its error.
#define QUARNEL_ASSIGN_OR_RETURN(lhs, expr) \
  QUARNEL_ASSIGN_OR_RETURN_IMPL_(QUARNEL_CONCAT_(quarnel_result_, __LINE__), lhs, expr)
#define QUARNEL_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp.Ok()) {                                     \
    return tmp.Err();                                  \
  }                                                    \
  lhs = std::move(tmp).Value()
