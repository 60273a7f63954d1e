// SPDX-License-Identifier: Apache-2.0
// A small synchronous Redis client on hiredis: one connection, every command under a
// deadline. After a failure the connection is dropped and the next call dials again, but
// at most once per `retryAfter`: in between, calls fail at once, so an unreachable Redis
// costs callers an immediate error rather than a wait.
// Thread-safety: every method may be called from any thread; calls are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/mutex.hpp"

struct redisContext;

namespace tolvex::gateway {

// One reply. Integers, texts (bulk and status), nil and arrays; a Redis error reply is
// returned as an Error instead.
struct RedisReply {
  enum class Kind { kNil, kInteger, kString, kArray };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string str;
  std::vector<RedisReply> elements;

  bool nil() const { return kind == Kind::kNil; }
};

struct RedisAddress {
  std::string host;
  uint16_t port = 6379;
};

// "redis://HOST:PORT" (port optional, 6379); HOST may be "[v6]". No user, password or path.
Result<RedisAddress> ParseRedisURL(const std::string& url);

class RedisClient {
 public:
  struct Options {
    RedisAddress address;
    std::chrono::milliseconds timeout{500};      // connect, and each round trip
    std::chrono::milliseconds retryAfter{500};  // no new dial sooner after a failure
  };

  explicit RedisClient(Options opts);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  Result<RedisReply> Command(const std::vector<std::string>& argv) EXCLUDES(mu_);
  // Several commands in one round trip; the replies in order. An error reply of one
  // command fails the whole call.
  Result<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string>>& commands) EXCLUDES(mu_);
  // Commands sent so far (for the figures).
  uint64_t commandsSent() EXCLUDES(mu_);

 private:
  Error connectLocked() REQUIRES(mu_);
  void dropLocked() REQUIRES(mu_);

  const Options opts_;
  Mutex mu_;
  redisContext* ctx_ GUARDED_BY(mu_) = nullptr;
  std::chrono::steady_clock::time_point lastFailure_ GUARDED_BY(mu_){};
  uint64_t sent_ GUARDED_BY(mu_) = 0;
};

}  // namespace tolvex::gateway
