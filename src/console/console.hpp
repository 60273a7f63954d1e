// The console's state and operations, shared by its three files: the shell (shell.cpp), the
// connection lifecycle (lifecycle.cpp) and the message loop (message_loop.cpp). One Console
// runs per process; tests make their own with fake parts.
//
// Locks: `state_.mu` guards AppState and is held only for short reads and writes (never while
// dialling, asking, printing or waiting). `inputMu_` keeps injection apart from the
// controller's Close; it is taken after `state_.mu` when both are needed. `promptMu_` guards
// the command loop's hand-offs and the one prompt slot.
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

#include "app/host_stream.hpp"
#include "capture/screen.hpp"
#include "clipboard/clipboard_linux.hpp"
#include "config/config.hpp"
#include "console/gui_linux.hpp"
#include "transfer/file_transfer.hpp"
#include "util/workers.hpp"
#include "util/mutex.hpp"

namespace tolvex::console {

inline constexpr std::chrono::seconds ReconnectBaseDelay{3};
inline constexpr std::chrono::seconds ReconnectMaxDelay{60};

// One host link: its connection, its cancellation signal and what its viewers share
// (streaming flag, newest queue, delta encoder, and the count of the link's workers).
struct Link {
  std::shared_ptr<GatewayConn> gc;
  std::stop_source stop;
  std::shared_ptr<app::StreamShared> stream = std::make_shared<app::StreamShared>();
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
  std::shared_ptr<ClipboardMonitor> clipboardMonitor GUARDED_BY(mu);
  std::shared_ptr<FileTransferManager> fileManager GUARDED_BY(mu);
  std::shared_ptr<InputController> inputController GUARDED_BY(mu);
  std::shared_ptr<FrameChan> frameChan GUARDED_BY(mu);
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
  void clipboardForwarder(const std::string& text);
  // Ends the console's activity: cancels prompts, disconnects, joins workers.
  void shutdownAll();

  // ---- message loop ----
  void runMessageLoop(std::shared_ptr<Link> link, std::shared_ptr<ScreenCapture> screen,
                      std::shared_ptr<InputController> input, Config cfg, int w, int h,
                      std::shared_ptr<PingTracker> pingTracker);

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
  // Clipboard monitor, ping tracker and heartbeat of a link that has just come up.
  std::shared_ptr<PingTracker> startLinkParts(const std::shared_ptr<Link>& link, bool fromConnect);
  std::shared_ptr<FileTransferManager> fileManager(bool receiving);
  void onViewerConnect(const std::shared_ptr<Link>& link, const std::shared_ptr<ScreenCapture>& screen,
                       const std::shared_ptr<InputController>& input, const Config& cfg, int w, int h,
                       const Msg& m);
  void onSelectMonitor(const std::shared_ptr<Link>& link, ScreenCapture& screen, InputController& input, int& w,
                       int& h, const Msg& m);

  ConsoleEnv env_;
  Clock* clock_;
  std::ostream* out_ PT_GUARDED_BY(outMu_);
  Mutex outMu_;
  AppState state_;
  Mutex inputMu_;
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
