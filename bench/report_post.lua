-- wrk script for POST /api/report/emergency with a photo.
--
--   wrk -t2 -c8 -d10s -s bench/report_post.lua http://127.0.0.1:PORT -- USERS_FILE [PHOTO_KIB] [USERS]
--
-- Builds, per thread and up front, one multipart request per user (the first USERS lines
-- of USERS_FILE, default 50): the form fields of an emergency report and a PHOTO_KIB
-- (default 200) KiB file part "image" of pseudo-random bytes behind a JPEG header, with
-- the user's token. The requests go out round-robin. Every request files a new report.

package.path = (debug.getinfo(1, "S").source:match("^@(.*[/\\])") or "./") .. "?.lua;" .. package.path
local common = require("common")

common.number_threads()

local function photo(kib)
   math.randomseed(12345)
   local parts = { "\255\216\255\224\0\16JFIF\0" }
   local n = kib * 1024 - #parts[1] - 2
   local chunk = {}
   for i = 1, 1024 do
      chunk[i] = string.char(math.random(0, 255))
   end
   local block = table.concat(chunk)
   while n >= 1024 do
      parts[#parts + 1] = block
      n = n - 1024
   end
   parts[#parts + 1] = string.sub(block, 1, n)
   parts[#parts + 1] = "\255\217"
   return table.concat(parts)
end

function init(args)
   local kib = tonumber(args[2]) or 200
   local max_users = tonumber(args[3]) or 50
   local image = photo(kib)
   local boundary = "----pawlertbench7d1f0c2e"
   local requests = common.read_users("report_post.lua", args[1], function(id, token)
      local fields = {
         { "user_id", id },
         { "animal_type", "สุนัข" },
         { "injury_type", "ถูกรถชน" },
         { "injury_description", "ขาหลังบาดเจ็บ เดินไม่ได้" },
         { "severity_level", "high" },
         { "location_lat", "13.7563" },
         { "location_lng", "100.5018" },
         { "location_address", "ถนนพระราม 4" },
         { "province", "กรุงเทพมหานคร" },
      }
      local body = {}
      for _, f in ipairs(fields) do
         body[#body + 1] = "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"" .. f[1] ..
            "\"\r\n\r\n" .. f[2] .. "\r\n"
      end
      body[#body + 1] = "--" .. boundary ..
         "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"dog.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n"
      body[#body + 1] = image
      body[#body + 1] = "\r\n--" .. boundary .. "--\r\n"
      return wrk.format("POST", "/api/report/emergency", {
         ["Content-Type"] = "multipart/form-data; boundary=" .. boundary,
         ["Authorization"] = "Bearer " .. token,
      }, table.concat(body))
   end, max_users)
   common.round_robin(requests, 7)
end
