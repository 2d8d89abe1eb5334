#pragma once
// The volunteer_reviews table, read by the review handlers and the volunteer readers.
#include "store/store.hpp"

namespace pawlert {

// Ensures volunteer_reviews (once per process); prints "❌ CREATE volunteer_reviews ERROR: <error>"
// on failure and leaves the caller to go on.
void createVolunteerReviewsTable(store::Store& store);

}  // namespace pawlert
