// scripted_dialogs.h: a Dialogs that answers file dialogs from a script and records every box.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "dialogs.h"

namespace kestrova {

struct ShownBox {
  MessageKind kind;
  QString title;
  QString text;
};

struct DialogCall {
  enum { open_file, open_files, save_file } what;
  QString default_suffix;
  std::vector<FileType> types;
  QString folder;  // where the dialog was asked to open
};

// One answer to a file dialog: the chosen paths (none: cancel) and, for a save dialog, the
// index of the selected file type. Names are returned as typed: no ending is added.
struct DialogAnswer {
  QStringList paths;
  int type = -1;
};

// Shared with the test, which keeps a pointer to it after handing it to the window.
class ScriptedDialogs final : public Dialogs {
 public:
  std::vector<ShownBox> boxes;
  std::vector<DialogCall> calls;
  std::deque<DialogAnswer> answers;          // one per file dialog, in order; none left = cancel
  std::function<void(const ShownBox&)> on_box;  // runs while the box would be open
  // Every box also goes here; a test may keep it past the window's end.
  std::shared_ptr<std::vector<ShownBox>> log = std::make_shared<std::vector<ShownBox>>();

  void show_message(MessageKind kind, const QString& title, const QString& text) override {
    boxes.push_back({kind, title, text});
    log->push_back(boxes.back());
    if (on_box) on_box(boxes.back());
  }
  QString open_file(const QString& folder, const std::vector<FileType>& types) override {
    calls.push_back({DialogCall::open_file, {}, types, folder});
    const DialogAnswer a = next();
    return a.paths.isEmpty() ? QString() : a.paths.first();
  }
  QStringList open_files(const QString& folder, const std::vector<FileType>& types) override {
    calls.push_back({DialogCall::open_files, {}, types, folder});
    return next().paths;
  }
  SavedFile save_file(const QString& folder, const QString& default_suffix,
                      const std::vector<FileType>& types) override {
    calls.push_back({DialogCall::save_file, default_suffix, types, folder});
    const DialogAnswer a = next();
    if (a.paths.isEmpty()) return {};
    return {a.paths.first(), a.type};
  }

 private:
  DialogAnswer next() {
    if (answers.empty()) return {};
    DialogAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace kestrova
