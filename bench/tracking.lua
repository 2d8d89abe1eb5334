-- wrk script for GET /api/tracking (no token).
--
--   wrk -t2 -c64 -d10s -s bench/tracking.lua http://127.0.0.1:PORT -- REPORTS_FILE
--
-- REPORTS_FILE has one report a line, the report id first (bench/cases.sh writes it).
-- Each thread builds one request per report up front and sends them round-robin, each
-- thread starting at a different report.

local counter = 0

function setup(thread)
   counter = counter + 1
   thread:set("thread_index", counter)
end

local requests = {}
local next_index = 1

function init(args)
   local path = args[1]
   if path == nil then
      error("tracking.lua: pass the reports file after --")
   end
   local file = assert(io.open(path, "r"))
   for line in file:lines() do
      local id = line:match("^%s*(%d+)")
      if id then
         requests[#requests + 1] = wrk.format("GET", "/api/tracking?report_id=" .. id .. "&type=emergency")
      end
   end
   file:close()
   if #requests == 0 then
      error("tracking.lua: no report ids in " .. path)
   end
   local index = tonumber(thread_index) or 1
   next_index = ((index - 1) * math.floor(#requests / 2)) % #requests + 1
end

function request()
   local r = requests[next_index]
   next_index = next_index + 1
   if next_index > #requests then
      next_index = 1
   end
   return r
end
