// SPDX-License-Identifier: Apache-2.0
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "util/file.hpp"
#include "util/mutex.hpp"
#include "util/unique_fd.hpp"
#include "util/crypto.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"

namespace tolvex {
namespace {

// Finds, reads and writes the program's JSON settings file. getConfigPath picks the file: a path
// set for testing, else config.json beside the executable when one exists there or the folder is
// writable, else the per-user XDG path. LoadConfig reads it with a size cap and decodes it with
// case-folded keys. It then fills in defaults and, when it had to generate a host ID or password,
// saves at once. Saving encodes the fields by hand in a fixed order, moves an undecodable file
// aside, and replaces the file through a temporary file and a rename.
constexpr int64_t DefaultFPS = 30;
constexpr int64_t DefaultQuality = 70;
constexpr double DefaultScale = 1.0;
// A settings file this large is not ours; refusing it keeps a stray file from eating memory.
constexpr off_t MaxConfigBytes = 16 << 20;

// A function-local static, so the mutex exists before any caller touches the path override,
// whatever order statics start in.
Mutex& pathMu() {
  static Mutex mu;
  return mu;
}
std::string& pathOverride() REQUIRES(pathMu()) {
  static std::string p;
  return p;
}

// Any stat failure other than ENOENT (such as EACCES) also counts as present, so callers never try
// to create a path they merely cannot inspect.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates path and its missing parents with mode 0755; errors are left to later file
// operations, which report them with the file's name.
void mkdirAll(const std::string& path) {
  // Starting at 1 skips the root. For "/a/b" it tries "/a" at the slash and "/a/b" at the end. A
  // trailing slash in "/a/" only adds "/a/", which ends in '/' and is skipped.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (!part.empty() && part.back() != '/') ::mkdir(part.c_str(), 0755);
    }
  }
}

// An empty dir yields the bare name, and a dir already ending in '/' gets no second slash.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// JSON string literal, escaped as the file has always been written: HTML-sensitive
// characters and the two JavaScript line separators as \u escapes, invalid UTF-8 as U+FFFD.
void appendJSONString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Validate one multi-byte sequence.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // Seeds the code point with the lead byte's payload bits; each continuation byte then adds six
    // more.
    char32_t r = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      r = (r << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and UTF-16
      // surrogates.
      char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = r >= min && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
      // Only the bad lead byte is replaced. The bytes after it are examined again, so each stray
      // continuation byte becomes its own U+FFFD.
      ++i;
      continue;
    }
    // These two are valid UTF-8 but are escaped anyway, like the HTML-sensitive characters above.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double: plain decimals in the everyday range,
// exponent form (e-7, e+21) outside it.
std::string formatScale(double v) {
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero takes the fixed branch and prints "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7"
    size_t n = s.size();
    // Only a negative exponent with a leading zero is shortened. "1e-10" keeps its digits and
    // "1e+21" is left as is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // With no precision given, to_chars prints the shortest form that reads back the same: 0.5 gives
  // "0.5", 1.0 gives "1".
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

const char* kindName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::string: return "string";
    case nlohmann::ordered_json::value_t::boolean: return "bool";
    case nlohmann::ordered_json::value_t::array: return "array";
    case nlohmann::ordered_json::value_t::object: return "object";
    default: return "number";
  }
}

// Key names compare as the settings reader always has: letter case ignored, with the
// Kelvin sign and the long s folding to k and s.
std::string foldKey(const std::string& key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    // Near the end of the key, compare sees fewer than three bytes and fails, so no read goes past
    // the end. i += 2 plus the loop's ++i steps over all three bytes.
    if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S
      out.push_back('s');
      i += 1;
    } else {
      char c = key[i];
      // Only ASCII letters fold; every other byte is copied unchanged.
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

Error typeError(const nlohmann::ordered_json& v, const char* key, const char* type) {
  std::string what = kindName(v);
  // Numbers show their value, e.g. "number 3.5" for a fractional fps.
  if (what == "number") what += " " + v.dump();
  return Errorf("json: cannot unmarshal {} into config field {} of type {}", what, key, type);
}

Error setString(const nlohmann::ordered_json& v, const char* key, std::string* out) {
  // A JSON null leaves the field at the value it already had.
  if (v.is_null()) return Error();
  if (!v.is_string()) return typeError(v, key, "string");
  *out = v.get<std::string>();
  return Error();
}

Error setInt(const nlohmann::ordered_json& v, const char* key, int64_t* out) {
  if (v.is_null()) return Error();
  // A fractional value such as 30.0 is neither branch and fails as "number 30.0". Unsigned values
  // above INT64_MAX fail too.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Error();
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Error();
  }
  return typeError(v, key, "int64");
}

Error setFloat(const nlohmann::ordered_json& v, const char* key, double* out) {
  if (v.is_null()) return Error();
  // Integers are accepted as well and converted to double.
  if (!v.is_number()) return typeError(v, key, "float64");
  *out = v.get<double>();
  return Error();
}

Error setBool(const nlohmann::ordered_json& v, const char* key, bool* out) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return typeError(v, key, "bool");
  *out = v.get<bool>();
  return Error();
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  std::string data;
  struct stat st {};
  // The size from fstat refuses a large file early. The check inside the loop also stops files
  // whose reported size is 0 or that grow while being read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > MaxConfigBytes) {
    return Errorf("read {}: file too large ({} bytes)", path, st.st_size);
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > static_cast<size_t>(MaxConfigBytes)) return Errorf("read {}: file too large", path);
  }
  return data;
}

// Moves a file that cannot be read as settings out of the way, so a save never destroys
// a host ID, password or fingerprint a person may still want to recover by hand.
void keepUnreadableFile(const std::string& path) {
  struct stat st {};
  // Only regular files are moved. A missing file or a symlink is left alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = readFile(path);
  // A file that decodes stays in place and is overwritten by the save that follows.
  if (text.ok() && DecodeConfig(*text).ok()) return;
  std::string backup = path + ".bak";
  // Tries .bak, then .bak.1, .bak.2 and so on up to .bak.99.
  for (int n = 1; exists(backup) && n < 100; ++n) backup = path + ".bak." + std::to_string(n);
  if (::rename(path.c_str(), backup.c_str()) == 0) {
    log::Printf("Okunamayan config.json yedeklendi: {}", backup);
  }
}

// Replaces the file in one rename so a crash or a concurrent save never leaves half a
// file. When the folder itself is not writable (or the path is a link), the file is
// rewritten in place instead.
Error writeConfigFile(const std::string& path, const std::string& text) {
  struct stat st {};
  // Renaming over a symlink would replace the link rather than its target, so links are written in
  // place.
  bool isLink = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!isLink) {
    std::string tmpl = path + ".tmp-XXXXXX";
    // The temporary file sits in the same folder, so the rename stays on one filesystem.
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));  // created with mode 0600
    if (fd) {
      Error err = WriteAll(fd.get(), text, path);
      // The data reaches disk before the rename makes it visible under the real name.
      if (err.ok() && ::fsync(fd.get()) != 0) err = ErrnoError("sync " + path, errno);
      if (int e = fd.Close(); e != 0 && err.ok()) err = ErrnoError("close " + path, e);
      if (err.ok() && ::rename(tmpl.c_str(), path.c_str()) != 0) err = ErrnoError("rename " + path, errno);
      // On any failure the temporary file is removed and the old file is left untouched.
      if (!err.ok()) ::unlink(tmpl.c_str());
      return err;
    }
  }
  // Reached for links, or when mkostemp fails. Truncating and then writing is not atomic, and this
  // path does no fsync.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return ErrnoError("open " + path, errno);
  // An older file may have been readable by others: it holds the password.
  ::fchmod(fd.get(), 0600);
  Error err = WriteAll(fd.get(), text, path);
  if (int e = fd.Close(); e != 0 && err.ok()) err = ErrnoError("close " + path, e);
  return err;
}

}  // namespace

std::string userConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {  // a relative value is to be ignored
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // HOME unset or empty gives "/.config".
    base = joinPath(home && *home ? home : "/", ".config");
  }
  return joinPath(joinPath(base, "tolvex-remote"), "config.json");
}

std::string resolveConfigPath(const std::string& exeDir) {
  std::string beside = joinPath(exeDir, "config.json");
  struct stat st {};
  // lstat, so an existing file or link beside the executable wins even when that folder is
  // read-only.
  if (::lstat(beside.c_str(), &st) == 0) return beside;
  if (!exeDir.empty() && ::access(exeDir.c_str(), W_OK) == 0) return beside;
  return userConfigPath();
}

std::string getConfigPath() {
  {
    MutexLock lock(pathMu());
    if (!pathOverride().empty()) return pathOverride();
  }
  char buf[4096];
  // readlink does not NUL-terminate; only the n bytes returned are used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Without a readable executable path, the relative name resolves against the working directory.
  if (n <= 0) return "config.json";
  std::string exe(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  // Linux appends " (deleted)" to the link when the running binary has been replaced or removed.
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe.resize(exe.size() - deleted.size());
  }
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "config.json";
  return resolveConfigPath(exe.substr(0, slash));
}

void SetConfigPathForTesting(std::string path) {
  MutexLock lock(pathMu());
  pathOverride() = std::move(path);
}

std::string GenerateHostID() {
  // Five bytes give ten hex characters, and the first nine are kept. a–f map to 0–5, so hex
  // "3fa09c71e2" yields "350-092-714".
  auto bytes = SecureRandomBytes(5);
  if (!bytes.ok()) log::Fatal("host ID: {}", bytes.error());
  std::string hex = HexEncode(*bytes);
  std::string digits;
  for (char c : hex) {
    if (digits.size() == 9) break;
    digits.push_back(c >= 'a' ? static_cast<char>('0' + (c - 'a')) : c);
  }
  return digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6, 3);
}

std::string GeneratePassword() {
  static const char kChars[] = "23456789";
  auto bytes = SecureRandomBytes(6);
  if (!bytes.ok()) log::Fatal("password: {}", bytes.error());
  std::string pw;
  // b & 7 picks one of the eight characters for each of the six random bytes.
  for (unsigned char b : *bytes) pw.push_back(kChars[b & 7]);
  return pw;
}

std::string HashPassword(const std::string& password) { return Sha256Hex(password); }

std::string HostName() {
  char buf[256] = {};
  // The zeroed buffer and the size minus one keep the name NUL-terminated even if it is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Config DefaultConfig() {
  Config c;
  c.Gateway = DefaultGatewayAddr;
  c.Name = HostName();
  c.HostID = GenerateHostID();
  c.Password = GeneratePassword();
  c.FPS = DefaultFPS;
  c.Quality = DefaultQuality;
  c.Scale = DefaultScale;
  c.DeltaMode = true;
  c.AutoConnect = true;
  c.UseTLS = true;
  return c;
}

Result<std::string> EncodeConfig(const Config& c) {
  // JSON has no NaN or infinity, so such a scale cannot be written.
  if (!std::isfinite(c.Scale)) return Errorf("json: unsupported value: {}", c.Scale);
  std::string out = "{\n";
  auto str = [&](const char* key, const std::string& v, bool last = false) {
    out += "  \"";
    out += key;
    out += "\": ";
    appendJSONString(out, v);
    out += last ? "\n" : ",\n";
  };
  auto raw = [&](const char* key, const std::string& v, bool last = false) {
    out += "  \"";
    out += key;
    out += "\": ";
    out += v;
    out += last ? "\n" : ",\n";
  };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  str("gateway", c.Gateway);
  str("name", c.Name);
  str("host_id", c.HostID);
  str("password", c.Password);
  raw("fps", std::to_string(c.FPS));
  raw("quality", std::to_string(c.Quality));
  raw("scale", formatScale(c.Scale));
  raw("delta", b(c.DeltaMode));
  raw("auto_connect", b(c.AutoConnect));
  str("download_path", c.DownloadPath);
  raw("use_tls", b(c.UseTLS));
  str("tls_fingerprint", c.TLSFingerprint);
  // Whichever key comes last gets no trailing comma. With a language set and no token, "language"
  // ends the object.
  raw("tls_skip_verify", b(c.TLSSkipVerify), c.Language.empty() && c.PortalRestoreToken.empty());
  if (!c.Language.empty()) str("language", c.Language, c.PortalRestoreToken.empty());
  if (!c.PortalRestoreToken.empty()) str("portal_restore_token", c.PortalRestoreToken, true);
  out += "}";
  return out;
}

Result<Config> DecodeConfig(const std::string& text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = what.find("] "); what.rfind("[json.exception.", 0) == 0 && p != std::string::npos) what.erase(0, p + 2);
    return Errorf("json: {}", what);
  }
  Config c;
  // The text "null" yields a zero-valued Config, not DefaultConfig; LoadConfig then fills the zero
  // fields.
  if (doc.is_null()) return c;
  if (!doc.is_object()) return Errorf("json: cannot unmarshal {} into a config record", kindName(doc));
  // Keys that fold to none of the names below are ignored.
  for (const auto& [key, v] : doc.items()) {
    std::string k = foldKey(key);
    Error err;
    if (k == "gateway") err = setString(v, "gateway", &c.Gateway);
    else if (k == "name") err = setString(v, "name", &c.Name);
    else if (k == "host_id") err = setString(v, "host_id", &c.HostID);
    else if (k == "password") err = setString(v, "password", &c.Password);
    else if (k == "fps") err = setInt(v, "fps", &c.FPS);
    else if (k == "quality") err = setInt(v, "quality", &c.Quality);
    else if (k == "scale") err = setFloat(v, "scale", &c.Scale);
    else if (k == "delta") err = setBool(v, "delta", &c.DeltaMode);
    else if (k == "auto_connect") err = setBool(v, "auto_connect", &c.AutoConnect);
    else if (k == "download_path") err = setString(v, "download_path", &c.DownloadPath);
    else if (k == "use_tls") err = setBool(v, "use_tls", &c.UseTLS);
    else if (k == "tls_fingerprint") err = setString(v, "tls_fingerprint", &c.TLSFingerprint);
    else if (k == "tls_skip_verify") err = setBool(v, "tls_skip_verify", &c.TLSSkipVerify);
    else if (k == "language") err = setString(v, "language", &c.Language);
    else if (k == "portal_restore_token") err = setString(v, "portal_restore_token", &c.PortalRestoreToken);
    // The first field of the wrong type ends decoding with that error.
    if (!err.ok()) return err;
  }
  return c;
}

Error Config::Save() const {
  // The portal's restore token is owned by the capture back end, which saves it on its own
  // (SavePortalRestoreToken) and spends the old one on each start: a copy of the settings
  // loaded earlier must not write its spent token back over the new one.
  Config c = *this;
  c.PortalRestoreToken = ConfiguredPortalRestoreToken();
  return c.save();
}

Error Config::save() const {
  // Unlike Save, this writes PortalRestoreToken exactly as held in this Config.
  std::string path = getConfigPath();
  auto text = EncodeConfig(*this);
  if (!text.ok()) return text.error();
  // The per-user folder may not exist yet; it holds the password, so it is the user's own.
  if (path == userConfigPath()) {
    // Parent folders get 0755, while the last folder, which holds the password, gets 0700.
    std::string dir = path.substr(0, path.rfind('/'));
    if (!exists(dir)) {
      mkdirAll(dir.substr(0, dir.rfind('/')));
      ::mkdir(dir.c_str(), 0700);
    }
  }
  // The old file is moved aside before the write, so an undecodable file survives as a backup.
  keepUnreadableFile(path);
  return writeConfigFile(path, *text);
}

Config ConfigOrDefaults(Result<Config> loaded) {
  // The defaults are returned but not saved here.
  if (loaded.ok()) return std::move(loaded).value();
  msg::Log(msg::kConfigLoadFailed, loaded.error());
  return DefaultConfig();
}

std::string ConfiguredLanguage() {
  auto text = readFile(getConfigPath());
  // Any read or decode failure gives "".
  if (!text.ok()) return "";
  auto decoded = DecodeConfig(*text);
  return decoded.ok() ? decoded->Language : "";
}

std::string ConfiguredPortalRestoreToken() {
  auto text = readFile(getConfigPath());
  if (!text.ok()) return "";
  auto decoded = DecodeConfig(*text);
  return decoded.ok() ? decoded->PortalRestoreToken : "";
}

Error SavePortalRestoreToken(const std::string& token) {
  // LoadConfig creates a default file when none exists. The lower-case save then writes this token
  // rather than the one on disk.
  auto loaded = LoadConfig();
  if (!loaded.ok()) return loaded.error();
  // An unchanged token causes no write.
  if (loaded->PortalRestoreToken == token) return {};
  loaded->PortalRestoreToken = token;
  return loaded->save();
}

Result<Config> LoadConfig() {
  std::string path = getConfigPath();
  struct stat st {};
  // Only ENOENT means a first start. Other stat errors fall through to readFile, which reports
  // them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Config c = DefaultConfig();
    if (Error err = c.Save(); !err.ok()) return err;
    return c;
  }
  auto text = readFile(path);
  if (!text.ok()) return text.error();
  auto decoded = DecodeConfig(*text);
  if (!decoded.ok()) return decoded.error();
  Config c = std::move(decoded).value();
  // Zero or negative values, and a NaN scale (failing > 0), fall back to the defaults.
  if (c.FPS <= 0) c.FPS = DefaultFPS;
  if (c.Quality <= 0) c.Quality = DefaultQuality;
  if (!(c.Scale > 0)) c.Scale = DefaultScale;
  if (c.Name.empty()) c.Name = HostName();
  bool made = false;
  if (c.HostID.empty()) {
    c.HostID = GenerateHostID();
    made = true;
  }
  if (c.Password.empty()) {
    c.Password = GeneratePassword();
    made = true;
  }
  if (made) {
    // A failed save is only logged; the generated values are still returned in memory.
    if (Error err = c.Save(); !err.ok()) log::Printf("config.json kaydedilemedi: {}", err);
  }
  return c;
}

std::string Config::GetDownloadPath() const {
  if (!DownloadPath.empty()) {
    // A configured folder is created if missing, and errors are not checked.
    if (!exists(DownloadPath)) mkdirAll(DownloadPath);
    return DownloadPath;
  }
  const char* homeEnv = std::getenv("HOME");
  std::string home = homeEnv ? homeEnv : "";
  if (home.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    home = tmp && *tmp ? tmp : "/tmp";
  }
  std::string candidate = joinPath(joinPath(home, "Downloads"), "TolvexRemote");
  // When ~/Downloads is missing, the folder goes on the Desktop instead; with HOME unset, both are
  // under TMPDIR or /tmp.
  if (!exists(joinPath(home, "Downloads"))) candidate = joinPath(joinPath(home, "Desktop"), "TolvexRemote");
  if (!exists(candidate)) mkdirAll(candidate);
  return candidate;
}

std::string Config::RegeneratePassword() {
  Password = GeneratePassword();
  // A failed save is only logged; the new password is still returned and kept in this Config.
  if (Error err = Save(); !err.ok()) log::Printf("config.json kaydedilemedi: {}", err);
  return Password;
}

}  // namespace tolvex
