// scripted_dialogs.h: a Dialogs that answers file dialogs from a script and records every box.
#pragma once

#include <deque>
#include <functional>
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
};

// Shared with the test, which keeps a pointer to it after handing it to the window.
class ScriptedDialogs final : public Dialogs {
 public:
  std::vector<ShownBox> boxes;
  std::vector<DialogCall> calls;
  std::deque<QStringList> answers;          // one per file dialog, in order; empty = cancel
  std::function<void(const ShownBox&)> on_box;  // runs while the box would be open

  void show_message(MessageKind kind, const QString& title, const QString& text) override {
    boxes.push_back({kind, title, text});
    if (on_box) on_box(boxes.back());
  }
  QString open_file(const std::vector<FileType>& types) override {
    calls.push_back({DialogCall::open_file, {}, types});
    const QStringList a = next();
    return a.isEmpty() ? QString() : a.first();
  }
  QStringList open_files(const std::vector<FileType>& types) override {
    calls.push_back({DialogCall::open_files, {}, types});
    return next();
  }
  QString save_file(const QString& default_suffix, const std::vector<FileType>& types) override {
    calls.push_back({DialogCall::save_file, default_suffix, types});
    const QStringList a = next();
    return a.isEmpty() ? QString() : a.first();
  }

 private:
  QStringList next() {
    if (answers.empty()) return {};
    QStringList a = answers.front();
    answers.pop_front();
    return a;
  }
};

}  // namespace kestrova
