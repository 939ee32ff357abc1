// msi_extract_app.h: the main window, the application state, its commands and its tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "dialogs.h"
#include "kestrova/core/averages.h"
#include "kestrova/core/feature_table.h"
#include "kestrova/core/spectrum.h"
#include "kestrova/files/table_files.h"
#include "tasks.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace kestrova {

// Owns the window's controls and the state for the program's whole run. Every member is read
// and written on the GUI thread only; workers reach them through post_to_ui.
class MSIExtractApp {
 public:
  // Without dialogs or a viewer, the platform's dialogs and the web browser serve.
  explicit MSIExtractApp(QMainWindow* root, std::unique_ptr<Dialogs> dialogs = nullptr,
                         std::unique_ptr<ChartViewer> viewer = nullptr);
  ~MSIExtractApp();
  MSIExtractApp(const MSIExtractApp&) = delete;
  MSIExtractApp& operator=(const MSIExtractApp&) = delete;

  // Commands, bound to the buttons; GUI thread.
  void load_imzml();
  void start_processing();
  void show_avg_spectrum();
  void export_csv();
  void export_excel();
  void import_and_concat_files();
  void export_combined();

  // Whether the progress bar is animating for a matrix task.
  bool animating() const;
  // Whether a table command's step is running; the window ignores every command meanwhile.
  bool table_command_running() const { return table_command_running_; }

  // State.
  QMainWindow* root;
  QString filepath;
  // Replaced whole, never edited, so a task that took it keeps one complete list.
  std::shared_ptr<const SpectrumList> my_spectra;
  // The current table, null until the first one; replaced whole on the GUI thread, never
  // edited, so a table command's worker keeps reading the table it took.
  std::shared_ptr<const FeatureTable> df;

  // Controls.
  QLineEdit* class_entry = nullptr;
  QLineEdit* mz_min_entry = nullptr;
  QLineEdit* mz_max_entry = nullptr;
  QLineEdit* bin_entry = nullptr;
  QCheckBox* normalize_var = nullptr;
  QCheckBox* log_var = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* progress_label = nullptr;
  QLabel* description_label = nullptr;
  QGroupBox* frame_desc = nullptr;
  QWidget* main_frame = nullptr;
  QWidget* left_frame = nullptr;
  QWidget* frame_top = nullptr;
  QGroupBox* frame_middle = nullptr;
  QWidget* frame_bottom_left = nullptr;
  QWidget* right_frame = nullptr;
  QGroupBox* frame_concat = nullptr;
  QPushButton* load_button = nullptr;
  QPushButton* generate_button = nullptr;
  QPushButton* plot_button = nullptr;
  QPushButton* export_csv_button = nullptr;
  QPushButton* export_excel_button = nullptr;
  QPushButton* import_button = nullptr;
  QPushButton* export_combined_button = nullptr;

 private:
  struct MatrixInputs {
    std::string class_name, mz_min, mz_max, bin_size;
    bool normalize = false, log_transform = false;
    std::string class_name_problem;  // why the typed name cannot be used; empty when it can
  };

  void build_ui();
  // The matrix task; worker thread. It may outlive the window, so it touches `this` only inside
  // work posted through `ui`, which runs only while the window exists.
  void generate_matrix(const std::shared_ptr<UiContext>& ui, MatrixInputs inputs);

  // The load task; worker thread, under the same rule as generate_matrix.
  void _parse_imzml(const std::shared_ptr<UiContext>& ui, QString path);
  void set_progress(int percent);

  void start_animation();
  void stop_animation();
  // Shows a box from a worker and waits until the user has dismissed it.
  void show_from_worker(const std::shared_ptr<UiContext>& ui, MessageKind kind,
                        const QString& title, const QString& text);

  // The heavy step of a table command: `step` runs on a worker, reporting its percent to the
  // bar, while the window ignores commands. Then, on the GUI thread, the bar returns to 0 and
  // `done` runs (it may throw), or the failure goes into an error box titled `failure_title`
  // (and, when `to_stderr`, to standard error). GUI thread; REQUIRES: no table step running.
  void run_table_step(std::function<void(const ProgressFn&)> step, std::function<void()> done,
                      const QString& failure_title, bool to_stderr);
  void report_failure(const QString& title, const std::string& what, bool to_stderr);
  // Writes df (REQUIRES: present) to `path` as `format`, then shows the box `saved_text`.
  void save_df(const QString& path, TableFormat format, const QString& saved_text);
  // Export CSV and Export Excel: the save dialog for `suffix`, then the box `saved_text`.
  void export_df(const QString& suffix, const QString& saved_text);
  // Where file dialogs open: the folder of the file chosen last. GUI thread.
  void remember_folder(const QString& chosen);

  std::unique_ptr<Dialogs> dialogs_;
  std::shared_ptr<ChartViewer> viewer_;  // shared with a plot's worker, which may outlive us
  QObject ui_receiver_;  // target of the workers' queued calls; dies with the window state
  std::shared_ptr<UiContext> ui_;
  QTimer* animation_timer_ = nullptr;
  bool table_command_running_ = false;
  QString last_folder_;
};

// The class name as UTF-8, or why it cannot be used: a name holding a lone UTF-16 surrogate
// (pasted from a broken source) has no faithful UTF-8 form. Returns the problem's text in
// `problem`, empty when the name is fine.
std::string class_name_utf8(const QString& name, std::string& problem);

// The window's style sheet: the accent buttons and the label and check box look.
QString kestrova_style_sheet();

}  // namespace kestrova
