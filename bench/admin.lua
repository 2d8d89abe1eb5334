-- wrk script for GET on an administrator route, with the administrator's token.
--
--   wrk -t2 -c16 -d10s -s bench/admin.lua http://127.0.0.1:PORT/api/admin/dashboard-overview -- TOKEN

function init(args)
   if args[1] == nil then
      error("admin.lua: pass the administrator's token after --")
   end
   request_text = wrk.format("GET", nil, { ["Authorization"] = "Bearer " .. args[1] })
end

function request()
   return request_text
end
