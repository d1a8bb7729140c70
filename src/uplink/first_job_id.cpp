// The id of the first job of a jobs answer cut short: the answer cannot be read whole, but the
// job it was cut in can still be refused by its id when the id came before the cut.
#include <boost/json/basic_parser_impl.hpp>

#include "base/json_read.h"
#include "uplink/messages.h"

namespace quarnel::uplink {
namespace {

namespace json = boost::json;

// Follows the parser's events down to {"jobs":[{"id":"..."}]} and stops once the first job's
// id is read, or once it is plain that it will not be: the root is not an object, the first
// element of "jobs" is not an object, or the first job ends without a text "id".
class FirstJob {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  const std::string& ID() const { return id_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_array_begin(json::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }
  bool on_key_part(json::string_view s, std::size_t n, json::error_code&) {
    return part(key_, s, n);
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code&) { return part(key_, s, n); }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!atID()) return scalar(ec);
    return part(value_, s, n);
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!atID()) return scalar(ec);
    part(value_, s, n);
    id_ = value_;
    return stop(ec);
  }
  bool on_number_part(json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Depths: 1 inside the root object, 2 inside "jobs", 3 inside the first job.
  bool open(bool object, json::error_code& ec) {
    if (depth_ == 0 && !object) return stop(ec);
    if (depth_ == 1 && key_ == "jobs" && !object) in_jobs_ = true;
    if (depth_ == 2 && in_jobs_) {
      if (!object) return stop(ec);
      in_job_ = true;
    }
    ++depth_;
    return true;
  }
  bool close(json::error_code& ec) {
    --depth_;
    if (depth_ == 2 && in_job_) return stop(ec);  // the first job had no text "id"
    if (depth_ == 1) in_jobs_ = false;
    return true;
  }
  bool atID() const { return depth_ == 3 && in_job_ && key_ == "id"; }
  // A value that is not a container: as the root or the first element of "jobs", the end.
  bool scalar(json::error_code& ec) {
    return depth_ == 0 || (depth_ == 2 && in_jobs_) ? stop(ec) : true;
  }
  // `n` counts the text so far, this part included: equal sizes start a new text.
  static bool part(std::string& text, json::string_view s, std::size_t n) {
    if (n == s.size()) text.clear();
    text.append(s.data(), s.size());
    return true;
  }
  static bool stop(json::error_code& ec) {
    ec = json::error::extra_data;  // any error ends the parse; the reason is not looked at
    return false;
  }

  int depth_ = 0;
  bool in_jobs_ = false;  // the array at depth 2 is the root's "jobs"
  bool in_job_ = false;   // the object at depth 3 is its first element
  std::string key_;       // the last key read; a value's own key while the value is read
  std::string value_;     // the text value read so far
  std::string id_;
};

}  // namespace

std::string firstJobID(std::string_view cut_body) {
  json::parse_options options;
  options.max_depth = base::kJsonMaxDepth;
  json::basic_parser<FirstJob> parser(options);
  json::error_code ec;
  try {
    parser.write_some(/*more=*/true, cut_body.data(), cut_body.size(), ec);
  } catch (const std::exception&) {
    return {};  // a limit of the library: no id
  }
  return parser.handler().ID();
}

}  // namespace quarnel::uplink
