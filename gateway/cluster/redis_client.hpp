// A small synchronous Redis client on hiredis: one connection, every command under a
// deadline. After a failure the connection is dropped and the next call dials again, but
// at most once per `retry_after`: in between, calls fail at once, so an unreachable Redis
// costs callers an immediate error rather than a wait.
// Thread-safety: every method may be called from any thread; calls are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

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
    std::chrono::milliseconds retry_after{500};  // no new dial sooner after a failure
  };

  explicit RedisClient(Options opts);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  Result<RedisReply> Command(const std::vector<std::string>& argv);
  // Several commands in one round trip; the replies in order. An error reply of one
  // command fails the whole call.
  Result<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string>>& commands);
  // Commands sent so far (for the figures).
  uint64_t commands_sent();

 private:
  Error connectLocked();
  void dropLocked();

  const Options opts_;
  std::mutex mu_;
  redisContext* ctx_ = nullptr;                          // guarded by mu_
  std::chrono::steady_clock::time_point last_failure_{};  // guarded by mu_
  uint64_t sent_ = 0;                                    // guarded by mu_
};

}  // namespace tolvex::gateway
