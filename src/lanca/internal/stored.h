// An authority in the form the settings keep it, and the two ways to an `Authority`: reading
// the kept form, or making a new one. Internal to the package.
#pragma once

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "lanca/authority.h"

namespace quarnel::lanca::internal {

// As "lanca.root", "lanca.intermediate" and "lanca.key" hold it (the key sealed), and as one
// record of "lanca.aside".
struct Stored {
  Bytes root;
  Bytes intermediate;
  Bytes key;
};

// The authority of `stored`, checked: the certificates parse, the key opens on this machine
// and is the intermediate's, and the root signed the intermediate.
base::Result<std::shared_ptr<const Authority>> Read(const Stored& stored);

struct Created {
  std::shared_ptr<const Authority> authority;
  Stored stored;
};
// A new authority for a bridge named `name`, living from now - 24 hours for 3650 days. The
// root's key is gone when this returns.
base::Result<Created> Create(std::string_view name, base::WallTime now);

}  // namespace quarnel::lanca::internal
