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

// Keeps every chart it is shown instead of opening a browser.
struct RecordingViewer final : ChartViewer {
  std::vector<ChartDescription> charts;
  void show(const ChartDescription& chart) override { charts.push_back(chart); }
};

struct Window {
  QMainWindow root;
  ScriptedDialogs* dialogs;
  RecordingViewer* viewer;
  std::unique_ptr<MSIExtractApp> app;

  Window() {
    auto d = std::make_unique<ScriptedDialogs>();
    auto v = std::make_unique<RecordingViewer>();
    dialogs = d.get();
    viewer = v.get();
    app = std::make_unique<MSIExtractApp>(&root, std::move(d), std::move(v));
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
  // Answers the next file dialog with `paths` (none: cancel) and, for a save dialog, the
  // selected file type `type`.
  void answer(QStringList paths, int type = -1) {
    dialogs->answers.push_back({std::move(paths), type});
  }
  // Clicks a table command's button and waits until its step and its box are over.
  void run(QPushButton* b) {
    click(b);
    QTRY_VERIFY_WITH_TIMEOUT(!app->table_command_running(), 60000);
  }
  const ShownBox& last_box() const { return dialogs->boxes.back(); }
  // Loads a run through the button and waits for its box.
  void load(const QString& path) {
    const std::size_t before = dialogs->boxes.size();
    answer({path});
    click(app->load_button);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs->boxes.size(), before + 1, 20000);
  }
  // Generate Matrix, waiting for its box.
  void generate_and_wait(const QString& cls, const QString& lo, const QString& hi,
                         const QString& bin) {
    const std::size_t before = dialogs->boxes.size();
    generate(cls, lo, hi, bin);
    QTRY_COMPARE_WITH_TIMEOUT(dialogs->boxes.size(), before + 1, 20000);
  }
};

}  // namespace kestrova
