// The pages' API's route table: exact paths, paths that take every path below them, and a 404
// "not_found" (without the origin layer) for every other path. An exact path wins.
// Filled while the API is made, then only read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.h"

namespace quarnel::lan {

class Routes {
 public:
  void Exact(std::string path, http::Handler handler);
  // Every path that begins with `prefix`.
  void Below(std::string prefix, http::Handler handler);
  http::Response Serve(http::Request& req) const;

 private:
  std::map<std::string, http::Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, http::Handler>> below_;
};

// The path of a request target, without its query.
std::string_view PathOf(std::string_view target);

}  // namespace quarnel::lan
