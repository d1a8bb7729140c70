// What the store's facets share. A facet is a small class with the operations of one role
// (the server link's spool, the printer queues', the pages' tickets, the offline intents, ...)
// over the store's one connection; a consumer depends on the facet of its role, not on the
// whole store.
//
// The Store makes one facet of each kind and hands out references; a facet lives as long as
// its Store, and may be used from any thread, as the Store may (store.h).
#pragma once

namespace quarnel::store {

class Db;  // the connection as the facets share it (internal/db.h)

class Facet {
 public:
  // Made by the Store, over its connection.
  explicit Facet(Db& db) : db_(db) {}
  Facet(const Facet&) = delete;
  Facet& operator=(const Facet&) = delete;

 protected:
  ~Facet() = default;
  Db& db_;
};

}  // namespace quarnel::store
