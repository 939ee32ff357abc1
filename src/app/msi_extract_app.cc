// msi_extract_app.cc: window layout, styles, Generate Matrix and the progress animation.
#include "msi_extract_app.h"

#include <exception>
#include <filesystem>
#include <iostream>

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "browser_chart_viewer.h"
#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "kestrova/core/parse_number.h"
#include "kestrova/files/table_files.h"
#include "kestrova/imzml/imzml_reader.h"

namespace kestrova {

namespace {

const char* const description_text =
    "Kestrova is an additional desktop tool for Tavirel, designed to extract and preprocess Mass "
    "Spectrometry Imaging data from imzML files for direct import into Tavirel for downstream "
    "analysis.\n"
    "\n"
    "Features:\n"
    "\u2022 Load MSI .imzML files from tissue sections or ROIs\n"
    "\u2022 Bin spectra with configurable mass range and bin size\n"
    "\u2022 Normalize and log-transform intensities\n"
    "\u2022 Export CSV/Excel files ready for Tavirel\n"
    "\u2022 Visualize average spectra\n"
    "\u2022 Concatenate multiple CSV/Excel files";

double parse_field(const std::string& text, const char* field) {
  if (auto v = parse_decimal(text)) return *v;
  throw Error(std::string(field) + " is not a number: '" + text + "'");
}

std::filesystem::path to_path(const QString& path) {
  return std::filesystem::path(path.toStdU16String());
}

// The wait cursor for as long as a command reads or writes files on the GUI thread.
struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

QPushButton* accent_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("accent", true);
  return b;
}

// A vertical box whose items sit centred with `margin` pixels above and below each.
void add_centred(QVBoxLayout* box, QWidget* w, int margin) {
  box->addSpacing(margin);
  box->addWidget(w, 0, Qt::AlignHCenter);
  box->addSpacing(margin);
}

}  // namespace

QString kestrova_style_sheet() {
  // Qt applies the last matching rule, so :hover comes after :pressed and wins while both hold,
  // as an ordinary mouse press does.
  return QStringLiteral(
      "QMainWindow, QMainWindow > QWidget { background-color: #f0f2f5; }"
      "QPushButton[accent=\"true\"] { background-color: #1E90FF; color: white;"
      "  font-family: Arial; font-size: 10pt; font-weight: bold; padding: 10px; border: none; }"
      "QPushButton[accent=\"true\"]:pressed { background-color: #004499; }"
      "QPushButton[accent=\"true\"]:hover { background-color: #0066CC; }"
      "QLabel { background-color: #f0f2f5; font-family: Arial; font-size: 10pt; }"
      "QCheckBox { background-color: #f0f2f5; font-family: Arial; font-size: 10pt; }"
      "QLabel#description_label { font-family: Arial; font-size: 9pt; font-weight: bold;"
      "  color: #333333; }");
}

MSIExtractApp::MSIExtractApp(QMainWindow* root_window, std::unique_ptr<Dialogs> dialogs,
                             std::unique_ptr<ChartViewer> viewer)
    : root(root_window),
      my_spectra(std::make_shared<const SpectrumList>()),
      dialogs_(dialogs ? std::move(dialogs) : make_qt_dialogs(root_window)),
      viewer_(viewer ? std::move(viewer) : make_browser_chart_viewer()),
      ui_(std::make_shared<UiContext>(&ui_receiver_)) {
  root->setWindowTitle("Kestrova-GUI");
  root->resize(1100, 850);
  QApplication::setStyle("Fusion");
  root->setStyleSheet(kestrova_style_sheet());
  build_ui();
}

MSIExtractApp::~MSIExtractApp() {
  // Workers still running find the context detached and drop their remaining work.
  ui_->detach();
}

void MSIExtractApp::build_ui() {
  auto* central = new QWidget(root);
  root->setCentralWidget(central);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto margined = [](QWidget* w, int left, int top, int right, int bottom) {
    auto* holder = new QWidget;
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(left, top, right, bottom);
    l->addWidget(w);
    return holder;
  };

  // About Kestrova.
  frame_desc = new QGroupBox("About Kestrova");
  auto* desc_layout = new QVBoxLayout(frame_desc);
  description_label = new QLabel(QString::fromUtf8(description_text));
  description_label->setObjectName("description_label");
  description_label->setWordWrap(true);
  description_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  description_label->setMaximumWidth(1100);
  desc_layout->setContentsMargins(5 + 5, 5 + 15, 5 + 5, 5 + 5);
  desc_layout->addWidget(description_label);
  outer->addWidget(margined(frame_desc, 10, 10, 10, 10), 1);

  // Left and right halves of equal width.
  main_frame = new QWidget;
  auto* grid = new QGridLayout(main_frame);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setRowStretch(0, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  outer->addWidget(margined(main_frame, 10, 10, 10, 10), 1);

  left_frame = new QWidget;
  auto* left = new QVBoxLayout(left_frame);
  left->setContentsMargins(10, 10, 10, 10);
  grid->addWidget(left_frame, 0, 0);

  frame_top = new QWidget;
  auto* top = new QVBoxLayout(frame_top);
  top->setContentsMargins(0, 10, 0, 10);
  load_button = accent_button("Load imzML File", frame_top);
  top->addWidget(load_button, 0, Qt::AlignHCenter);
  left->addWidget(frame_top);

  frame_middle = new QGroupBox("Processing Options");
  auto* form = new QGridLayout(frame_middle);
  form->setContentsMargins(10, 10, 10, 10);
  form->setHorizontalSpacing(10);
  form->setVerticalSpacing(10);
  const char* const names[] = {"Class Name", "Min m/z", "Max m/z", "Bin Size"};
  QLineEdit** entries[] = {&class_entry, &mz_min_entry, &mz_max_entry, &bin_entry};
  const char* const entry_names[] = {"class_entry", "mz_min_entry", "mz_max_entry", "bin_entry"};
  for (int row = 0; row < 4; ++row) {
    form->addWidget(new QLabel(names[row]), row, 0, Qt::AlignLeft);
    *entries[row] = new QLineEdit;
    (*entries[row])->setObjectName(entry_names[row]);
    form->addWidget(*entries[row], row, 1, Qt::AlignHCenter);
  }
  normalize_var = new QCheckBox("Normalize");
  log_var = new QCheckBox("Log Transform");
  form->addWidget(normalize_var, 4, 0, Qt::AlignLeft);
  form->addWidget(log_var, 4, 1, Qt::AlignLeft);
  generate_button = accent_button("Generate Matrix", frame_middle);
  auto* generate_holder = new QWidget;
  auto* gh = new QVBoxLayout(generate_holder);
  gh->setContentsMargins(0, 10 - 5, 0, 10 - 5);
  gh->addWidget(generate_button, 0, Qt::AlignHCenter);
  form->addWidget(generate_holder, 5, 0, 1, 2);
  left->addWidget(margined(frame_middle, 10, 10, 10, 10));

  frame_bottom_left = new QWidget;
  auto* bottom = new QVBoxLayout(frame_bottom_left);
  bottom->setContentsMargins(0, 10, 0, 10);
  bottom->setSpacing(0);
  plot_button = accent_button("Plot Average Spectrum", frame_bottom_left);
  export_csv_button = accent_button("Export CSV", frame_bottom_left);
  export_excel_button = accent_button("Export Excel", frame_bottom_left);
  for (QPushButton* b : {plot_button, export_csv_button, export_excel_button})
    add_centred(bottom, b, 5);
  left->addWidget(frame_bottom_left);
  left->addStretch(1);

  right_frame = new QWidget;
  auto* right = new QVBoxLayout(right_frame);
  right->setContentsMargins(10, 10, 10, 10);
  grid->addWidget(right_frame, 0, 1);
  frame_concat = new QGroupBox("Concatenation/Export");
  auto* concat = new QVBoxLayout(frame_concat);
  concat->setSpacing(0);
  import_button = accent_button("Import CSV/XLSX to Concatenate", frame_concat);
  export_combined_button = accent_button("Export Concatenated Data", frame_concat);
  for (QPushButton* b : {import_button, export_combined_button}) add_centred(concat, b, 5);
  concat->addStretch(1);
  right->addWidget(margined(frame_concat, 10, 10, 10, 10), 1);

  progress = new QProgressBar;
  progress->setObjectName("progress");
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  progress->setFixedWidth(500);
  outer->addSpacing(5);
  outer->addWidget(progress, 0, Qt::AlignHCenter);
  outer->addSpacing(5);
  progress_label = new QLabel("Progress: 0%");
  progress_label->setObjectName("progress_label");
  outer->addWidget(progress_label, 0, Qt::AlignHCenter);

  // Timer and buttons call back through ui_receiver_, so nothing reaches this object once it is
  // gone, even while the window it built lives on.
  animation_timer_ = new QTimer(&ui_receiver_);
  animation_timer_->setInterval(10);
  QObject::connect(animation_timer_, &QTimer::timeout, &ui_receiver_, [this] {
    progress->setValue(progress->value() >= 100 ? 0 : progress->value() + 1);
  });

  const std::pair<QPushButton*, void (MSIExtractApp::*)()> commands[] = {
      {load_button, &MSIExtractApp::load_imzml},
      {generate_button, &MSIExtractApp::start_processing},
      {plot_button, &MSIExtractApp::show_avg_spectrum},
      {export_csv_button, &MSIExtractApp::export_csv},
      {export_excel_button, &MSIExtractApp::export_excel},
      {import_button, &MSIExtractApp::import_and_concat_files},
      {export_combined_button, &MSIExtractApp::export_combined}};
  for (auto [button, command] : commands)
    QObject::connect(button, &QPushButton::clicked, &ui_receiver_,
                     [this, command] { (this->*command)(); });
}

void MSIExtractApp::load_imzml() {
  filepath = dialogs_->open_file({{"imzML files", "*.imzML"}});
  if (filepath.isEmpty()) return;
  run_in_background([this, ui = ui_, path = filepath] { _parse_imzml(ui, path); });
}

void MSIExtractApp::_parse_imzml(const std::shared_ptr<UiContext>& ui, QString path) {
  try {
    ImzmlReader reader = ImzmlReader::open(to_path(path));
    const std::size_t total = reader.size();
    if (auto warning = reader.uuid_warning())
      show_from_worker(ui, MessageKind::warning, "Warning", QString::fromUtf8(*warning));

    // The list is built here and published whole once every spectrum is read, so a failure
    // leaves the earlier list as it was and a matrix task never sees a half-built one.
    auto spectra = std::make_shared<SpectrumList>();
    spectra->reserve(total);
    int shown = -1;
    for (std::size_t idx = 0; idx < total; ++idx) {
      spectra->push_back(reader.spectrum(idx));
      const int progress_pct =
          static_cast<int>(static_cast<double>(idx + 1) / static_cast<double>(total) * 100);
      // Only a changed percent reaches the window: the bar shows the same sequence either way.
      if (progress_pct != shown) {
        shown = progress_pct;
        if (!post_to_ui(ui, [this, progress_pct] { set_progress(progress_pct); })) return;
      }
    }
    const QString text = QString::number(spectra->size()) + " spectra loaded.";
    std::shared_ptr<const SpectrumList> done = std::move(spectra);
    post_to_ui(ui, [this, done, text] {
      my_spectra = done;
      dialogs_->show_message(MessageKind::information, "Success", text);
      set_progress(0);
    }, Wait::yes);
  } catch (const std::exception& e) {
    post_to_ui(ui, [this, text = QString::fromUtf8(e.what())] {
      dialogs_->show_message(MessageKind::error, "Error", text);
      set_progress(0);
    }, Wait::yes);
  }
}

void MSIExtractApp::set_progress(int percent) {
  progress->setValue(percent);
  progress_label->setText("Progress: " + QString::number(percent) + "%");
  progress->repaint();
  progress_label->repaint();
}

void MSIExtractApp::start_processing() {
  // The fields are read here, on the GUI thread; the task gets plain values.
  MatrixInputs inputs{class_entry->text().toStdString(), mz_min_entry->text().toStdString(),
                      mz_max_entry->text().toStdString(), bin_entry->text().toStdString(),
                      normalize_var->isChecked(), log_var->isChecked()};
  run_in_background([this, ui = ui_, inputs = std::move(inputs)] { generate_matrix(ui, inputs); });
}

void MSIExtractApp::generate_matrix(const std::shared_ptr<UiContext>& ui, MatrixInputs in) {
  try {
    const double mz_min = parse_field(in.mz_min, "Min m/z");
    const double mz_max = parse_field(in.mz_max, "Max m/z");
    const double bin_size = parse_field(in.bin_size, "Bin Size");
    post_to_ui(ui, [this] { start_animation(); });

    std::shared_ptr<const SpectrumList> spectra;
    if (!post_to_ui(ui, [this, &spectra] { spectra = my_spectra; }, Wait::yes)) return;

    auto table = std::make_shared<FeatureTable>(matrix_class_binned(
        *spectra, in.class_name, bin_size, mz_min, mz_max, in.normalize, in.log_transform));
    spectra.reset();

    const QString text = QString::number(table->row_count()) + " spectra and " +
                         QString::number(table->column_count() - 1) + " bins.";
    post_to_ui(ui, [this, table, text] {
      df = std::move(*table);
      stop_animation();
      dialogs_->show_message(MessageKind::information, "Matrix Generated", text);
    }, Wait::yes);
  } catch (const std::exception& e) {
    show_from_worker(ui, MessageKind::error, "Processing Error", QString::fromUtf8(e.what()));
    post_to_ui(ui, [this] { stop_animation(); });
  }
}

void MSIExtractApp::report_failure(const QString& title, const std::exception& e) {
  std::cerr << "kestrova: " << e.what() << std::endl;
  dialogs_->show_message(MessageKind::error, title, QString::fromUtf8(e.what()));
}

void MSIExtractApp::show_avg_spectrum() {
  if (!df) {
    dialogs_->show_message(MessageKind::warning, "Warning", "No matrix generated yet.");
    return;
  }
  try {
    WaitCursor wait;
    plot_average_spectra(*df, *viewer_);
  } catch (const std::exception& e) {
    report_failure("Plot Error", e);
  }
}

bool MSIExtractApp::save_df(const QString& path, bool as_csv) {
  try {
    WaitCursor wait;
    if (as_csv) save_table_csv(*df, to_path(path));
    else save_table_xlsx(*df, to_path(path));
    return true;
  } catch (const std::exception& e) {
    report_failure("Export Error", e);
    return false;
  }
}

void MSIExtractApp::export_df(const QString& suffix, const QString& saved_text) {
  if (!df) {
    dialogs_->show_message(MessageKind::warning, "Warning", "No data to export.");
    return;
  }
  const QString path = dialogs_->save_file(suffix, {});
  if (path.isEmpty()) return;
  if (save_df(path, suffix == "csv"))
    dialogs_->show_message(MessageKind::information, "Export", saved_text);
}

void MSIExtractApp::export_csv() { export_df("csv", "CSV file saved."); }

void MSIExtractApp::export_excel() { export_df("xlsx", "Excel file saved."); }

void MSIExtractApp::import_and_concat_files() {
  const QStringList paths = dialogs_->open_files({{"Data files", "*.csv *.xlsx"}});
  if (paths.isEmpty()) return;
  try {
    std::vector<FeatureTable> tables;
    {
      WaitCursor wait;
      // Every file is read before any is stacked; endings count only in lower case.
      for (const QString& p : paths) {
        if (p.endsWith(".csv", Qt::CaseSensitive)) tables.push_back(load_table_csv(to_path(p)));
        else if (p.endsWith(".xlsx", Qt::CaseSensitive)) tables.push_back(load_table_xlsx(to_path(p)));
      }
      if (tables.empty())
        throw Error("None of the chosen files ends in .csv or .xlsx, so there is nothing to "
                    "concatenate.");
      df = FeatureTable::concat_rows(tables);
    }
    dialogs_->show_message(MessageKind::information, "Import Success",
                           QString::number(tables.size()) + " files imported and concatenated.");
  } catch (const std::exception& e) {
    dialogs_->show_message(MessageKind::error, "Import Error", QString::fromUtf8(e.what()));
  }
}

void MSIExtractApp::export_combined() {
  if (!df) {
    dialogs_->show_message(MessageKind::warning, "Warning",
                           "No concatenated data to export. Import files first.");
    return;
  }
  const QString path =
      dialogs_->save_file("csv", {{"CSV files", "*.csv"}, {"Excel files", "*.xlsx"}});
  if (path.isEmpty()) return;
  if (save_df(path, path.endsWith(".csv")))
    dialogs_->show_message(MessageKind::information, "Export",
                           "Concatenated data saved to " + path + ".");
}

void MSIExtractApp::start_animation() { animation_timer_->start(); }

bool MSIExtractApp::animating() const { return animation_timer_->isActive(); }

void MSIExtractApp::stop_animation() {
  animation_timer_->stop();
  progress->setValue(0);
}

void MSIExtractApp::show_from_worker(const std::shared_ptr<UiContext>& ui, MessageKind kind,
                                     const QString& title, const QString& text) {
  post_to_ui(ui, [this, kind, title, text] { dialogs_->show_message(kind, title, text); },
             Wait::yes);
}

}  // namespace kestrova
