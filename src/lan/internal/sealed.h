// The mark of a request that travels inside a sealed session: the session answers its inner
// requests over a connection of this kind. The grant check takes a grant from such a request
// as from an encrypted one, and proves the session when the grant verifies.
#pragma once

#include "http/server.h"

namespace quarnel::lan {

class SealedConnection : public http::Connection {
 public:
  // A grant inside this session verified.
  virtual void Prove() = 0;
};

}  // namespace quarnel::lan
