// app_window.h: the real window with scripted dialogs, and typing and clicking helpers.
#pragma once

#include <memory>

#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QtTest>

#include "msi_extract_app.h"
#include "scripted_dialogs.h"

namespace kestrova {

struct Window {
  QMainWindow root;
  ScriptedDialogs* dialogs;
  std::unique_ptr<MSIExtractApp> app;

  Window() {
    auto d = std::make_unique<ScriptedDialogs>();
    dialogs = d.get();
    app = std::make_unique<MSIExtractApp>(&root, std::move(d));
    root.show();
  }
  static void type(QLineEdit* e, const QString& text) {
    e->clear();
    QTest::keyClicks(e, text);
  }
  void generate(const QString& cls, const QString& lo, const QString& hi, const QString& bin) {
    type(app->class_entry, cls);
    type(app->mz_min_entry, lo);
    type(app->mz_max_entry, hi);
    type(app->bin_entry, bin);
    QTest::mouseClick(app->generate_button, Qt::LeftButton);
  }
  void click(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
  // Answers the next file dialog with `paths` (none: cancel).
  void answer(QStringList paths) { dialogs->answers.push_back(std::move(paths)); }
  const ShownBox& last_box() const { return dialogs->boxes.back(); }
};

}  // namespace kestrova
