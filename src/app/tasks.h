// tasks.h: the only code that starts worker threads or crosses back to the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace kestrova {

// Starts `task` on a new detached thread and returns at once. The task must catch its own
// failures; one that escapes is written to standard error and ends only that thread.
void run_in_background(std::function<void()> task);

// Ends the process with `exit_code` once the window is gone, without waiting for workers still
// running: they hold only their own data and a detached context, and a writer they leave
// unfinished has written only its temporary file. Standard streams are flushed first.
[[noreturn]] void end_program(int exit_code);

enum class Wait { no, yes };

// The GUI-thread end of the workers' way back. The window owns the receiver and detaches the
// context before it goes, so work posted after that, or still queued then, is dropped and a
// worker waiting for it is released.
class UiContext {
 public:
  explicit UiContext(QObject* receiver) : receiver_(receiver) {}
  // GUI thread only.
  void detach();

 private:
  friend bool post_to_ui(const std::shared_ptr<UiContext>&, std::function<void()>, Wait);
  mutable std::mutex mutex_;
  QObject* receiver_;  // guarded by mutex_; null once detached
};

// Runs `work` on the GUI thread. Wait::yes blocks the worker until it has run (message boxes).
// Returns false, without running `work`, when the window is gone. Never use Wait::yes from the
// GUI thread.
bool post_to_ui(const std::shared_ptr<UiContext>& context, std::function<void()> work,
                Wait wait = Wait::no);

}  // namespace kestrova
