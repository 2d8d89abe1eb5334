#pragma once
// The volunteers area (application, status, vetting, case work, body retrieval, history,
// training, reviews of volunteers): its routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> volunteersRoutes();

// application
void RegisterVolunteer(Context& ctx);
void GetVolunteerStatus(Context& ctx);
void ToggleOnlineStatus(Context& ctx);
void GetPendingVolunteers(Context& ctx);
void ApproveVolunteer(Context& ctx);
void RejectVolunteer(Context& ctx);

// body_retrieval
void GetVolunteerBodyRetrieval(Context& ctx);
void AcceptVolunteerBodyRetrieval(Context& ctx);
void CompleteVolunteerBodyRetrieval(Context& ctx);

// body_status
void UpdateVolunteerBodyRetrievalStatus(Context& ctx);

// cases
void GetVolunteerCases(Context& ctx);
void AcceptVolunteerCase(Context& ctx);
void UpdateVolunteerCaseStatus(Context& ctx);

// deceased
void GetVolunteerDeceasedCases(Context& ctx);

// history
void GetVolunteerHistory(Context& ctx);

// latest_task
void GetVolunteerLatestTask(Context& ctx);

// reviews
void SubmitReview(Context& ctx);
void CheckReviewStatus(Context& ctx);
void GetReviewByAssignment(Context& ctx);

// training
void GetVolunteerTraining(Context& ctx);
void SubmitVolunteerTraining(Context& ctx);
void AdminGetPendingVolunteerTraining(Context& ctx);
void AdminApproveVolunteerTraining(Context& ctx);
void AdminRejectVolunteerTraining(Context& ctx);

}  // namespace pawlert
