-- wrk script for the administrators' oversight routes, with the administrator's token.
--
--   wrk -t2 -c8 -d10s -s bench/admin_oversight.lua http://127.0.0.1:PORT -- TOKEN PATH [IDS_FILE]
--
-- Without IDS_FILE every request is GET PATH. With it, PATH is a prefix that each id of
-- the file (the first number of each line) completes, for example
-- "/api/admin/users/history?user_id="; each thread builds one request per id up front and
-- sends them round-robin, each thread starting at a different id.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local token, path, ids = args[1], args[2], args[3]
   if token == nil or path == nil then
      error("admin_oversight.lua: pass TOKEN PATH [IDS_FILE] after --")
   end
   local headers = { ["Authorization"] = "Bearer " .. token }
   local requests
   if ids == nil then
      requests = { wrk.format("GET", path, headers) }
   else
      requests = common.read_reports("admin_oversight.lua", ids, function(id)
         return wrk.format("GET", path .. id, headers)
      end)
   end
   common.round_robin(requests, math.floor(#requests / 2))
end
