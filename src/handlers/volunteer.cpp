// Placeholder until the handlers of this area are written.
#include "core/reply.hpp"
#include "handlers/handlers.hpp"

namespace pawlert {
void RegisterVolunteer(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void GetVolunteerStatus(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void ToggleOnlineStatus(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void GetPendingVolunteers(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void ApproveVolunteer(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void RejectVolunteer(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
}  // namespace pawlert
