// SPDX-License-Identifier: Apache-2.0
// The console's state and operations, shared by its three files: the shell (shell.cpp), the
// connection lifecycle (lifecycle.cpp) and the link's session with the console's texts
// (message_loop.cpp; the session itself is session::ViewerSession, shared with the host).
// One Console runs per process; tests make their own with fake parts.
//
// Locks: `state_.mu` guards AppState and is held only for short reads and writes (never while
// dialling, asking, printing or waiting). `promptMu_` guards the command loop's hand-offs and
// the one prompt slot.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include "capture/screen.hpp"
#include "clipboard/clipboard_linux.hpp"
#include "session/viewer_session.hpp"
#include "config/config.hpp"
#include "console/gui_linux.hpp"
#include "transfer/file_transfer.hpp"
#include "util/workers.hpp"
#include "util/mutex.hpp"

namespace tolvex::console {

inline constexpr std::chrono::seconds ReconnectBaseDelay{3};
inline constexpr std::chrono::seconds ReconnectMaxDelay{60};

// One host link: its connection, its cancellation signal, the session serving its viewers
// and the count of the link's message loop (disconnect waits for it).
struct Link {
  std::shared_ptr<GatewayConn> gc;
  std::stop_source stop;                              // fired (under AppState::mu) when taken down
  std::shared_ptr<session::ViewerSession> session;   // guarded by AppState::mu; set while it runs
  WaitGroup loop;
  bool down = false;  // guarded by AppState::mu: a disconnect has taken this link down
};

struct AppState {
  Mutex mu;
  Config config GUARDED_BY(mu);
  bool connected GUARDED_BY(mu) = false;
  bool connecting GUARDED_BY(mu) = false;  // a connect() attempt is under way
  bool closing GUARDED_BY(mu) = false;     // the console is ending: no new link comes up
  std::shared_ptr<Link> link GUARDED_BY(mu);
  int64_t viewerCount GUARDED_BY(mu) = 0;
  std::shared_ptr<FileTransferManager> fileManager GUARDED_BY(mu);
  // The newest attempt's controller (the running session owns and closes it).
  std::shared_ptr<InputController> inputController GUARDED_BY(mu);
  bool reconnecting GUARDED_BY(mu) = false;
  int64_t reconnectAttempts GUARDED_BY(mu) = 0;
  std::shared_ptr<std::stop_source> reconnectStop GUARDED_BY(mu);
};

class Console {
 public:
  explicit Console(ConsoleEnv env);
  ~Console();

  // RunGUI's body; `shutdown` (may be empty) counts as a signal when it fires.
  void Run(std::stop_token shutdown);

  // ---- shell ----
  // One line as the command loop sees it: the open prompt's answer, or a command run here.
  void dispatchLine(const std::string& line);
  void handleCommand(const std::string& cmd);
  // The next input line; nullopt when the console ends. `question` is printed once the slot
  // is open, so an answer typed right after it cannot be taken for a command.
  std::optional<std::string> waitPromptInput(const std::string& question = "");
  bool promptOpen();
  void printStatus();
  void printHelp();
  void renderBigPassword(const std::string& password);
  void regeneratePassword();
  void changeGateway();
  void changeFingerprint();
  void sendFile();
  void reconnectSequence();

  // ---- lifecycle ----
  void connect();
  // Takes down whatever is up (the link, or a running reconnect loop).
  void disconnect();
  // Takes down `link` only while it is the current one (the loop and the heartbeat of a link).
  void disconnectLink(const std::shared_ptr<Link>& link);
  void startReconnect();
  bool showTOFUPrompt(const std::string& fingerprint);
  // Ends the console's activity: cancels prompts, disconnects, joins workers.
  void shutdownAll();

  // ---- message loop ----
  // Serves the link's viewers until the link ends, then takes it down. fromConnect: the link
  // came up through connect (not the reconnect loop), which reports a failed ping.
  void runMessageLoop(std::shared_ptr<Link> link, std::shared_ptr<ScreenCapture> screen,
                      std::shared_ptr<InputController> input, Config cfg, bool fromConnect);
  // Whether a viewer is being served on the current link.
  bool viewerServed();

  // Output to the terminal (standard output), whole strings at a time.
  void print(const std::string& s);

  AppState& state() { return state_; }
  Workers& workers() { return workers_; }
  Clock& clock() { return *clock_; }

 private:
  void disconnectImpl(const std::shared_ptr<Link>& only);
  std::shared_ptr<ScreenCapture> newScreen(const Config& cfg);
  std::shared_ptr<InputController> newInput(const std::shared_ptr<ScreenCapture>& screen);
  // Stores a controller, closing the one a failed attempt left behind.
  void storeInputLocked(std::shared_ptr<InputController> input) REQUIRES(state_.mu);
  Result<DialResult> dial(const Config& cfg);
  // The certificate decision; false when the user refused (the link is then closed).
  bool decideCertificate(const DialResult& d);
  std::shared_ptr<FileTransferManager> fileManager();
  // Saves the configuration; a failure is logged.
  void saveConfigLocked() REQUIRES(state_.mu);

  ConsoleEnv env_;
  Clock* clock_;
  std::ostream* out_ PT_GUARDED_BY(outMu_);
  Mutex outMu_;
  AppState state_;
  Workers workers_;

  // Command loop and prompt slot, guarded by promptMu_.
  Mutex promptMu_;
  CondVar promptCv_;
  struct PromptBox {
    std::optional<std::string> answer;
    bool cancelled = false;
  };
  bool promptActive_ GUARDED_BY(promptMu_) = false;
  std::shared_ptr<PromptBox> promptChan_ GUARDED_BY(promptMu_);
  bool ending_ GUARDED_BY(promptMu_) = false;                       // prompts are cancelled, the loop stops
  std::optional<std::string> pendingLine_ GUARDED_BY(promptMu_);    // from the line reader
  std::optional<std::string> pendingCommand_ GUARDED_BY(promptMu_); // for the command worker
  bool commandBusy_ GUARDED_BY(promptMu_) = false;
  bool signalled_ GUARDED_BY(promptMu_) = false;
  bool quit_ GUARDED_BY(promptMu_) = false;
};

// Trims white space as Unicode defines it from both ends.
std::string trimUnicodeSpace(std::string_view s);
// "ab12cd" -> "ab:12:cd".
std::string formatFingerprint(const std::string& fp);

}  // namespace tolvex::console
