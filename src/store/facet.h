// What the store's facets share. A facet is a small class with the operations of one role
// (the server link's spool, the printer queues', the pages' tickets, the offline intents, ...)
// over the store's one connection. A package that uses the store names what it needs as a
// role of its own and binds that role to the facets in one class (docs/packages.md); only the
// settings' role (`Settings`, settings.h) is the store's, which its facet implements.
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
