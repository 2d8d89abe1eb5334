-- wrk script for GET /api/notifications?user_id=N with user N's token.
--
--   wrk -t2 -c64 -d10s -s bench/notifications.lua http://127.0.0.1:PORT -- USERS_FILE
--
-- USERS_FILE has one "user_id token" pair a line (bench/cases.sh writes it). Each thread
-- builds one request per user up front and sends them round-robin, each thread starting
-- at a different user.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local requests = common.read_users("notifications.lua", args[1], function(id, token)
      return wrk.format("GET", "/api/notifications?user_id=" .. id, {
         ["Authorization"] = "Bearer " .. token,
      })
   end)
   common.round_robin(requests, math.floor(#requests / 2))
end
