// SPDX-License-Identifier: Apache-2.0
#include "cluster/cluster_store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tolvex::gateway {

namespace {

// Sorted set of host IDs scored by each claim's expiry in Unix milliseconds; the claim keys, not
// this set, decide whether a host is online.
constexpr const char* kHostsKey = "tvx:hosts";

std::string claimKey(const std::string& id) { return "tvx:claim:" + id; }
std::string infoKey(const std::string& id) { return "tvx:info:" + id; }
std::string nodeKey(const std::string& node) { return "tvx:node:" + node; }
std::string controlKey(const std::string& node) { return "tvx:ctl:" + node; }
std::string num(int64_t v) { return std::to_string(v); }

// The claim itself is a plain SET NX PX; the host's name, its last word and its place in
// the list change in the same step.
constexpr const char* kClaimScript = R"(
if not redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then
  return redis.call('GET', KEYS[1])
end
redis.call('HSET', KEYS[2], 'hostname', ARGV[3], 'heard', ARGV[4])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
redis.call('ZADD', KEYS[3], ARGV[5], ARGV[6])
return ''
)";

// Replaces the claim only while it still holds ARGV[1], then rewrites the value, info and list
// entry with the new expiry. Returns 1 on success, and 0 if the claim changed or vanished.
constexpr const char* kTakeOverScript = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
redis.call('HSET', KEYS[2], 'hostname', ARGV[4], 'heard', ARGV[5])
redis.call('PEXPIRE', KEYS[2], ARGV[3])
redis.call('ZADD', KEYS[3], ARGV[6], ARGV[7])
return 1
)";

// Returns 1 when this value still held the claim and its life was extended, and 2 when the key had
// expired and was set again. Returns 0 when another value holds it, and in that case the info and
// the list are left alone.
constexpr const char* kRefreshScript = R"(
local cur = redis.call('GET', KEYS[1])
local r = 1
if not cur then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  r = 2
elseif cur ~= ARGV[1] then
  return 0
else
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
end
redis.call('HSET', KEYS[2], 'hostname', ARGV[3], 'heard', ARGV[4])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
redis.call('ZADD', KEYS[3], ARGV[5], ARGV[6])
return r
)";

// Deletes the claim and its info and removes the list entry only if the claim still holds ARGV[1],
// so a claim another node has since taken stays in place.
constexpr const char* kReleaseScript = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('ZREM', KEYS[3], ARGV[2])
return 1
)";

// Entries whose claim has expired (their node died) leave the list as it is read. Texts
// longer than a hello may carry (written by someone else) stay in the store.
constexpr const char* kListScript = R"(
local ids = redis.call('ZRANGE', KEYS[1], 0, -1)
local out = {}
for _, id in ipairs(ids) do
  if redis.call('EXISTS', 'tvx:claim:' .. id) == 1 then
    local info = 'tvx:info:' .. id
    if #out < 2 * tonumber(ARGV[1]) and #id <= 64 and redis.call('HSTRLEN', info, 'hostname') <= 256 then
      out[#out + 1] = id
      out[#out + 1] = redis.call('HGET', info, 'hostname') or ''
    end
  else
    redis.call('ZREM', KEYS[1], id)
  end
end
return out
)";

// Compare-and-set over two keys at once. A missing key compares as '', and an empty new value
// deletes the key instead of writing it; for example, old1 '' requires KEYS[1] to be absent.
constexpr const char* kSwapScript = R"(
local function cur(k) return redis.call('GET', k) or '' end
if cur(KEYS[1]) ~= ARGV[1] or cur(KEYS[2]) ~= ARGV[4] then return 0 end
local function put(k, v, ttl)
  if v == '' then redis.call('DEL', k) else redis.call('SET', k, v, 'PX', ttl) end
end
put(KEYS[1], ARGV[2], ARGV[3])
put(KEYS[2], ARGV[5], ARGV[6])
return 1
)";

}  // namespace

// An empty reply means the claim was made; otherwise it is the value of whoever already holds it.
// The list score is the expiry, nowMs plus the TTL, so 1000 + 15000 gives 16000.
Result<std::string> ClusterStore::ClaimHost(const std::string& id, const std::string& value,
                                            const std::string& hostname, int64_t heardMs, int64_t nowMs, Ms ttl) {
  auto r = redis_.Command({"EVAL", kClaimScript, "3", claimKey(id), infoKey(id), kHostsKey, value, num(ttl.count()),
                           hostname, num(heardMs), num(nowMs + ttl.count()), id});
  if (!r.ok()) return r.error();
  return r->str;
}

Result<bool> ClusterStore::TakeOverHost(const std::string& id, const std::string& old_value, const std::string& value,
                                        const std::string& hostname, int64_t heardMs, int64_t nowMs, Ms ttl) {
  auto r = redis_.Command({"EVAL", kTakeOverScript, "3", claimKey(id), infoKey(id), kHostsKey, old_value, value,
                           num(ttl.count()), hostname, num(heardMs), num(nowMs + ttl.count()), id});
  if (!r.ok()) return r.error();
  // False when the claim no longer held old_value, including when it had expired.
  return r->integer == 1;
}

Result<std::vector<ClusterStore::Refresh>> ClusterStore::RefreshHosts(const std::vector<RefreshItem>& items,
                                                                      int64_t nowMs, Ms ttl) {
  std::vector<std::vector<std::string>> cmds;
  for (const auto& it : items) {
    cmds.push_back({"EVAL", kRefreshScript, "3", claimKey(it.id), infoKey(it.id), kHostsKey, it.value,
                    num(ttl.count()), it.hostname, num(it.heardMs), num(nowMs + ttl.count()), it.id});
  }
  std::vector<Refresh> out;
  // With no items nothing is sent and the result is empty.
  if (cmds.empty()) return out;
  // One EVAL per item in a single pipeline; each script is atomic on its own, but the batch as a
  // whole is not.
  auto r = redis_.Pipeline(cmds);
  if (!r.ok()) return r.error();
  for (const auto& rep : *r) {
    // Any reply other than 0 or 2 counts as kHeld, and results keep the items' order.
    out.push_back(rep.integer == 0 ? Refresh::kLost : rep.integer == 2 ? Refresh::kRetaken : Refresh::kHeld);
  }
  return out;
}

Error ClusterStore::ReleaseHost(const std::string& id, const std::string& value) {
  // A claim held by another value is left alone, and the call still reports success because the
  // script's 0 is not checked.
  auto r = redis_.Command({"EVAL", kReleaseScript, "3", claimKey(id), infoKey(id), kHostsKey, value, id});
  return r.ok() ? Error() : r.error();
}

Result<std::string> ClusterStore::HolderOf(const std::string& id) {
  auto r = redis_.Command({"GET", claimKey(id)});
  if (!r.ok()) return r.error();
  return r->str;
}

Result<int64_t> ClusterStore::HeardOf(const std::string& id) {
  auto r = redis_.Command({"HGET", infoKey(id), "heard"});
  if (!r.ok()) return r.error();
  // A missing field, or text that is not a number, gives 0 rather than an error.
  if (r->nil()) return int64_t{0};
  try {
    return static_cast<int64_t>(std::stoll(r->str));
  } catch (const std::exception&) {
    return int64_t{0};
  }
}

Result<std::vector<std::pair<std::string, std::string>>> ClusterStore::ListHosts(size_t max) {
  // The script removes expired entries while reading, so this call also writes to the store.
  auto r = redis_.Command({"EVAL", kListScript, "1", kHostsKey, num(static_cast<int64_t>(max))});
  if (!r.ok()) return r.error();
  std::vector<std::pair<std::string, std::string>> out;
  // Replies alternate ID and hostname, and a trailing odd element is ignored. The output is sorted
  // by ID, not by the set's expiry order.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) out.emplace_back(r->elements[i].str, r->elements[i + 1].str);
  std::sort(out.begin(), out.end());
  return out;
}

Error ClusterStore::RegisterNode(const std::string& node, const std::string& address, Ms ttl) {
  // The node record expires one TTL after its last write; refresh rewrites it every third of that.
  auto r = redis_.Command({"SET", nodeKey(node), address, "PX", num(ttl.count())});
  return r.ok() ? Error() : r.error();
}

Result<std::string> ClusterStore::NodeAddress(const std::string& node) {
  auto r = redis_.Command({"GET", nodeKey(node)});
  if (!r.ok()) return r.error();
  return r->str;
}

// Each send pushes the 60 s expiry forward, so the list lives until a minute after its newest
// message.
Error ClusterStore::SendControl(const std::string& node, const std::string& message) {
  // Messages for a node that is gone must not pile up.
  auto r = redis_.Pipeline({{"RPUSH", controlKey(node), message}, {"PEXPIRE", controlKey(node), "60000"}});
  return r.ok() ? Error() : r.error();
}

Result<std::optional<std::string>> ClusterStore::NextControl(const std::string& node, Ms wait) {
  // BLPOP takes seconds with decimals, so 500 ms becomes "0.500" and 1500 ms becomes "1.500". The
  // 10 ms floor keeps a zero wait from becoming BLPOP's timeout of 0, which blocks forever.
  auto ms = std::max<int64_t>(10, wait.count());
  auto r = redis_.Command({"BLPOP", controlKey(node), fmt::format("{}.{:03}", ms / 1000, ms % 1000)});
  if (!r.ok()) return r.error();
  // A timeout returns nil rather than a two-element array, and becomes an empty optional.
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() != 2) return std::optional<std::string>();
  return std::optional<std::string>(r->elements[1].str);
}

Result<std::string> ClusterStore::GetRecord(const std::string& key) {
  auto r = redis_.Command({"GET", key});
  if (!r.ok()) return r.error();
  return r->str;
}

Result<std::vector<std::string>> ClusterStore::GetRecords(const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"MGET"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto r = redis_.Command(argv);
  if (!r.ok()) return r.error();
  std::vector<std::string> out;
  for (const auto& e : r->elements) out.push_back(e.str);
  // The result is resized to one entry per key, so indexes match the keys asked for.
  out.resize(keys.size());
  return out;
}

Error ClusterStore::PutRecord(const std::string& key, const std::string& json, Ms ttl) {
  // An empty json deletes the key instead of storing an empty record.
  auto r = json.empty() ? redis_.Command({"DEL", key}) : redis_.Command({"SET", key, json, "PX", num(ttl.count())});
  return r.ok() ? Error() : r.error();
}

Result<bool> ClusterStore::SwapRecords(const std::string& key1, const std::string& old1, const std::string& new1,
                                       Ms ttl1, const std::string& key2, const std::string& old2,
                                       const std::string& new2, Ms ttl2) {
  auto r = redis_.Command({"EVAL", kSwapScript, "2", key1, key2, old1, new1, num(ttl1.count()), old2, new2,
                           num(ttl2.count())});
  if (!r.ok()) return r.error();
  // True only if both keys held their expected values and both writes ran.
  return r->integer == 1;
}

}  // namespace tolvex::gateway
