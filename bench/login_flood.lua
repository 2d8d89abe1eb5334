-- wrk script: POST to the login URL given, for one existing account with a wrong password, so every
-- request verifies a password hash and fails.
--
--   wrk -t1 -c100 -d10s -s bench/login_flood.lua http://127.0.0.1:PORT/api/login -- USERNAME
--
-- Prints "STATUS 401=N 503=N other=N" at the end: refusals for the wrong password, answers
-- of a full queue, anything else.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local name = args[1] or error("login_flood.lua: pass the username after --")
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "application/json"
   wrk.body = '{"username":"' .. name .. '","password":"not-the-password"}'
   counted = { [401] = 0, [503] = 0, other = 0 }
end

function response(status)
   if counted[status] then
      counted[status] = counted[status] + 1
   else
      counted.other = counted.other + 1
   end
end

function done()
   local sums = { [401] = 0, [503] = 0, other = 0 }
   for _, thread in ipairs(common.threads) do
      local c = thread:get("counted")
      for k in pairs(sums) do
         sums[k] = sums[k] + c[k]
      end
   end
   print(string.format("STATUS 401=%d 503=%d other=%d", sums[401], sums[503], sums.other))
end
