// The route table of the pages' API: exact paths, paths below a prefix, and 404 for the rest.
#include "lan/internal/routes.h"

#include "lan/internal/answer.h"

namespace quarnel::lan {

void Routes::Exact(std::string path, http::Handler handler) {
  exact_[std::move(path)] = std::move(handler);
}

void Routes::Below(std::string prefix, http::Handler handler) {
  below_.emplace_back(std::move(prefix), std::move(handler));
}

http::Response Routes::Serve(http::Request& req) const {
  const std::string_view path = PathOf(req.Target());
  if (auto it = exact_.find(path); it != exact_.end()) return it->second(req);
  for (const auto& [prefix, handler] : below_) {
    if (path.starts_with(prefix)) return handler(req);
  }
  return problem(404, "not_found", "the bridge has no such call");
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace quarnel::lan
