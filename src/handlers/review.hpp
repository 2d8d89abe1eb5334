#pragma once
// The volunteer_reviews table, read by the review handlers and the volunteer readers.

namespace pawlert {

// Create-if-absent of volunteer_reviews; prints "❌ CREATE volunteer_reviews ERROR: <error>"
// on failure and leaves the caller to go on.
void createVolunteerReviewsTable();

}  // namespace pawlert
