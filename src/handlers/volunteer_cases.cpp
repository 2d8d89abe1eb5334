// Placeholder until the handlers of this area are written.
#include "core/reply.hpp"
#include "handlers/handlers.hpp"

namespace pawlert {
void GetVolunteerCases(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void AcceptVolunteerCase(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void UpdateVolunteerCaseStatus(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
}  // namespace pawlert
