-- wrk script for the emergency case routes of volunteers.
--
--   wrk ... -s bench/volunteer_cases.lua URL -- list USERS_FILE
--   wrk ... -s bench/volunteer_cases.lua URL -- accept USERS_FILE FIRST_CASE ATTEMPTS
--
-- USERS_FILE has one "user_id token" pair a line (approved, online volunteers).
--
-- list:   GET /api/volunteer/cases, the volunteers taken round-robin.
-- accept: POST /api/volunteer/cases/accept. Every wrk thread walks the same cases from
--         FIRST_CASE upwards and sends ATTEMPTS acceptances of each case, each from the
--         next volunteer, before moving on; so with two threads every case is fought over
--         by 2 x ATTEMPTS requests at about the same moment and exactly one may win.
--         Each thread counts its 200 answers; done() prints "ACCEPTED <total>".

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

mode = nil  -- global, so that done() can read it from each thread
local users = {}
local first_case, attempts
local sent = 0
won = 0

function init(args)
   mode = args[1]
   local path = args[2]
   if (mode ~= "list" and mode ~= "accept") or path == nil then
      error("volunteer_cases.lua: pass list|accept and the users file after --")
   end
   users = common.read_users("volunteer_cases.lua", path, function(id, token)
      return { ["X-User-ID"] = id, ["Authorization"] = "Bearer " .. token }
   end)
   if mode == "accept" then
      first_case = tonumber(args[3])
      attempts = tonumber(args[4])
      if first_case == nil or attempts == nil or attempts < 1 then
         error("volunteer_cases.lua: accept wants FIRST_CASE and ATTEMPTS")
      end
      for _, h in ipairs(users) do
         h["Content-Type"] = "application/json"
      end
   else
      -- Build the list requests once: the client does no string work per request.
      for i, h in ipairs(users) do
         users[i] = wrk.format("GET", "/api/volunteer/cases", h)
      end
   end
   -- Threads start at different volunteers.
   sent = ((tonumber(thread_index) or 1) - 1) * 7
end

function request()
   sent = sent + 1
   local user = users[(sent - 1) % #users + 1]
   if mode == "list" then
      return user
   end
   local case = first_case + math.floor((sent - 1) / attempts)
   return wrk.format("POST", "/api/volunteer/cases/accept", user, '{"report_id":' .. case .. '}')
end

function response(status, headers, body)
   if status == 200 then
      won = won + 1
   end
end

function done(summary, latency, requests)
   local total, accepting = 0, false
   for _, t in ipairs(common.threads) do
      accepting = accepting or t:get("mode") == "accept"
      total = total + (tonumber(t:get("won")) or 0)
   end
   if not accepting then
      return
   end
   io.write(string.format("ACCEPTED %d\n", total))
end
