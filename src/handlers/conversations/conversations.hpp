#pragma once
// The conversations area (case chat messages, summary, read marker, reporter lookup): its
// routes and its handlers.
#include <span>

#include "routes/route.hpp"

namespace pawlert {

// The area's routes, each with its identity rule and listing line (routes.cpp).
std::span<const Route> conversationsRoutes();

// messages
core::Task<void> SendChatMessage(Context& ctx);
core::Task<void> GetChatMessages(Context& ctx);
core::Task<void> GetChatSummary(Context& ctx);
core::Task<void> MarkChatAsRead(Context& ctx);
core::Task<void> GetReportReporter(Context& ctx);

}  // namespace pawlert
