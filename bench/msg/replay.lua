-- Sends the request recorded in the file MSG_BENCH_REQUEST names, byte for byte, on every
-- kept-alive connection, again and again.
local file = assert(io.open(os.getenv("MSG_BENCH_REQUEST"), "rb"))
local recorded = file:read("*a")
file:close()

request = function()
  return recorded
end
