-- wrk script for GET /api/notifications?user_id=N with user N's token.
--
--   wrk -t2 -c64 -d10s -s bench/notifications.lua http://127.0.0.1:PORT -- USERS_FILE
--
-- USERS_FILE has one "user_id token" pair a line (bench/cases.sh writes it). Each thread
-- builds one request per user up front and sends them round-robin, each thread starting
-- at a different user.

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
      error("notifications.lua: pass the users file after --")
   end
   local file = assert(io.open(path, "r"))
   for line in file:lines() do
      local id, token = line:match("^%s*(%d+)%s+(%x+)%s*$")
      if id then
         requests[#requests + 1] = wrk.format("GET", "/api/notifications?user_id=" .. id, {
            ["Authorization"] = "Bearer " .. token,
         })
      end
   end
   file:close()
   if #requests == 0 then
      error("notifications.lua: no \"user_id token\" lines in " .. path)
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
