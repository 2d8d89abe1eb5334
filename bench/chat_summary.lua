-- wrk script for GET /api/chat/summary, each user with its own token.
--
--   wrk -t2 -c64 -d10s -s bench/chat_summary.lua http://127.0.0.1:PORT -- USERS_FILE
--
-- USERS_FILE has one "user_id token" pair a line (bench/chat.sh writes it). Each thread
-- builds one request per user up front and sends them round-robin, each thread starting at
-- a different user.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local requests = common.read_users("chat_summary.lua", args[1], function(id, token)
      return wrk.format("GET", "/api/chat/summary", {
         ["X-User-ID"] = id,
         ["Authorization"] = "Bearer " .. token,
      })
   end)
   common.round_robin(requests, math.floor(#requests / 2))
end
