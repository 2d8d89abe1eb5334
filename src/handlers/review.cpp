// Placeholder until the handlers of this area are written.
#include "core/reply.hpp"
#include "handlers/handlers.hpp"

namespace pawlert {
void SubmitReview(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void CheckReviewStatus(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
void GetReviewByAssignment(Response& w, const Request&) { writeError(w, 501, "Not implemented"); }
}  // namespace pawlert
