// Method-and-path routing. A pattern is an optional method, spaces, and a path:
//   "GET /health"                  exact path; GET also answers HEAD
//   "PUT /v1/upload-parts/{token}" {name} matches one path segment
//   "POST /edge/agents/{rest...}"  {name...} matches the rest of the path
//   "/static/"                     a final slash matches the whole subtree
// A pattern without a method matches every method. When several patterns
// match, literal segments beat {name}, which beats {name...}, and a pattern
// with a method beats one without. An unmatched path gets 404 "404 page not
// found"; a matched path with no pattern for the method gets 405 "Method Not
// Allowed" with an Allow header. A path that is not clean ("//", "/./",
// "/../") is redirected (301) to its clean form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace platform::http {

class Router {
 public:
  Router();

  // Registers handler for pattern. Fails on a malformed pattern or one that
  // is already registered. Not safe to call while requests are served.
  Status Handle(std::string_view pattern, Handler handler);

  // Serves a request; the router is a Handler. Copies share one table.
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  struct Route;
  std::shared_ptr<std::vector<Route>> routes_;
};

}  // namespace platform::http
