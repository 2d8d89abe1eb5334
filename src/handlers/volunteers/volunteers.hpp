#pragma once
// The volunteers area (application, status, vetting, case work, body retrieval, history,
// training, reviews of volunteers): its routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> volunteersRoutes();

// application
core::Task<void> RegisterVolunteer(Context& ctx);
core::Task<void> GetVolunteerStatus(Context& ctx);
core::Task<void> ToggleOnlineStatus(Context& ctx);
core::Task<void> GetPendingVolunteers(Context& ctx);
core::Task<void> ApproveVolunteer(Context& ctx);
core::Task<void> RejectVolunteer(Context& ctx);

// body_retrieval
core::Task<void> GetVolunteerBodyRetrieval(Context& ctx);
core::Task<void> AcceptVolunteerBodyRetrieval(Context& ctx);
core::Task<void> CompleteVolunteerBodyRetrieval(Context& ctx);

// body_status
core::Task<void> UpdateVolunteerBodyRetrievalStatus(Context& ctx);

// cases
core::Task<void> GetVolunteerCases(Context& ctx);
core::Task<void> AcceptVolunteerCase(Context& ctx);
core::Task<void> UpdateVolunteerCaseStatus(Context& ctx);

// deceased
core::Task<void> GetVolunteerDeceasedCases(Context& ctx);

// history
core::Task<void> GetVolunteerHistory(Context& ctx);

// latest_task
core::Task<void> GetVolunteerLatestTask(Context& ctx);

// reviews
core::Task<void> SubmitReview(Context& ctx);
core::Task<void> CheckReviewStatus(Context& ctx);
core::Task<void> GetReviewByAssignment(Context& ctx);

// training
core::Task<void> GetVolunteerTraining(Context& ctx);
core::Task<void> SubmitVolunteerTraining(Context& ctx);
core::Task<void> AdminGetPendingVolunteerTraining(Context& ctx);
core::Task<void> AdminApproveVolunteerTraining(Context& ctx);
core::Task<void> AdminRejectVolunteerTraining(Context& ctx);

}  // namespace pawlert
