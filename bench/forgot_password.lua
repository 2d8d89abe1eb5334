-- wrk script for POST /api/forgot-password with addresses that have no account.
--
--   wrk -t2 -c64 -d10s -s bench/forgot_password.lua http://127.0.0.1:PORT -- ADDRESSES_FILE
--
-- ADDRESSES_FILE has one address a line (bench/forgot_password.sh writes it). Each thread
-- builds one request per address up front and sends them round-robin, each thread
-- starting at a different address.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   if args[1] == nil then
      error("forgot_password.lua: pass the addresses file after --")
   end
   local requests = {}
   local file = assert(io.open(args[1], "r"))
   for line in file:lines() do
      local address = line:match("^%s*(%S+)%s*$")
      if address then
         requests[#requests + 1] = wrk.format("POST", "/api/forgot-password",
            { ["Content-Type"] = "application/json" }, '{"email":"' .. address .. '"}')
      end
   end
   file:close()
   if #requests == 0 then
      error("forgot_password.lua: no addresses in " .. args[1])
   end
   common.round_robin(requests, math.floor(#requests / 2))
end
