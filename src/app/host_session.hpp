// SPDX-License-Identifier: Apache-2.0
// One session of the command-line host: prepare the grabber, the input controller and the
// transfer manager, register at the gateway, then serve viewers one at a time until the
// gateway link ends. The reconnect loop of the entry point calls runHost again afterwards.
//
// The viewer-facing part (the message loop, streams, input, clipboard, files) is the shared
// session::ViewerSession; this file adds the host's start-up, its dial and its texts.
//
// A session ends the process (status 1) when the screen cannot be captured or, in the
// process's first session, the gateway cannot be joined; otherwise it returns once a read of
// its link has failed or the shutdown signal fired, after its workers have ended. Not meant
// to run twice at once in one process (config.json).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "audio/pcm_source.hpp"
#include "capture/display.hpp"
#include "config/config.hpp"
#include "input/input_linux.hpp"
#include "protocol/gateway_conn.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace tolvex::app {

// The platform parts of a host session; every empty field takes the real one. Tests replace
// the desktop, the dial and the clock.
struct HostEnv {
  Clock* clock = nullptr;
  // The desktop to stream; default: the X server named by $DISPLAY.
  std::function<std::shared_ptr<DisplayBackend>()> newDisplay;
  // Input back ends; `displays` is filled with the session's desktop when left null.
  InputEnv input;
  // The gateway dial; default NewGatewayConnTLSWithResult.
  std::function<Result<DialResult>(const std::string& addr, const std::string& role, const std::string& id,
                                   const std::string& hostname, const std::string& passwordHash, TLSOptions tls)>
      dial;
  // The configuration; default LoadConfig (config.json beside the executable).
  std::function<Result<Config>()> loadConfig;
  // The machine's host name; default gethostname.
  std::function<std::string()> hostname;
  // A failed dial or refused hello ends the process (the first session); when false it is
  // logged and the session returns to the reconnect loop (later sessions).
  bool dialFailureFatal = true;
  // The desktop's sound for viewers that ask; default: the default output's monitor.
  std::function<Result<std::unique_ptr<audio::PcmSource>>()> openAudio;
  // Length of the capture worker's statistics window.
  std::chrono::nanoseconds statsWindow = std::chrono::seconds(5);
  // The program's shutdown signal: when it fires the session ends in whatever state it is
  // (dialling, waiting, streaming, receiving a file), stopping its workers, releasing held
  // input and closing the link.
  std::stop_token shutdown;
  // Runs the clipboard tools; default: the real programs.
  ProcessRunner* clipboardRunner = nullptr;
};

// One host session on the real desktop and network.
void runHost(const std::string& hostID, const std::string& gatewayAddr, int fps, int quality, double scale,
             bool useDelta);
// The same with the given platform parts.
void runHostWithEnv(const std::string& hostID, const std::string& gatewayAddr, int fps, int quality, double scale,
                    bool useDelta, HostEnv env);

// The machine's host name, "" when it cannot be read.
std::string machineHostname();

}  // namespace tolvex::app
