// SPDX-License-Identifier: Apache-2.0
// tolvex-gateway: the development relay every node dials (hosts over TLS by default, the
// test client over plain TCP, both on one port).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server.hpp"
#include "tls_identity.hpp"
#include "util/flags.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"

using namespace tolvex;
using namespace tolvex::gateway;

namespace {

// $XDG_STATE_HOME/tolvex-gateway when that variable is set and non-empty, else
// $HOME/.local/state/tolvex-gateway, else a folder relative to the working directory.
std::string defaultStateDir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/tolvex-gateway";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/tolvex-gateway";
  return ".tolvex-gateway";
}

}  // namespace

// Checks the flags against each other, turns them into ServerOptions, loads or creates the TLS
// identity, starts the server and then blocks in sigwait until SIGINT or SIGTERM, after which it
// stops the server and returns 0. Flag errors exit with status 2 after a message; an unreadable
// cluster secret or identity, or a server that cannot start, ends in log::Fatal.
int main(int argc, char** argv) {
  TuneAllocator();
  FlagSet flags("tolvex-gateway");
  std::string listen, cert, key, state;
  bool passwordless = false, passwordless_hosts = false;
  bool web = true;
  bool listHosts = true;
  int64_t threads = 0;
  flags.StringVar(&listen, "listen", "127.0.0.1:7070", "address to listen on (host:port); plain and TLS links share it");
  flags.StringVar(&cert, "cert", "", "PEM certificate file for TLS (with -key); default: a self-signed one in the state folder");
  flags.StringVar(&key, "key", "", "PEM private key file for TLS (with -cert)");
  flags.StringVar(&state, "state", defaultStateDir(),
                  "state folder: the generated certificate, host ID reservations and wrong-password counters");
  flags.BoolVar(&passwordless, "allow-passwordless-viewers", false,
                "admit viewers that send no password, to any host (tests and local demos only)");
  flags.BoolVar(&passwordless_hosts, "allow-passwordless-hosts", false,
                "admit hosts that send no password hash; viewers reach them only with -allow-passwordless-viewers "
                "(tests and local demos only)");
  flags.BoolVar(&listHosts, "list-hosts", true,
                "answer viewers' host-list requests: every online host's ID and name, to anyone who can reach the "
                "port, before any password (the browser viewer shows them on its login page); false: viewers type the ID");
  flags.IntVar(&threads, "threads", 2, "I/O threads");
  flags.BoolVar(&web, "web", true, "serve the browser viewer (https://ADDRESS/ and http://ADDRESS/) on the same port");
  std::string cluster_url, cluster_secret_file, clusterAdvertise;
  bool proxyProtocol = false;
  // Range-checked (3 to 600) only in the cluster branch below; without -cluster the value is not
  // used.
  int64_t claimTTL = 15;
  flags.IntVar(&claimTTL, "cluster-claim-ttl", 15,
               "seconds a host's claim on its ID outlives its node (refreshed every third of it)");
  flags.StringVar(&cluster_url, "cluster", "",
                  "redis://HOST:PORT: run as one node of a cluster whose shared state is in that Redis "
                  "(every node needs the same -cert/-key and -cluster-secret-file)");
  flags.StringVar(&cluster_secret_file, "cluster-secret-file", "",
                  "file holding the secret the cluster's nodes prove to each other (first line, at least 16 bytes)");
  flags.StringVar(&clusterAdvertise, "cluster-advertise", "",
                  "HOST:PORT other nodes dial to reach this one (default: the -listen address)");
  flags.BoolVar(&proxyProtocol, "proxy-protocol", false,
                "every connection opens with a PROXY protocol v2 header from the load balancer (HAProxy send-proxy-v2)");
  std::string webHosts;
  flags.StringVar(&webHosts, "web-host", "",
                  "names (comma-separated) the browser viewer is reached by, besides IP addresses, localhost and "
                  "the names in the certificate; a page under any other name gets no WebSocket");
  bool showVersion = false;
  flags.BoolVar(&showVersion, "version", false, "print the program name and version, then end");
  flags.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  if (showVersion) {
    std::printf("tolvex-gateway %s\n", TOLVEX_VERSION);
    return 0;
  }
  if (!flags.Args().empty()) {
    std::fprintf(stderr, "unexpected argument: %s\n%s", flags.Args()[0].c_str(), flags.Usage().c_str());
    return 2;
  }
  // Both files or neither: with exactly one of them there is no identity to load, since the
  // self-signed one in the state folder is used only when both are empty.
  if (cert.empty() != key.empty()) {
    std::fprintf(stderr, "-cert and -key go together\n%s", flags.Usage().c_str());
    return 2;
  }
  if (threads < 1 || threads > 64) {
    std::fprintf(stderr, "-threads must be 1 to 64\n%s", flags.Usage().c_str());
    return 2;
  }

  ServerOptions opts;
  // Every cluster check runs before anything is started, so a misconfigured node exits without
  // binding the port.
  if (!cluster_url.empty()) {
    auto redis = ParseRedisURL(cluster_url);
    if (!redis.ok()) {
      std::fprintf(stderr, "-cluster: %s\n", redis.error().text().c_str());
      return 2;
    }
    if (cluster_secret_file.empty()) {
      std::fprintf(stderr, "-cluster needs -cluster-secret-file\n%s", flags.Usage().c_str());
      return 2;
    }
    auto secret = LoadClusterSecret(cluster_secret_file);
    if (!secret.ok()) log::Fatal("{}", secret.error());
    ClusterOptions c;
    c.redis = *redis;
    c.secret = std::move(*secret);
    c.advertise = clusterAdvertise;
    if (claimTTL < 3 || claimTTL > 600) {
      std::fprintf(stderr, "-cluster-claim-ttl must be 3 to 600\n");
      return 2;
    }
    c.claimTTL = std::chrono::seconds(claimTTL);
    if (c.advertise.empty() && listen.rfind(":", 0) != 0 && listen.rfind("0.0.0.0:", 0) != 0 &&
        listen.rfind("[::]:", 0) != 0) {
      c.advertise = listen;
    }
    if (c.advertise.empty()) {
      std::fprintf(stderr, "-listen is every address: give -cluster-advertise\n");
      return 2;
    }
    opts.cluster = std::move(c);
  } else if (!cluster_secret_file.empty() || !clusterAdvertise.empty()) {
    std::fprintf(stderr, "-cluster-secret-file and -cluster-advertise need -cluster\n");
    return 2;
  }
  opts.link.proxyProtocol = proxyProtocol;
  opts.listen = listen;
  opts.threads = static_cast<int>(threads);
  opts.hub.allowPasswordlessViewers = passwordless;
  opts.hub.allowPasswordlessHosts = passwordless_hosts;
  opts.hub.listHosts = listHosts;
  opts.hub.stateDir = state;
  if (web) {
    WebOptions w;
    // Splits -web-host on commas and trims spaces around each piece, skipping empty ones: "" gives
    // no names, "a, b," gives "a" and "b". Running while start <= size still reads the piece after
    // the last comma.
    for (size_t start = 0; start <= webHosts.size();) {
      size_t comma = webHosts.find(',', start);
      if (comma == std::string::npos) comma = webHosts.size();
      std::string name = webHosts.substr(start, comma - start);
      // For an all-space piece find_first_not_of gives npos, which erases everything;
      // find_last_not_of on the now empty string gives npos, and npos + 1 wraps to 0.
      name.erase(0, name.find_first_not_of(' '));
      name.erase(name.find_last_not_of(' ') + 1);
      if (!name.empty()) w.serverNames.push_back(name);
      start = comma + 1;
    }
    opts.web = std::move(w);
  }
  if (!cert.empty()) {
    auto id = LoadTlsIdentity(cert, key);
    if (!id.ok()) log::Fatal("TLS certificate: {}", id.error());
    opts.tls = std::move(*id);
  } else {
    bool created = false;
    // Loads the identity kept in the state folder, or generates one and writes it there on first
    // start, which `created` reports.
    auto id = LoadOrCreateTlsIdentity(state, &created);
    if (!id.ok()) log::Fatal("TLS certificate: {}", id.error());
    if (created) log::Printf("new self-signed certificate written to {}", state);
    opts.tls = std::move(*id);
  }
  // Copied now because opts is moved into Server::Start below.
  std::string fingerprint = opts.tls->fingerprint;

  // Signals are taken by sigwait below; the I/O threads inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This must happen before Server::Start creates the I/O threads; a thread created earlier would
  // keep an unblocked mask, and a signal delivered to it would end the process by its default
  // action instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a socket the peer has closed then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto server = Server::Start(std::move(opts));
  if (!server.ok()) log::Fatal("{}", server.error());
  log::Printf("tolvex-gateway listening on {} (plain TCP and TLS)", (*server)->address());
  log::Printf("TLS fingerprint: {}", fingerprint);
  if (web) log::Printf("browser viewer: https://{}/ (or http://)", (*server)->address());
  if (proxyProtocol) log::Printf("every link must open with a PROXY protocol v2 header");
  if (passwordless) {
    log::Printf("WARNING: -allow-passwordless-viewers is on: viewers without a password reach every host");
  }
  if (passwordless_hosts) {
    log::Printf("WARNING: -allow-passwordless-hosts is on: hosts without a password may register");
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);
  log::Printf("signal {}: stopping", sig);
  (*server)->Stop();
  return 0;
}
