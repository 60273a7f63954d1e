// SPDX-License-Identifier: Apache-2.0
#include "cluster/redis_client.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

namespace tolvex::gateway {

namespace {

// Splits the millisecond count into whole seconds and leftover microseconds, as hiredis takes a
// timeval: 1500 ms gives 1 s and 500000 µs.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies a hiredis reply into a RedisReply, recursing into arrays. Nil leaves the default kNil,
// and a status reply becomes a string like a bulk one. An error reply, or a failure in any
// element, fails the whole conversion. Depth starts at 0 and each array level adds one, so a
// top-level array with four levels of nesting below it still converts and a fifth level is
// refused.
Result<RedisReply> convert(const redisReply* r, int depth = 0) {
  if (r == nullptr) return Error::New("redis: no reply");
  if (depth > 4) return Error::New("redis: reply nested too deeply");
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      return out;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      return out;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      return out;
    case REDIS_REPLY_ERROR:
      return Errorf("redis: {}", std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      for (size_t i = 0; i < r->elements; ++i) {
        auto e = convert(r->element[i], depth + 1);
        if (!e.ok()) return e.error();
        out.elements.push_back(std::move(*e));
      }
      return out;
    default:
      return Errorf("redis: unexpected reply type {}", r->type);
  }
}

}  // namespace

Result<RedisAddress> ParseRedisURL(const std::string& url) {
  const std::string scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) return Errorf("{}: must start with redis://", url);
  std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Any '@', '/', '?' or '#' left after the scheme means user info, a path, a query or a fragment,
  // and none of these is accepted.
  if (rest.empty() || rest.find_first_of("@/?#") != std::string::npos) {
    return Errorf("{}: expected redis://HOST:PORT", url);
  }
  RedisAddress a;
  std::string port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return Errorf("{}: unclosed [", url);
    a.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return Errorf("{}: expected redis://HOST:PORT", url);
      port = rest.substr(close + 2);
    }
  } else {
    auto colon = rest.rfind(':');
    a.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) return Errorf("{}: missing host", url);
  if (!port.empty()) {
    // The length check runs first, so stoul only ever sees at most five digits. This keeps it from
    // throwing on a long digit string before the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
      return Errorf("{}: invalid port", url);
    }
    a.port = static_cast<uint16_t>(std::stoul(port));
  }
  return a;
}

RedisClient::RedisClient(Options opts) : opts_(std::move(opts)) {}

RedisClient::~RedisClient() {
  // Takes the lock so the context is not freed while another thread's call is still using it.
  MutexLock lock(mu_);
  dropLocked();
}

void RedisClient::dropLocked() {
  if (ctx_ != nullptr) redisFree(ctx_);
  ctx_ = nullptr;
}

Error RedisClient::connectLocked() {
  // An open context is reused. Otherwise a failure within the last retryAfter fails the call at
  // once without dialing. A default-constructed lastFailure_ means no failure has been recorded
  // yet.
  if (ctx_ != nullptr) return {};
  auto now = std::chrono::steady_clock::now();
  if (lastFailure_ != std::chrono::steady_clock::time_point{} && now - lastFailure_ < opts_.retryAfter) {
    return Error::New("redis unreachable");
  }
  timeval tv = toTimeval(opts_.timeout);
  redisContext* c = redisConnectWithTimeout(opts_.address.host.c_str(), opts_.address.port, tv);
  if (c == nullptr || c->err != 0) {
    Error e = Errorf("redis {}:{}: {}", opts_.address.host, opts_.address.port, c ? c->errstr : "out of memory");
    if (c != nullptr) redisFree(c);
    lastFailure_ = now;
    return e;
  }
  // The same deadline is applied to later reads and writes, so every round trip, not just the
  // dial, is bounded by opts_.timeout.
  if (redisSetTimeout(c, tv) != REDIS_OK) {
    redisFree(c);
    lastFailure_ = now;
    return Error::New("redis: cannot set the time limit");
  }
  ctx_ = c;
  return {};
}

// Every command is queued into hiredis's output buffer first. The first redisGetReply flushes the
// buffer and then reads, so all commands share one round trip. sent_ counts each queued command,
// including those whose replies never arrive.
Result<std::vector<RedisReply>> RedisClient::Pipeline(const std::vector<std::vector<std::string>>& commands) {
  MutexLock lock(mu_);
  if (Error e = connectLocked(); !e.ok()) return e;
  for (const auto& argv : commands) {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    for (const auto& a : argv) {
      args.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), args.data(), lens.data()) != REDIS_OK) {
      Error e = Errorf("redis: {}", ctx_->errstr);
      // After a transport error, the stream position of the connection is unknown. It is freed so
      // the next call dials a fresh one, no sooner than retryAfter.
      dropLocked();
      lastFailure_ = std::chrono::steady_clock::now();
      return e;
    }
    ++sent_;
  }
  std::vector<RedisReply> out;
  Error first;
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK) {
      Error e = Errorf("redis: {}", ctx_->errstr[0] ? ctx_->errstr : "connection lost");
      if (raw != nullptr) freeReplyObject(raw);
      dropLocked();
      lastFailure_ = std::chrono::steady_clock::now();
      return e;
    }
    auto r = convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    if (!r.ok()) {
      if (first.ok()) first = r.error();
      // Reading continues past an error reply so that every queued reply is consumed. Otherwise
      // the next call would read this call's leftover replies.
      continue;
    }
    out.push_back(std::move(*r));
  }
  if (!first.ok()) return first;
  return out;
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& argv) {
  auto r = Pipeline({argv});
  if (!r.ok()) return r.error();
  // Exactly one command was sent, and a successful Pipeline returns one reply per command, so
  // front() exists.
  return std::move(r->front());
}

uint64_t RedisClient::commandsSent() {
  MutexLock lock(mu_);
  return sent_;
}

}  // namespace tolvex::gateway
