// SPDX-License-Identifier: Apache-2.0
// The agent's persistent settings (config.json beside the executable, or in the user's
// configuration folder when that folder is read-only) and its identity at
// the gateway: a nine-digit host ID and a six-character access password.
//
// LoadConfig creates the file with defaults on first start and repairs incomplete files;
// Save rewrites the whole file (two-space indented JSON, keys in a fixed order, owner-only
// permissions). A file that cannot be decoded is never silently lost: the next Save keeps
// it beside the new one as config.json.bak (or .bak.N).
// Thread-safety: a Config carries no lock; its owner serialises access. Different records
// may be saved from different threads: each save replaces the file in one rename.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace tolvex {

// The console's gateway when the file names none; our development relay listens here.
inline constexpr const char* DefaultGatewayAddr = "127.0.0.1:7070";

struct Config {
  std::string Gateway;
  std::string Name;
  std::string HostID;
  // Kept readable: the console shows it to the person at the machine. The file is 0600.
  std::string Password;
  int64_t FPS = 0;
  int64_t Quality = 0;
  double Scale = 0;
  bool DeltaMode = false;
  bool AutoConnect = false;
  std::string DownloadPath;
  bool UseTLS = false;
  std::string TLSFingerprint;
  bool TLSSkipVerify = false;
  // The operator texts' language ("tr", "en"); empty: not chosen here. Written only when set.
  std::string Language;
  // The desktop portal's screen-sharing restore token (single use: replaced at each start),
  // which spares the person at the desktop the dialog after the first time. Written only
  // when set.
  std::string PortalRestoreToken;

  // Writes the record to getConfigPath(), keeping the portal restore token already in the
  // file (only SavePortalRestoreToken changes it). Fails on a value JSON cannot hold (a scale
  // that is not finite) or on a write error.
  Error Save() const;
  // The folder for received files, created (mode 0755, failure ignored) when missing.
  std::string GetDownloadPath() const;
  // New password, saved (a failed save is logged); returns it.
  std::string RegeneratePassword();

  bool operator==(const Config&) const = default;

 private:
  // Save() with this record's own portal restore token.
  Error save() const;
  friend Error SavePortalRestoreToken(const std::string& token);
};

// Every default: host name, a new host ID, a new password, 30 fps, quality 70, scale 1,
// delta, auto-connect and TLS on. Does not save.
Config DefaultConfig();
// Loads (creating or repairing) the configuration; see the header paragraph.
Result<Config> LoadConfig();
// What a program starts on: the loaded configuration, or when it could not be loaded the
// defaults, held in memory, with msg::kConfigLoadFailed logged.
Config ConfigOrDefaults(Result<Config> loaded);
// The "language" entry of the configuration file, read without creating or repairing it;
// empty when the file or the entry is missing or unreadable.
std::string ConfiguredLanguage();
// The portal restore token in the configuration file, read like ConfiguredLanguage.
std::string ConfiguredPortalRestoreToken();
// Loads the configuration, sets its portal restore token and saves it (nothing when unchanged).
Error SavePortalRestoreToken(const std::string& token);

// config.json in the executable's folder when that file exists or the folder is writable,
// otherwise $XDG_CONFIG_HOME/tolvex-remote/config.json (~/.config/... when unset); "config.json"
// when the executable's path is unknown; the test path when one is set.
std::string getConfigPath();
// The rule above for an executable in exeDir.
std::string resolveConfigPath(const std::string& exeDir);
// Tests: use `path` instead of the file beside the executable ("" restores it).
void SetConfigPathForTesting(std::string path);

// The machine's host name, "" when it cannot be read.
std::string HostName();

// "402-517-093": nine digits from the secure random source.
std::string GenerateHostID();
// Six characters of "23456789" from the secure random source.
std::string GeneratePassword();
// Lower-case hex SHA-256 of the password's bytes.
std::string HashPassword(const std::string& password);

// The file's exact text for a record (no trailing newline).
Result<std::string> EncodeConfig(const Config& cfg);
// Decodes the file's text into a zeroed record (no repairs). Keys match case-insensitively;
// unknown keys are ignored; a value of the wrong type is an error.
Result<Config> DecodeConfig(const std::string& text);

}  // namespace tolvex
