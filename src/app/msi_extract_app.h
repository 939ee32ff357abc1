// msi_extract_app.h: the main window, the application state, its commands and its tasks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "dialogs.h"
#include "kestrova/core/averages.h"
#include "kestrova/core/feature_table.h"
#include "kestrova/core/spectrum.h"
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

  // State.
  QMainWindow* root;
  QString filepath;
  // Replaced whole, never edited, so a task that took it keeps one complete list.
  std::shared_ptr<const SpectrumList> my_spectra;
  std::optional<FeatureTable> df;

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

  // The table commands' failures go to standard error and into an error box titled `title`.
  void report_failure(const QString& title, const std::exception& e);
  // Writes df (REQUIRES: present) as CSV or workbook; false when it failed and was reported.
  bool save_df(const QString& path, bool as_csv);
  // Export CSV and Export Excel: the save dialog for `suffix`, then the box `saved_text`.
  void export_df(const QString& suffix, const QString& saved_text);

  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<ChartViewer> viewer_;
  QObject ui_receiver_;  // target of the workers' queued calls; dies with the window state
  std::shared_ptr<UiContext> ui_;
  QTimer* animation_timer_ = nullptr;
};

// The window's style sheet: the accent buttons and the label and check box look.
QString kestrova_style_sheet();

}  // namespace kestrova
