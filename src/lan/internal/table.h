// The pages' own calls as the API serves them: the route table (internal/routes.h) with every
// route behind the origin layer, the method checks, and the grant check with what a route
// needs after it. Each part of the API puts its routes in while the API is made; afterwards the
// table is only read, from any thread. The access and the offline gates it is given must
// outlive it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "http/server.h"
#include "lan/hub.h"
#include "lan/internal/access.h"
#include "lan/internal/grant.h"
#include "lan/internal/routes.h"

namespace quarnel::lan {

class OfflineGate;

class Table {
 public:
  explicit Table(const Access& access) : access_(access) {}

  // A route's handler once the grant passed.
  using GrantedHandler = std::function<http::Response(http::Request&, const GrantClaims&)>;
  // What a granted route checks after the grant, in this order.
  struct Needs {
    // The write flag: 403 "read_only_grant" without it.
    bool write = false;
    // The offline store and the offline limiter; none: the route needs neither.
    const OfflineGate* offline = nullptr;
    // A member of staff: without one, 403 "no_staff_member" with "this grant names no member
    // of staff, and " + this reason. Empty: the route needs none.
    std::string staff_because;
  };

  // A route with one method: the origin layer around the method check around the handler.
  void Route(std::string path, std::string method, http::Handler handler);
  // A route taking GET and POST, each with its handler, behind the origin layer.
  void RouteGetPost(std::string path, http::Handler get, http::Handler post);
  // The origin layer around a handler that takes every method (a route with its own methods).
  void RouteAny(std::string path, http::Handler handler);
  // The same for a path and every path below it.
  void RouteBelow(std::string prefix, http::Handler handler);
  // The grant check, then what the route `needs`, then the handler.
  http::Handler WithGrant(Needs needs, GrantedHandler handler) const;
  // The method check: 405 "method_not_allowed" for any other method.
  static http::Handler Only(std::string method, http::Handler next);

  http::Response Serve(http::Request& req) const { return routes_.Serve(req); }

 private:
  http::Handler cors(http::Handler next) const;

  const Access& access_;
  Routes routes_;
};

// The hub's connection routes behind the origin layer, each deciding with `allow_origin`.
void routeHub(Table& table, Hub& hub, OriginTest allow_origin);

}  // namespace quarnel::lan
