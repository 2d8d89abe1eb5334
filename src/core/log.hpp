#pragma once
// Console output. Every call's lines are queued whole, in call order, and one writer
// thread writes them out, so lines of concurrent requests never interleave and no request
// waits for the console (unless 1 MiB is already waiting: then it waits for room, lines are
// never dropped). What is queued is written at exit (return from main, std::exit) and
// before log::fatal ends the process. Lines stay lines whatever a request put into them: control
// characters are written escaped (\n, \r, \x1b, \u0085), except a line break followed by
// indentation, which continues the line it belongs to; a line longer than 8 KiB is cut,
// with a marker saying how much was left out.
#include <initializer_list>
#include <string>
#include <string_view>

namespace pawlert::log {

// The process log: standard error, each line prefixed with the local date and time
// ("2026/12/15 02:04:05 "). Both calls write the same bytes in the same order; they differ
// only in whether the caller waits.
//
// Queued: returns at once (the calls of request paths).
void processQueued(std::string_view line);
void processQueued(std::initializer_list<std::string_view> lines);
// Blocking: returns once the lines are written, with everything logged before them, so they
// survive a process that ends at once (std::_Exit, a crash). For start-up and stop only.
void processBlocking(std::string_view line);
void processBlocking(std::initializer_list<std::string_view> lines);
// Logs like processBlocking() and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view line);

// Plain lines on standard output (handler diagnostics), queued.
void out(std::string_view line);
void out(std::initializer_list<std::string_view> lines);
// Plain lines on standard error without prefix, queued.
void err(std::string_view line);
void err(std::initializer_list<std::string_view> lines);

// Returns once every line logged before the call is written (before std::_Exit, say).
void flush();

// Appends line to out in the form above (without the newline that ends it).
void appendSafe(std::string& out, std::string_view line);

}  // namespace pawlert::log
