// Placeholder until the handlers of this area are written.
#include "core/reply.hpp"
#include "handlers/handlers.hpp"

namespace pawlert {
void GetVolunteerTraining(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void SubmitVolunteerTraining(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void AdminGetPendingVolunteerTraining(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void AdminApproveVolunteerTraining(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void AdminRejectVolunteerTraining(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
}  // namespace pawlert
