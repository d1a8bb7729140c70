// The pages' API's route table: exact paths, and a 404 "not_found" for every other path.
// Filled while the API is made, then only read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "http/server.h"

namespace quarnel::lan {

class Routes {
 public:
  void Exact(std::string path, http::Handler handler);
  http::Response Serve(http::Request& req) const;

 private:
  std::map<std::string, http::Handler, std::less<>> exact_;
};

// The path of a request target, without its query.
std::string_view PathOf(std::string_view target);

}  // namespace quarnel::lan
