// Placeholder until the handlers of this area are written.
#include "core/reply.hpp"
#include "handlers/handlers.hpp"

namespace pawlert {
void UpdateVolunteerBodyRetrievalStatus(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
}  // namespace pawlert
