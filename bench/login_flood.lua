-- wrk script: POST to the login URL given, for one existing account with a wrong password, so every
-- request verifies a password hash and fails.
--
--   wrk -t1 -c100 -d10s -s bench/login_flood.lua http://127.0.0.1:PORT/api/login -- USERNAME
--
-- Prints "STATUS 401=N 503=N other=N (CODE=N ...)" at the end: refusals for the wrong
-- password, answers of a full queue, anything else by status.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local name = args[1] or error("login_flood.lua: pass the username after --")
   wrk.method = "POST"
   wrk.headers["Content-Type"] = "application/json"
   wrk.body = '{"username":"' .. name .. '","password":"not-the-password"}'
   counted = {}
end

function response(status)
   counted[status] = (counted[status] or 0) + 1
end

function done()
   local sums = {}
   for _, thread in ipairs(common.threads) do
      for status, n in pairs(thread:get("counted")) do
         sums[status] = (sums[status] or 0) + n
      end
   end
   local other, codes = 0, {}
   for status, n in pairs(sums) do
      if status ~= 401 and status ~= 503 then
         other = other + n
         codes[#codes + 1] = status .. "=" .. n
      end
   end
   table.sort(codes)
   print(string.format("STATUS 401=%d 503=%d other=%d%s", sums[401] or 0, sums[503] or 0, other,
      #codes > 0 and " (" .. table.concat(codes, " ") .. ")" or ""))
end
