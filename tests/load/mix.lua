-- mix.lua - the request mix of devcore_load.sh for wrk: ready, hash, save and fetch in
-- turn on every connection, each request with its own marker and each answer checked
-- against the request it answers. One connection per thread (wrk -t N -c N): a thread's
-- answers then come back in the order of its requests.
--
--   wrk -t N -c N -s mix.lua URL -- AUTHORIZATION HASHES_FILE TAG [ROUTES [DATA_BYTES]]
-- HASHES_FILE returns a list of {text, lowercase hexadecimal SHA-256 of text}; TAG keeps
-- the types of one run apart from those of another. ROUTES (default
-- "ready,hash,save,fetch") are taken in turn; "fetch" without "save" first saves one
-- document per connection, then fetches it again and again. DATA_BYTES sets the size of
-- a document's data (default 100 to 200 bytes). Results reach done() as numbers and
-- texts: wrk's thread:get does not copy tables safely.
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } varn_timespec;
int clock_gettime(int clock, varn_timespec* time);
]]
local clock = ffi.new("varn_timespec")
local function micros()
  ffi.C.clock_gettime(1, clock) -- CLOCK_MONOTONIC
  return tonumber(clock.tv_sec) * 1000000 + tonumber(clock.tv_nsec) / 1000
end

local all_routes = { "ready", "hash", "save", "fetch" }
local prefix = "/pex-player-preferences/v1/"
local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

function init(args)
  headers = { ["Authorization"] = args[1] }
  hashes = dofile(args[2])
  tag = args[3]
  routes = {}
  for route in (args[4] or "ready,hash,save,fetch"):gmatch("[^,]+") do table.insert(routes, route) end
  data_bytes = tonumber(args[5] or "")
  fetch_only = true
  for _, route in ipairs(routes) do
    if route ~= "fetch" then fetch_only = false end
  end
  saved = false
  step, serial = 0, 0
  pending = nil
  failures = 0
  samples = ""
  buffers = { ready = {}, hash = {}, save = {}, fetch = {} }
  for _, route in ipairs(all_routes) do
    _G["latencies_" .. route] = ""  -- microseconds, each followed by ","
    _G["pending_" .. route] = ""
  end
end

-- Latencies collect in a small buffer whose text is kept current, and move in blocks to
-- the long text, so that neither is rebuilt from everything on each answer.
local function record(route, micros)
  local buffer = buffers[route]
  buffer[#buffer + 1] = string.format("%d", micros)
  if #buffer < 200 then
    _G["pending_" .. route] = table.concat(buffer, ",") .. ","
    return
  end
  _G["latencies_" .. route] = _G["latencies_" .. route] .. table.concat(buffer, ",") .. ","
  _G["pending_" .. route] = ""
  buffers[route] = {}
end

-- The names and texts of the save and fetch of one serial.
local function document(n)
  local type = string.format("load-%s-%d-%d", tag, id, n)
  local data = string.format("volume=%d;marker=%s;filler=", n, type)
  local filler = data_bytes and math.max(0, data_bytes - #data) or 64 + n % 64
  return type, tostring(n), data .. string.rep("x", filler)
end

-- Builds the request of the current step; the step moves on only with its answer, so
-- a request that is never answered (wrk asks for one more than it sends) is asked again.
function request()
  local route = routes[step % #routes + 1]
  if fetch_only and not saved then route = "save" end  -- the one document fetched after
  pending = { route = route, serial = serial, started = micros() }
  if route == "ready" then
    return wrk.format("GET", prefix .. "player-preferences-ready", headers)
  elseif route == "hash" then
    local entry = hashes[(id * 7 + serial) % #hashes + 1]
    pending.expected = '"' .. entry[2] .. '"'
    local h = { ["Authorization"] = headers.Authorization, ["Content-Type"] = "application/json" }
    return wrk.format("POST", prefix .. "hash", h, '"' .. entry[1] .. '"')
  end
  local type, version, data = document(serial)
  pending.type, pending.version, pending.data = type, version, data
  if route == "save" then
    local h = { ["Authorization"] = headers.Authorization, ["Content-Type"] = "application/json" }
    local body = string.format('{"type":"%s","version":"%s","data":"%s"}', type, version, data)
    return wrk.format("PUT", prefix .. "preference", h, body)
  end
  return wrk.format("GET", prefix .. "preference/" .. type, headers)
end

local function has(body, text) return body:find(text, 1, true) ~= nil end

function response(status, headers, body)
  local p = pending
  if not p then return end
  record(p.route, micros() - p.started)
  local ok
  if p.route == "ready" then
    ok = status == 200 and body == "true"
  elseif p.route == "hash" then
    ok = status == 200 and body == p.expected
  elseif p.route == "save" then
    ok = status == 200 and has(body, '"type":"' .. p.type .. '"') and has(body, '"version":"' .. p.version .. '"')
  else
    ok = status == 200 and has(body, '"type":"' .. p.type .. '"') and has(body, '"data":"' .. p.data .. '"')
  end
  if not ok then
    failures = failures + 1
    if failures <= 5 then
      samples = samples .. string.format("%s of %s -> %d %s\n", p.route, p.type or "", status, body:sub(1, 200))
    end
  end
  pending = nil
  if fetch_only and not saved then
    saved = ok  -- asked again until it is stored
    return
  end
  step = step + 1
  if step % #routes == 0 and not fetch_only then serial = serial + 1 end
end

local function percentile(sorted, q)
  if #sorted == 0 then return 0 end
  return sorted[math.max(1, math.ceil(q * #sorted))] / 1000
end

function done(summary, latency, requests)
  local all = { ready = {}, hash = {}, save = {}, fetch = {} }
  local routes = all_routes
  local mismatches = 0
  local examples = {}
  for _, thread in ipairs(threads) do
    mismatches = mismatches + (thread:get("failures") or 0)
    for _, route in ipairs(routes) do
      local text = (thread:get("latencies_" .. route) or "") .. (thread:get("pending_" .. route) or "")
      for value in text:gmatch("%d+") do table.insert(all[route], tonumber(value)) end
    end
    for sample in (thread:get("samples") or ""):gmatch("[^\n]+") do table.insert(examples, sample) end
  end
  local seconds = summary.duration / 1000000
  for _, route in ipairs(routes) do
    local list = all[route]
    table.sort(list)
    io.write(string.format("route %-5s answers %7d  %8.1f/s  p50 %7.2f ms  p99 %7.2f ms\n", route, #list,
      #list / seconds, percentile(list, 0.5), percentile(list, 0.99)))
  end
  local e = summary.errors
  io.write(string.format("errors connect %d read %d write %d status %d timeout %d\n", e.connect, e.read, e.write,
    e.status, e.timeout))
  io.write(string.format("mismatches %d\n", mismatches))
  for _, sample in ipairs(examples) do io.write("mismatch: ", sample, "\n") end
end
