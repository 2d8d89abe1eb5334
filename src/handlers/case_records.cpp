// Placeholder until the case records are written.
#include "handlers/case_records.hpp"

namespace pawlert {
// No statement runs in either table creation here, so these calls create neither case_tracking nor
// notifications.
void createTrackingTable() {}
void createNotificationsTable() {}
// A non-empty return is an error under the header's rule, so opening a timeline here always
// reports failure.
std::string openTimeline(std::string_view, std::int64_t) { return "not implemented"; }
TimelineStep advanceTimeline(sql::Tx&, std::string_view, std::int64_t, const TimelineEntry&) { return {"not implemented", {}}; }
std::string insertNotification(sql::Database&, const Notification&) { return "not implemented"; }
std::string insertNotification(sql::Tx&, const Notification&) { return "not implemented"; }
}  // namespace pawlert
