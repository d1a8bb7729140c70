// The deleter of libcurl's URL handle, for the files of the package that read URLs with it.
#pragma once

#include <curl/curl.h>

namespace quarnel::console {

struct FreeURL {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace quarnel::console
