// SPDX-License-Identifier: Apache-2.0
// The console's shell: start-up, the line reader, the command loop with its single prompt
// slot, the commands and the status and help screens.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "console/console.hpp"
#include "console/screen_box.hpp"
#include "util/log.hpp"
#include "util/messages.hpp"
#include "util/signal_watcher.hpp"
#include "util/text.hpp"

namespace tolvex::console {

namespace {

constexpr const char* kFull = "\xE2\x96\x88";  // U+2588 full block

// Five rows of five columns per password character; 'X' is a full block.
const char* const kGlyphs[8][5] = {
    {"XXXXX", "...XX", "XXXXX", "XX...", "XXXXX"},  // 2
    {"XXXXX", "...XX", "XXXXX", "...XX", "XXXXX"},  // 3
    {"XX.XX", "XX.XX", "XXXXX", "...XX", "...XX"},  // 4
    {"XXXXX", "XX...", "XXXXX", "...XX", "XXXXX"},  // 5
    {"XXXXX", "XX...", "XXXXX", "XX.XX", "XXXXX"},  // 6
    {"XXXXX", "...XX", "..XX.", ".XX..", "XX..."},  // 7
    {"XXXXX", "XX.XX", "XXXXX", "XX.XX", "XXXXX"},  // 8
    {"XXXXX", "XX.XX", "XXXXX", "...XX", "XXXXX"},  // 9
};

// Any byte outside '2' to '9' draws as five blank columns, so every password character keeps its
// five-column slot; a digit picks kGlyphs[c - '2'], e.g. '7' reads kGlyphs[5].
std::string glyphRow(unsigned char c, int row) {
  if (c < '2' || c > '9') return "     ";
  std::string s;
  for (const char* p = kGlyphs[c - '2'][row]; *p; ++p) s += (*p == 'X') ? kFull : " ";
  return s;
}

// Unicode white space (the characters Go's unicode.IsSpace accepts), as UTF-8.
size_t spaceLenAt(std::string_view s, size_t i) {
  // ASCII space and the control range from tab through carriage return are single bytes and are
  // matched before any decoding.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  char32_t r = 0;
  size_t n = DecodeRune(s, i, &r);
  // A zero length from DecodeRune counts as not a space, which stops trimming at that byte.
  if (n == 0) return 0;
  if (r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
      r == 0x202F || r == 0x205F || r == 0x3000)
    return n;
  return 0;
}

// Only a missing config path counts as a first start; other status errors give another file type
// and so false.
bool firstStart() {
  std::error_code ec;
  auto st = std::filesystem::status(getConfigPath(), ec);
  return st.type() == std::filesystem::file_type::not_found;
}

// One line read straight from fd, byte by byte, so that nothing after it is consumed.
std::string readOneLine(int fd) {
  // Reading one byte per call leaves everything after the newline in the descriptor for the line
  // reader started later in Run; the newline stays in the result, and end of input or an error
  // returns what was read so far.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

// The front is trimmed one whole character at a time; the back steps over continuation bytes to
// find where the last character starts.
std::string trimUnicodeSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceLenAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = spaceLenAt(s, start);
    // The last character must be a space that ends exactly at e: for "a" followed by C2 A0, start
    // steps back to 1, the two-byte no-break space ends at 3, so e becomes 1 and "a" remains.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

Console::Console(ConsoleEnv env) : env_(std::move(env)) {
  // Both can be injected through env; absent ones fall back to the real clock and std::cout.
  clock_ = env_.clock ? env_.clock : &RealClock();
  out_ = env_.out ? env_.out : &std::cout;
}

Console::~Console() {
  // Destruction runs the same shutdown as the end of Run, joining every worker before the members
  // go away.
  shutdownAll();
}

void Console::print(const std::string& s) {
  // outMu_ keeps whole strings from different threads (commands, progress callbacks, the session
  // report) from interleaving; the flush shows prompts and '\r' progress lines at once.
  MutexLock lk(outMu_);
  *out_ << s;
  out_->flush();
}

// ---- prompt slot ----

bool Console::promptOpen() {
  MutexLock lk(promptMu_);
  // A prompt counts as open only while its box still has no answer.
  return promptActive_ && promptChan_ && !promptChan_->answer;
}

std::optional<std::string> Console::waitPromptInput(const std::string& question) {
  // The box is shared so this waiter keeps it even after a newer prompt replaces promptChan_.
  auto box = std::make_shared<PromptBox>();
  MutexLock lk(promptMu_);
  // Once shutdownAll has set ending_, no prompt opens and the caller gets nullopt, as on
  // cancellation.
  if (ending_) return std::nullopt;
  // The prompt that opens last owns the slot; an earlier one gets an empty answer.
  if (promptChan_ && !promptChan_->answer) promptChan_->answer = std::string();
  promptActive_ = true;
  promptChan_ = box;
  promptCv_.NotifyAll();
  if (!question.empty()) {
    // print takes outMu_, so promptMu_ is released while printing; an answer line can already
    // reach this box meanwhile.
    lk.Unlock();
    print(question);
    lk.Lock();
  }
  // Wakes on an answer (a line, or an empty string when a newer prompt takes the slot) or on
  // cancellation by shutdownAll.
  promptCv_.Wait(lk, [&]() REQUIRES(promptMu_) { return box->answer.has_value() || box->cancelled; });
  // The slot is cleared only if this box still owns it, so a newer prompt's state stays intact.
  if (promptChan_ == box) {
    promptActive_ = false;
    promptChan_.reset();
  }
  promptCv_.NotifyAll();
  // nullopt means cancellation, which callers treat as a silent return; an empty answer instead
  // prints a cancelled message.
  if (box->answer) return box->answer;
  return std::nullopt;
}

void Console::dispatchLine(const std::string& line) {
  {
    MutexLock lk(promptMu_);
    // An open prompt takes the line as its answer; otherwise the line runs as a command on the
    // calling thread.
    if (promptActive_ && promptChan_ && !promptChan_->answer) {
      promptChan_->answer = line;
      promptCv_.NotifyAll();
      return;
    }
  }
  handleCommand(line);
}

// ---- screens ----

void Console::renderBigPassword(const std::string& password) {
  std::string out;
  for (int row = 0; row < 5; ++row) {
    // Each of the five rows holds that row of every glyph, two spaces apart, after a four-column
    // indent and inside colour escapes that are reset at the end, e.g. six characters span 6*5 +
    // 5*2 = 40 columns.
    std::string line = "    \x1b[1;32m";
    for (size_t i = 0; i < password.size(); ++i) {
      if (i > 0) line += "  ";
      line += glyphRow(static_cast<unsigned char>(password[i]), row);
    }
    line += "\x1b[0m\n";
    out += line;
  }
  print(out);
}

void Console::printStatus() {
  std::string password, hostID, gateway;
  bool connected = false, tls = false;
  int64_t viewers = 0;
  {
    // Everything is copied under the lock so the box is built and printed without holding
    // state_.mu.
    MutexLock lk(state_.mu);
    password = state_.config.Password;
    hostID = state_.config.HostID;
    gateway = state_.config.Gateway;
    tls = state_.config.UseTLS;
    connected = state_.connected;
    viewers = state_.viewerCount;
  }
  // What a viewer types (the host ID and the password below), and where the link stands.
  std::string link = connected ? msg::Format(msg::kConsoleLinkConnected, gateway,
                                             msg::Get(tls ? msg::kConsoleLinkTLS : msg::kConsoleLinkPlain), viewers)
                               : msg::Format(msg::kConsoleLinkDown, gateway);
  std::string labels[] = {std::string(msg::Get(msg::kConsoleHostIDLabel)), std::string(msg::Get(msg::kConsoleLinkLabel)),
                          std::string(msg::Get(msg::kConsolePasswordLabel))};
  size_t labelWidth = 0;
  // Labels are padded to the widest label plus one space so the values line up; DisplayWidth also
  // keeps translated non-ASCII labels aligned.
  for (const auto& l : labels) labelWidth = std::max(labelWidth, DisplayWidth(l));
  auto row = [&](const std::string& label, const std::string& value) {
    // The password row is left empty because the password is drawn in large glyphs below the box.
    return "  " + label + std::string(labelWidth + 1 - DisplayWidth(label), ' ') + EscapeControl(value);
  };
  print("\n" +
        DrawBox({"         Tolvex Remote Desktop", std::string(kBoxRule), row(labels[0], hostID),
                 row(labels[1], link), row(labels[2], "")}) +
        "\n");
  renderBigPassword(password);
  print("\n");
}

void Console::printHelp() {
  std::string folder;
  // The saved config is read first, so the folder shown follows the file on disk rather than only
  // the copy in state_.
  auto loaded = LoadConfig();
  if (loaded.ok()) {
    folder = loaded->GetDownloadPath();
  } else {
    // No loaded record: the folder of the record the console runs on.
    Config cfg;
    {
      MutexLock lk(state_.mu);
      cfg = state_.config;
    }
    folder = cfg.GetDownloadPath();
  }
  print("\n" + std::string(msg::Get(msg::kConsoleHelp)) + "\n" + msg::Format(msg::kConsoleIncomingFiles, folder) +
        "\n\n");
}

// ---- commands ----

void Console::handleCommand(const std::string& cmd) {
  // Every command name is ASCII, so ASCII lower-casing decides exactly as Unicode would.
  std::string c = ToLower(cmd);
  // Lines arrive already trimmed, so a blank line does nothing.
  if (c.empty()) return;
  if (c == "s" || c == "status") {
    printStatus();
  } else if (c == "p" || c == "password") {
    regeneratePassword();
  } else if (c == "g" || c == "gateway") {
    changeGateway();
  } else if (c == "t" || c == "tls") {
    changeFingerprint();
  } else if (c == "f" || c == "file") {
    sendFile();
  } else if (c == "r" || c == "reconnect") {
    print(std::string(msg::Get(msg::kConsoleReconnecting)) + "\n");
    reconnectSequence();
  } else if (c == "q" || c == "quit" || c == "exit") {
    print(std::string(msg::Get(msg::kConsoleClosing)) + "\n");
    {
      MutexLock lk(state_.mu);
      state_.closing = true;  // no reconnect loop after this disconnect
    }
    disconnect();
    // Setting quit_ under promptMu_ wakes the loop in Run, which then ends without printing the
    // closing line a second time.
    MutexLock lk(promptMu_);
    quit_ = true;
    promptCv_.NotifyAll();
  } else if (c == "h" || c == "?" || c == "help") {
    printHelp();
  } else {
    print(msg::Format(msg::kConsoleUnknownCommand, cmd) + "\n");
  }
}

void Console::reconnectSequence() {
  // Blocks its caller through the disconnect and the pause; only the new connect runs on a worker.
  disconnect();
  // A default stop_token can never be stopped, so the pause always lasts the full 500 ms on the
  // console's clock.
  std::stop_token none;
  clock_->SleepFor(std::chrono::milliseconds(500), none);
  workers_.Spawn([this] { connect(); });
}

void Console::regeneratePassword() {
  bool connected;
  std::string password;
  {
    MutexLock lk(state_.mu);
    connected = state_.connected;
    // The new password is generated in state_'s config and read back under the same lock.
    password = state_.config.RegeneratePassword();
  }
  print(msg::Format(msg::kConsoleNewPassword, password) + "\n");
  if (connected) {
    print(std::string(msg::Get(msg::kConsoleReconnectForPassword)) + "\n");
    reconnectSequence();
  }
}

void Console::changeGateway() {
  std::string current;
  {
    MutexLock lk(state_.mu);
    current = state_.config.Gateway;
  }
  auto answer = waitPromptInput(msg::Format(msg::kConsoleNewGatewayPrompt, current));
  // nullopt means shutdown cancelled the prompt, so return silently; an empty answer (Enter, or a
  // newer prompt taking the slot) cancels with a message.
  if (!answer) return;
  if (answer->empty()) {
    print(std::string(msg::Get(msg::kConsoleCancelled)) + "\n");
    return;
  }
  std::string addr = *answer;
  // An address without a colon gets port 7070, e.g. "host" becomes "host:7070".
  if (addr.find(':') == std::string::npos) addr += ":7070";
  bool connected;
  {
    MutexLock lk(state_.mu);
    connected = state_.connected;
    state_.config.Gateway = addr;
    // Saving while still under state_.mu keeps the saved file and the in-memory gateway changing
    // together.
    saveConfigLocked();
  }
  print(msg::Format(msg::kConsoleGatewayChanged, addr) + "\n");
  if (connected) {
    print(std::string(msg::Get(msg::kConsoleReconnectForGateway)) + "\n");
    reconnectSequence();
  }
}

void Console::changeFingerprint() {
  std::string current;
  {
    MutexLock lk(state_.mu);
    current = state_.config.TLSFingerprint;
  }
  std::string text;
  if (!current.empty()) text += msg::Format(msg::kConsoleCurrentFingerprint, current) + "\n";
  text += msg::Get(msg::kConsoleFingerprintPrompt);
  auto answer = waitPromptInput(text);
  if (!answer) return;
  // Unlike the gateway, an empty answer does not cancel here: an empty normalized fingerprint
  // clears the stored one and leaves UseTLS as it was, while a non-empty one also turns UseTLS on.
  std::string fp = normalizeFingerprint(*answer);
  bool connected;
  {
    MutexLock lk(state_.mu);
    connected = state_.connected;
    state_.config.TLSFingerprint = fp;
    if (!fp.empty()) state_.config.UseTLS = true;
    saveConfigLocked();
  }
  if (!fp.empty()) {
    print(msg::Format(msg::kConsoleFingerprintSet, fp) + "\n");
  } else {
    print(std::string(msg::Get(msg::kConsoleFingerprintCleared)) + "\n");
  }
  if (connected) {
    print(std::string(msg::Get(msg::kConsoleReconnectForSettings)) + "\n");
    reconnectSequence();
  }
}

std::shared_ptr<FileTransferManager> Console::fileManager() {
  MutexLock lk(state_.mu);
  // The manager is created once, on first use, and then shared; it gets the download folder
  // configured at that moment.
  if (!state_.fileManager) {
    // One manager for both directions: each report says by its transfer which way it goes.
    ProgressCallback cb = [this](const std::shared_ptr<FileTransfer>& t, int percent) {
      auto info = t->Snapshot();
      // ClassifyProgress decides per report whether to print an update, a final line or nothing.
      auto step = session::ClassifyProgress(info, percent);
      if (step == session::TransferStep::Skip) return;  // a received file ends with the loop's line
      const msg::Text& line = info.Incoming ? msg::kConsoleProgressIn : msg::kConsoleProgressOut;
      // The leading '\r' returns to the start of the line, so successive percentages overwrite
      // each other; only the Done step ends the line.
      std::string s = "\r" + msg::Format(line, PeerText{info.FileName}, percent, FormatSize(info.BytesSent));
      if (step == session::TransferStep::Done) s += std::string(msg::Get(msg::kConsoleFileDone)) + "\n";
      print(s);
    };
    state_.fileManager = NewFileTransferManager(state_.config.GetDownloadPath(), cb, *clock_);
  }
  return state_.fileManager;
}

void Console::sendFile() {
  std::shared_ptr<GatewayConn> gc;
  bool connected, streaming = false;
  {
    MutexLock lk(state_.mu);
    connected = state_.connected;
    if (state_.link) gc = state_.link->gc;
  }
  // viewerServed takes state_.mu itself, so it is called after the block above has released it.
  streaming = viewerServed();
  // Sending needs a connected link with its gateway connection and a viewer being served;
  // otherwise no prompt is shown.
  if (!(connected && streaming && gc)) {
    print(std::string(msg::Get(msg::kConsoleNoSession)) + "\n");
    return;
  }
  auto answer = waitPromptInput(std::string(msg::Get(msg::kConsoleFilePathPrompt)));
  if (!answer) return;
  if (answer->empty()) {
    print(std::string(msg::Get(msg::kConsoleCancelled)) + "\n");
    return;
  }
  std::error_code ec;
  auto st = std::filesystem::status(*answer, ec);
  // Only a missing path is refused here; other cases go on to SendFile, whose error is printed
  // below.
  if (st.type() == std::filesystem::file_type::not_found) {
    print(msg::Format(msg::kConsoleFileNotFound, *answer) + "\n");
    return;
  }
  auto mgr = fileManager();
  // The file goes over the link's gateway connection, under the session that connection reports.
  auto r = mgr->SendFile(gc, *answer, gc->GetSession());
  if (!r.err.ok()) {
    print(msg::Format(msg::kConsoleFileError, r.err) + "\n");
    return;
  }
  auto info = r.transfer->Snapshot();
  print(msg::Format(msg::kConsoleFileSending, info.FileName, FormatSize(info.FileSize)) + "\n");
}

// ---- start-up and the command loop ----

void Console::Run(std::stop_token shutdown) {
  // Blocked before any worker exists, so every thread inherits the mask and the signals
  // wait for the signal queue below instead of ending the process.
  bool ownSignals = !shutdown.stop_possible();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Only when the caller's token cannot be stopped does the console handle SIGINT and SIGTERM
  // itself; with a stoppable token the signal mask is left alone.
  if (ownSignals) pthread_sigmask(SIG_BLOCK, &set, nullptr);

  bool first = firstStart();
  Config cfg = ConfigOrDefaults(LoadConfig());
  // The gateway is asked for on a first start or while it still holds that exact address; an empty
  // answer keeps the current value and saves nothing.
  if (first || cfg.Gateway == "127.0.0.1:7070") {
    print(msg::Format(msg::kConsoleGatewayPrompt, cfg.Gateway));
    // readOneLine leaves later input for the line reader; TrimSpace strips the newline.
    std::string answer = TrimSpace(readOneLine(env_.inFd));
    if (!answer.empty()) {
      if (answer.find(':') == std::string::npos) answer += ":7070";
      cfg.Gateway = answer;
      // A failed save is only logged; start-up continues with the answer in memory.
      if (Error err = cfg.Save(); !err.ok()) msg::Log(msg::kConfigSaveFailed, err);
    }
  }
  {
    MutexLock lk(state_.mu);
    state_.config = cfg;
  }
  printStatus();
  printHelp();
  // connect runs on a worker so the shell reads commands while the link comes up.
  workers_.Spawn([this] { connect(); });

  // The wake-up for the reader, and the signal watcher.
  WakeFd wakeFd;
  auto markSignalled = [this] {
    MutexLock lk(promptMu_);
    signalled_ = true;
    promptCv_.NotifyAll();
  };
  std::optional<std::stop_callback<std::function<void()>>> onShutdown;
  // With a caller's token, its stop request sets signalled_ through this callback, which is kept
  // until Run has joined its workers.
  if (!ownSignals) onShutdown.emplace(shutdown, markSignalled);

  std::optional<SignalWatcher> signalWatcher;
  // Otherwise a SignalWatcher gets the same callback for the signals blocked above.
  if (ownSignals) signalWatcher.emplace(markSignalled);

  // The line reader: each line waits until the loop has taken the previous one.
  std::jthread reader([&] {
    std::string buf;
    char chunk[4096];
    pollfd fds[2] = {{env_.inFd, POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
    for (;;) {
      // poll waits on both the input and the wake descriptor; a wake or a poll error ends the
      // reader.
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      ssize_t got = ::read(env_.inFd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return;  // end of input or an error: stop without a message
      buf.append(chunk, static_cast<size_t>(got));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        // Each complete line is trimmed of Unicode space; bytes after the last newline wait in buf
        // for more input.
        std::string line = trimUnicodeSpace(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
        MutexLock lk(promptMu_);
        // Only one line is pending at a time: the reader waits here until the loop has taken the
        // previous one, which keeps lines in order.
        promptCv_.Wait(lk, [&]() REQUIRES(promptMu_) { return !pendingLine_ || ending_; });
        if (ending_) return;
        pendingLine_ = std::move(line);
        promptCv_.NotifyAll();
      }
    }
  });

  // The command worker: one command at a time, in the order the lines came.
  std::jthread commands([this] {
    for (;;) {
      std::string cmd;
      {
        MutexLock lk(promptMu_);
        // Commands run here, off the loop thread, so a command waiting in waitPromptInput does not
        // stop the loop from delivering its answer line.
        promptCv_.Wait(lk, [&]() REQUIRES(promptMu_) { return pendingCommand_.has_value() || ending_; });
        if (ending_) return;
        cmd = std::move(*pendingCommand_);
        pendingCommand_.reset();
      }
      handleCommand(cmd);
      MutexLock lk(promptMu_);
      // Clearing commandBusy_ lets the loop hand the next pending line to this worker.
      commandBusy_ = false;
      promptCv_.NotifyAll();
    }
  });

  // The command loop: a line goes to the open prompt, or to the command worker when it is
  // free; while a command runs without a prompt, lines wait for it.
  bool quitByCommand = false;
  {
    MutexLock lk(promptMu_);
    for (;;) {
      promptCv_.Wait(lk, [&]() REQUIRES(promptMu_) {
        bool prompt = promptActive_ && promptChan_ && !promptChan_->answer;
        // While a command runs, a line is taken only if a prompt is open and it becomes that
        // prompt's answer; otherwise it waits, so "s" typed twice quickly runs two status commands
        // in turn.
        return signalled_ || quit_ || (pendingLine_ && (!commandBusy_ || prompt));
      });
      if (quit_) {
        quitByCommand = true;
        break;
      }
      if (signalled_) break;
      std::string line = std::move(*pendingLine_);
      pendingLine_.reset();
      if (promptActive_ && promptChan_ && !promptChan_->answer) {
        promptChan_->answer = std::move(line);
      } else {
        commandBusy_ = true;
        pendingCommand_ = std::move(line);
      }
      promptCv_.NotifyAll();
    }
  }
  // The quit command has already printed the closing line; a signal or stop request prints it
  // here, on a fresh line.
  if (!quitByCommand) print("\n" + std::string(msg::Get(msg::kConsoleClosing)) + "\n");
  // shutdownAll sets ending_, which ends the command worker and a reader waiting to hand over a
  // line, and cancels any open prompt.
  shutdownAll();

  // The reader may be blocked in poll, where ending_ cannot reach it, so the wake descriptor ends
  // it.
  wakeFd.Wake();
  reader.join();
  commands.join();
  signalWatcher.reset();
  workers_.JoinAll();
  onShutdown.reset();
}

void Console::shutdownAll() {
  {
    MutexLock lk(promptMu_);
    ending_ = true;
    // Cancelling the open box wakes its waitPromptInput with nullopt, so its command returns.
    if (promptChan_) promptChan_->cancelled = true;
    promptCv_.NotifyAll();
  }
  {
    MutexLock lk(state_.mu);
    state_.closing = true;
  }
  disconnect();
  // Joining the workers waits for connect attempts and disconnects to finish before the input
  // controller is released.
  workers_.JoinAll();
  // Every session has ended and closed its controller; a failed attempt's is closed too.
  MutexLock lk(state_.mu);
  state_.inputController.reset();
}

void RunGUIWithEnv(std::stop_token shutdown, ConsoleEnv env) {
  Console c(std::move(env));
  c.Run(std::move(shutdown));
}

void RunGUI(std::stop_token shutdown) { RunGUIWithEnv(std::move(shutdown), ConsoleEnv{}); }

}  // namespace tolvex::console
