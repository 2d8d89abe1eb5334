-- wrk script: the CORS preflight, OPTIONS on the URL given.
--
--   wrk -t1 -c8 -d10s -s bench/options.lua http://127.0.0.1:PORT/api/profile

wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://127.0.0.1"
wrk.headers["Access-Control-Request-Method"] = "GET"
