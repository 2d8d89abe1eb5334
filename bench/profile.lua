-- wrk script for GET /api/profile.
--
--   wrk -t2 -c64 -d10s -s bench/profile.lua http://127.0.0.1:PORT -- USERS_FILE
--
-- USERS_FILE has one "user_id token" pair a line (bench/profile.sh writes it). Each wrk
-- thread builds one request per user up front and sends them round-robin, each thread
-- starting at a different user, so the reads spread over all users and the client does
-- no string work per request.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local requests = common.read_users("profile.lua", args[1], function(id, token)
      return wrk.format("GET", "/api/profile", {
         ["X-User-ID"] = id,
         ["Authorization"] = "Bearer " .. token,
      })
   end)
   common.round_robin(requests, 37)
end
