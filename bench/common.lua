-- Shared pieces of the wrk scripts of bench/. A script loads it with
--
--   package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
--   local common = require("common")
--
-- wrk loads the script once in its main Lua state (setup, done) and once in each thread's
-- own state (init, request, response); each state loads this module for itself.

local common = {}

-- The threads, in the main state, in the order that setup() saw them.
common.threads = {}

-- Defines the global setup(): numbers the threads 1, 2, ... (the global thread_index in
-- each thread's state) and keeps them in common.threads.
function common.number_threads()
   local counter = 0
   function setup(thread)
      counter = counter + 1
      thread:set("thread_index", counter)
      table.insert(common.threads, thread)
   end
end

-- The results of make(captures...) for each line of the file at path that matches
-- pattern, at most limit of them. script and what name the script and the file's
-- contents in the errors.
local function read_lines(script, path, what, pattern, make, limit)
   if path == nil then
      error(script .. ": pass the " .. what .. " file after --")
   end
   local results = {}
   local file = assert(io.open(path, "r"))
   for line in file:lines() do
      local captures = { line:match(pattern) }
      if captures[1] then
         results[#results + 1] = make((table.unpack or unpack)(captures))
         if limit and #results >= limit then
            break
         end
      end
   end
   file:close()
   return results
end

-- make(captures...) for each line of the file at path that matches pattern; what names the
-- file's contents in the errors.
function common.read_matching(script, path, what, pattern, make)
   local results = read_lines(script, path, what, pattern, make)
   if #results == 0 then
      error(script .. ": no " .. what .. " lines in " .. path)
   end
   return results
end

-- make(user_id, token) for each "user_id token" line of the users file (at most limit).
function common.read_users(script, path, make, limit)
   local results = read_lines(script, path, "users", "^%s*(%d+)%s+(%x+)%s*$", make, limit)
   if #results == 0 then
      error(script .. ": no \"user_id token\" lines in " .. path)
   end
   return results
end

-- make(report_id) for each line of the reports file, the report id first.
function common.read_reports(script, path, make)
   local results = read_lines(script, path, "reports", "^%s*(%d+)", make)
   if #results == 0 then
      error(script .. ": no report ids in " .. path)
   end
   return results
end

-- Defines the global request(): the prepared requests round-robin, thread N starting
-- (N - 1) * step requests further on, so that the threads spread over the list.
function common.round_robin(requests, step)
   local index = tonumber(thread_index) or 1
   local next_index = ((index - 1) * step) % #requests + 1
   function request()
      local r = requests[next_index]
      next_index = next_index + 1
      if next_index > #requests then
         next_index = 1
      end
      return r
   end
end

return common
