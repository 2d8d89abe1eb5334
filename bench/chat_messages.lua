-- wrk script for GET /api/chat/messages?report_id=R read by one of the conversation's two
-- participants.
--
--   wrk -t2 -c64 -d10s -s bench/chat_messages.lua http://127.0.0.1:PORT -- READERS_FILE
--
-- READERS_FILE has one "user_id token report_id" line per conversation (bench/chat.sh
-- writes it). Each thread builds one request per line up front and sends them round-robin,
-- each thread starting at a different line.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local requests = common.read_matching("chat_messages.lua", args[1], "\"user_id token report_id\"",
      "^%s*(%d+)%s+(%x+)%s+(%d+)%s*$", function(id, token, report)
         return wrk.format("GET", "/api/chat/messages?report_id=" .. report, {
            ["X-User-ID"] = id,
            ["Authorization"] = "Bearer " .. token,
         })
      end)
   common.round_robin(requests, math.floor(#requests / 2))
end
