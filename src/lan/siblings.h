// What the pages need of the sibling node: the siblings' ids, whose copied offline actions the
// pages' feed shows beside this bridge's own, and their printers, which a page's ticket or
// offline action may name as well as this bridge's own. The sibling node implements it; the
// pages' API holds one while the node runs, none otherwise.
//
// Every operation may be called from any thread, many at once.
#pragma once

#include <string>
#include <vector>

namespace quarnel::lan {

class Siblings {
 public:
  virtual ~Siblings() = default;
  // The ids of the siblings, in the server's list order.
  virtual std::vector<std::string> SiblingIDs() = 0;
  // The ids of every printer of every sibling, in the server's list order.
  virtual std::vector<std::string> SiblingPrinters() = 0;
};

}  // namespace quarnel::lan
