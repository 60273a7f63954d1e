// SPDX-License-Identifier: Apache-2.0
// The cluster's shared state in Redis, as named operations. Frames never pass through it.
//
// Keys (prefix "tvx:"):
//   claim:ID   "NODE TOKEN" of the link that holds host ID; SET NX with an expiry, refreshed
//              while the link lives, released by compare-and-delete
//   info:ID    hash {hostname, heard}: the host's name and when its link last spoke (ms)
//   hosts      sorted set of the IDs claimed (an ID whose claim expired leaves it when read)
//   node:NODE  the address other nodes dial to reach NODE; expires when NODE stops refreshing
//   ctl:NODE   list of control messages for NODE ({"drop": ID, "claim": VALUE})
//   resv:ID    the host ID reservation {"hash","seen"} (30 days after last seen)
//   guess:a:ADDR, guess:h:ID   the wrong-password counters of one address / one host
// Every call is one or a few round trips with the client's deadline; an Error means Redis
// could not be asked (or answered with an error) and the caller refuses what needed it.
// Thread-safety: as RedisClient.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/redis_client.hpp"
#include "util/error.hpp"

namespace tolvex::gateway {

class ClusterStore {
 public:
  using Ms = std::chrono::milliseconds;

  explicit ClusterStore(RedisClient& redis) : redis_(redis) {}

  // Claims ID for `value` ("NODE TOKEN") when nobody holds it. Returns the holder's value
  // when someone does (then nothing changed), empty when the claim is now ours.
  Result<std::string> ClaimHost(const std::string& id, const std::string& value, const std::string& hostname,
                                int64_t heardMs, int64_t nowMs, Ms ttl);
  // Replaces the holder `old_value` by `value`; false when the holder changed meanwhile.
  Result<bool> TakeOverHost(const std::string& id, const std::string& old_value, const std::string& value,
                            const std::string& hostname, int64_t heardMs, int64_t nowMs, Ms ttl);
  enum class Refresh { kHeld, kRetaken, kLost };
  struct RefreshItem {
    std::string id, value, hostname;
    int64_t heardMs = 0;
  };
  // Refreshes the claims of this node's hosts in one round trip. A claim that has expired
  // (Redis lost it, or was down) is taken again; one held by another link is lost.
  Result<std::vector<Refresh>> RefreshHosts(const std::vector<RefreshItem>& items, int64_t nowMs, Ms ttl);
  // Compare-and-delete: only the holder's own value releases the claim.
  Error ReleaseHost(const std::string& id, const std::string& value);
  // The holder's value, empty when nobody holds ID.
  Result<std::string> HolderOf(const std::string& id);
  // When the holder's link last spoke (ms), 0 when unknown.
  Result<int64_t> HeardOf(const std::string& id);
  // Hosts online in the whole cluster: (ID, hostname), sorted by ID, at most `max`.
  Result<std::vector<std::pair<std::string, std::string>>> ListHosts(size_t max);

  Error RegisterNode(const std::string& node, const std::string& address, Ms ttl);
  // Where NODE can be dialled; empty when it is not alive.
  Result<std::string> NodeAddress(const std::string& node);

  Error SendControl(const std::string& node, const std::string& message);
  // Waits up to `wait` for the next control message of NODE.
  Result<std::optional<std::string>> NextControl(const std::string& node, Ms wait);

  // A small JSON record with an expiry (reservations, guessing counters): the value, or
  // empty when absent.
  Result<std::string> GetRecord(const std::string& key);
  Error PutRecord(const std::string& key, const std::string& json, Ms ttl);
  // Writes the new values of two records only when both still hold the old ones (an empty
  // new value deletes); false when another node changed one meanwhile.
  Result<bool> SwapRecords(const std::string& key1, const std::string& old1, const std::string& new1, Ms ttl1,
                           const std::string& key2, const std::string& old2, const std::string& new2, Ms ttl2);
  Result<std::vector<std::string>> GetRecords(const std::vector<std::string>& keys);

  static std::string ReservationKey(const std::string& id) { return "tvx:resv:" + id; }
  static std::string GuessAddressKey(const std::string& addr) { return "tvx:guess:a:" + addr; }
  static std::string GuessHostKey(const std::string& id) { return "tvx:guess:h:" + id; }

 private:
  RedisClient& redis_;
};

}  // namespace tolvex::gateway
