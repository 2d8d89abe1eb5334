#pragma once
// Cross-origin access: every reply carries the same CORS headers, the server's own error
// replies included, and a pre-flight request (OPTIONS) is answered 200 at once, before any
// route sees it.
#include <vector>

#include "core/http.hpp"
#include "routes/route.hpp"

namespace pawlert {

// The headers every reply carries (also the server's error headers).
const std::vector<Header>& corsHeaders();

// The application: the CORS headers, then a pre-flight answer or the routes' own.
Handler withCors(const RouteTable& routes);

// The server's admission of a request: the route's, except that a pre-flight request takes
// no lane and no body (it is still counted with its route).
std::function<Admission(const Request&)> corsAdmission(const RouteTable& routes);

}  // namespace pawlert
