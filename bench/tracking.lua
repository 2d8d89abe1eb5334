-- wrk script for GET /api/tracking (no token).
--
--   wrk -t2 -c64 -d10s -s bench/tracking.lua http://127.0.0.1:PORT -- REPORTS_FILE
--
-- REPORTS_FILE has one report a line, the report id first (bench/cases.sh writes it).
-- Each thread builds one request per report up front and sends them round-robin, each
-- thread starting at a different report.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

function init(args)
   local requests = common.read_reports("tracking.lua", args[1], function(id)
      return wrk.format("GET", "/api/tracking?report_id=" .. id .. "&type=emergency")
   end)
   common.round_robin(requests, math.floor(#requests / 2))
end
