-- Counts wrk's answers by status, so that a closed connection (the end of every answer of a
-- server that closes) is told apart from a failed request.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init()
  ok = 0
  bad = 0
end

function response(status, headers, body)
  if status == 200 then
    ok = ok + 1
  else
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local answered, failed = 0, 0
  for _, thread in ipairs(threads) do
    answered = answered + thread:get("ok")
    failed = failed + thread:get("bad")
  end
  local errors = summary.errors
  -- Every answer of a closing server ends in a read of 0 bytes, which wrk counts as an error.
  local lost = errors.read - summary.requests
  if lost < 0 then lost = 0 end
  io.write(string.format("answered %d failed %d\n",
                         answered, failed + errors.connect + errors.write + errors.timeout + lost))
end
