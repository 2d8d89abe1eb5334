#pragma once
// The conversations area (case chat messages, summary, read marker, reporter lookup): its
// routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> conversationsRoutes();

// messages
void SendChatMessage(Context& ctx);
void GetChatMessages(Context& ctx);
void GetChatSummary(Context& ctx);
void MarkChatAsRead(Context& ctx);
void GetReportReporter(Context& ctx);

}  // namespace pawlert
