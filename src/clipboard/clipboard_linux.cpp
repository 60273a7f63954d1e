#include "clipboard/clipboard_linux.hpp"

#include <utility>
#include <vector>

#include "util/text.hpp"

namespace tolvex {

namespace {

struct ToolCommand {
  const char* name;
  std::vector<std::string> args;
};

// Reading commands, in the order they are preferred.
const std::vector<ToolCommand>& readCommands() {
  static const std::vector<ToolCommand> cmds = {
      {"wl-paste", {"--no-newline"}},
      {"xclip", {"-selection", "clipboard", "-o"}},
      {"xsel", {"--clipboard", "--output"}},
  };
  return cmds;
}

// Writing commands, in the order they are preferred; the text goes on standard input.
const std::vector<ToolCommand>& writeCommands() {
  static const std::vector<ToolCommand> cmds = {
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
  };
  return cmds;
}

// A clipboard tool that hangs must not hold the polling worker (and so Stop) forever.
constexpr std::chrono::milliseconds kToolTimeout{5000};

}  // namespace

ClipboardMonitor::ClipboardMonitor(ChangeFunc onChange, ProcessRunner& runner, Clock& clock)
    : onChange_(std::move(onChange)), runner_(runner), clock_(clock) {
  for (const auto& cmd : readCommands()) {
    if (auto path = runner_.LookPath(cmd.name)) {
      clipToolPath_ = *path;
      clipTool_ = cmd.name;
      isWayland_ = clipTool_ == "wl-paste";
      break;
    }
  }
}

ClipboardMonitor::~ClipboardMonitor() { Stop(); }

void ClipboardMonitor::Start() {
  std::lock_guard<std::mutex> lk(lifeMu_);
  if (started_ || clipTool_.empty()) return;
  started_ = true;
  worker_ = std::jthread([this](std::stop_token st) { poll(st); });
}

void ClipboardMonitor::Stop() {
  std::jthread worker;
  {
    std::lock_guard<std::mutex> lk(lifeMu_);
    started_ = true;  // a stopped monitor is never started again
    worker_.request_stop();
    // Called from the callback on the worker itself: the worker ends after the callback
    // returns and is joined by a later Stop or the destructor.
    if (worker_.get_id() == std::this_thread::get_id()) return;
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

std::string ClipboardMonitor::getClipboardText() {
  if (clipTool_.empty()) return "";
  for (const auto& cmd : readCommands()) {
    if (clipTool_ != cmd.name) continue;
    auto out = runner_.Run(clipToolPath_, cmd.args, "", kToolTimeout);
    if (!out.ok() || out->exit_status != 0) return "";
    return TrimSpace(out->stdout_text);
  }
  return "";
}

std::string ClipboardMonitor::lastText() {
  std::lock_guard<std::mutex> lk(mu_);
  return lastText_;
}

Error ClipboardMonitor::SetClipboardText(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    lastText_ = text;
  }
  return tolvex::SetClipboardText(text, runner_);
}

void ClipboardMonitor::poll(std::stop_token st) {
  {
    std::string first = getClipboardText();
    std::lock_guard<std::mutex> lk(mu_);
    lastText_ = std::move(first);
  }
  while (clock_.SleepFor(ClipboardPollInterval, st)) {
    std::string text = getClipboardText();
    if (text.empty()) continue;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (text == lastText_) continue;
      lastText_ = text;
    }
    if (onChange_) onChange_(text);
  }
}

std::unique_ptr<ClipboardMonitor> NewClipboardMonitor(ClipboardMonitor::ChangeFunc onChange, ProcessRunner& runner,
                                                      Clock& clock) {
  return std::make_unique<ClipboardMonitor>(std::move(onChange), runner, clock);
}

Error SetClipboardText(const std::string& text, ProcessRunner& runner) {
  for (const auto& cmd : writeCommands()) {
    auto path = runner.LookPath(cmd.name);
    if (!path) continue;
    auto out = runner.Run(*path, cmd.args, text, kToolTimeout);
    if (!out.ok()) return out.error();
    if (out->exit_status != 0) return Errorf("{}: exit status {}", cmd.name, out->exit_status);
    return Error{};
  }
  return Error{};
}

}  // namespace tolvex
