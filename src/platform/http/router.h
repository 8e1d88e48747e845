// Maps method and path to a route handler.
//
// Patterns are literal segments and parameters: "<name>" matches any one segment, "<int:name>" a run of
// ASCII digits (anything else is the router's own 404, before any handler runs). For a known path with
// another method the answer is 405; OPTIONS on a route that registers no OPTIONS handler gets the default
// answer (200, empty body, an Allow header naming the route's methods). Routes are added during start-up,
// before serving; afterwards `dispatch` is called from many threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/http/message.h"

namespace kivo::http {

// A handler may take the request's body for itself (moving it out), so that a large body is not held
// beside what is made of it; most take the request as const.
using Handler = std::function<Response(Request&)>;

class Router {
 public:
  void add(const std::string& method, const std::string& pattern, Handler handler);

  // Fills `request.params` and runs the matching handler. A handler that throws gets the generic 500.
  Response dispatch(Request& request) const;

  static Response not_found();
  static Response internal_error();

 private:
  struct Route {
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, Handler>> methods;
  };
  std::vector<Route> routes_;
};

}  // namespace kivo::http
