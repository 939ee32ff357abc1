// msi_extract_app.cc: window layout, styles, Generate Matrix and the progress animation.
#include "msi_extract_app.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "browser_chart_viewer.h"
#include "kestrova/core/binning.h"
#include "kestrova/core/error.h"
#include "kestrova/core/parse_number.h"
#include "kestrova/core/text.h"
#include "kestrova/files/table_files.h"
#include "kestrova/imzml/imzml_reader.h"
#include "paths.h"

namespace kestrova {

namespace {

// Builds the main window and runs its commands: reading spectra, binning them into a matrix,
// plotting averages, and importing and exporting tables. A command reads its widgets and dialogs
// on the GUI thread, hands plain values to a background task, and the task posts its results back
// through the shared UiContext. The current results, my_spectra and df, point to const data and
// are replaced whole on the GUI thread, so a task can go on using the one it took. Plot, export
// and import run one at a time under table_command_running_; loading and generating respect that
// flag but do not set it.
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

// The Error names the field and quotes its text; the matrix task shows it in its Processing Error
// box.
double parse_field(const std::string& text, const char* field) {
  if (auto v = parse_decimal(text)) return *v;
  throw Error(std::string(field) + " is not a number: '" + text + "'");
}

// The accent property is what the QPushButton[accent="true"] rules of the style sheet match; a
// button made without it keeps the plain look.
QPushButton* accent_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("accent", true);
  return b;
}

// A vertical box whose items sit centred with `margin` pixels above and below each.
void add_centred(QVBoxLayout* box, QWidget* w, int margin) {
  // Margins of neighbours add up: with 5, two stacked buttons sit 10 pixels apart, given that the
  // callers set the box's own spacing to 0.
  box->addSpacing(margin);
  box->addWidget(w, 0, Qt::AlignHCenter);
  box->addSpacing(margin);
}

}  // namespace

// The rules find their widgets by type, by the accent property and by the object name
// description_label. Changing either name in one place only drops the style without any error.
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

// A null dialogs or viewer selects the real one, so tests can pass their own. The window stays the
// caller's; this object fills it but does not delete it.
MSIExtractApp::MSIExtractApp(QMainWindow* root_window, std::unique_ptr<Dialogs> dialogs,
                             std::unique_ptr<ChartViewer> viewer)
    : root(root_window),
      my_spectra(std::make_shared<const SpectrumList>()),
      dialogs_(dialogs ? std::move(dialogs) : make_qt_dialogs(root_window)),
      viewer_(viewer ? std::shared_ptr<ChartViewer>(std::move(viewer))
                     : std::shared_ptr<ChartViewer>(make_browser_chart_viewer())),
      ui_(std::make_shared<UiContext>(&ui_receiver_)) {
  root->setWindowTitle("Kestrova-GUI");
  // 1100 x 850, or less on a screen that has less room; the frame is not built yet, so room is
  // left for a title bar.
  const int title_bar = root->style()->pixelMetric(QStyle::PM_TitleBarHeight);
  // For example, with 1024 x 768 available and a title bar of 30 pixels, the window opens at 1024
  // x 738.
  root->resize(QSize(1100, 850).boundedTo(root->screen()->availableGeometry().size() -
                                          QSize(0, title_bar)));
  QApplication::setStyle("Fusion");
  root->setStyleSheet(kestrova_style_sheet());
  build_ui();
}

// Cuts only the tie to the workers; the widgets belong to their Qt parents and go with the window.
MSIExtractApp::~MSIExtractApp() {
  // Workers still running find the context detached and drop their remaining work.
  ui_->detach();
}

// Widgets created without a parent get one when they enter a layout that is set on a widget, so Qt
// frees them with the window. The signals are connected last, when the member pointers the
// callbacks use are filled.
void MSIExtractApp::build_ui() {
  auto* central = new QWidget(root);
  root->setCentralWidget(central);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // Puts the gap on a holder around the widget, so the widget's own inner margins stay free for
  // its contents.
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
  description_label->setContentsMargins(5, 5, 5, 5);
  // On a small screen the description gives up height first and scrolls; the controls below
  // keep their sizes.
  auto* desc_scroll = new QScrollArea;
  desc_scroll->setObjectName("description_scroll");
  desc_scroll->setWidget(description_label);
  // The label takes the width of the viewport, so its word wrap follows the window and the text
  // only ever scrolls vertically.
  desc_scroll->setWidgetResizable(true);
  desc_scroll->setFrameShape(QFrame::NoFrame);
  desc_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // This is the floor for the shrinking: about three lines of text stay visible.
  desc_scroll->setMinimumHeight(description_label->fontMetrics().lineSpacing() * 3);
  desc_layout->setContentsMargins(5, 5 + 10, 5, 5);
  desc_layout->addWidget(desc_scroll);
  outer->addWidget(margined(frame_desc, 10, 10, 10, 10), 1);

  // Left and right halves of equal width.
  main_frame = new QWidget;
  // Minimum makes the size hint the least height, so when room runs short the layout takes it from
  // the description.
  main_frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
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
  // These three arrays go together by index: row 1 is the label "Min m/z", the member mz_min_entry
  // and its object name. Reordering one alone would put a label beside the wrong field. The
  // entries array holds addresses of the members, so the loop fills the members themselves.
  const char* const names[] = {"Class Name", "Min m/z", "Max m/z", "Bin Size"};
  QLineEdit** entries[] = {&class_entry, &mz_min_entry, &mz_max_entry, &bin_entry};
  const char* const entry_names[] = {"class_entry", "mz_min_entry", "mz_max_entry", "bin_entry"};
  for (int row = 0; row < 4; ++row) {
    auto* label = new QLabel(names[row]);
    *entries[row] = new QLineEdit;
    (*entries[row])->setObjectName(entry_names[row]);
    label->setBuddy(*entries[row]);  // a screen reader names the field after its label
    form->addWidget(label, row, 0, Qt::AlignLeft);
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
  // The range fits both users of the bar: the percents given to set_progress and the animation,
  // which wraps at 100.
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
  // One sweep is 101 steps of 10 ms, about a second. Only the bar moves; the label keeps its text.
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
  // Each lambda copies its command, because the array is gone by the time a click arrives.
  for (auto [button, command] : commands)
    QObject::connect(button, &QPushButton::clicked, &ui_receiver_,
                     [this, command] { (this->*command)(); });
}

// Asks for the file and leaves the reading to a worker, which gets its own copy of the path, so a
// later choice cannot change it midway. Cancelling empties filepath but keeps the spectra already
// loaded.
void MSIExtractApp::load_imzml() {
  if (table_command_running_) return;
  filepath = dialogs_->open_file(last_folder_, {{"imzML files", "*.imzML"}});
  if (filepath.isEmpty()) return;
  remember_folder(filepath);
  run_in_background([this, ui = ui_, path = filepath] { _parse_imzml(ui, path); });
}

// Runs on a worker. Widgets and members are touched only inside the closures posted to the GUI
// thread. Any exception, from opening the file or from a single spectrum, ends the whole load with
// one error box.
void MSIExtractApp::_parse_imzml(const std::shared_ptr<UiContext>& ui, QString path) {
  try {
    ImzmlReader reader = ImzmlReader::open(to_path(path));
    const std::size_t total = reader.size();
    // The worker waits until the user has closed this box, so the spectra are read only after
    // that.
    if (auto warning = reader.uuid_warning())
      show_from_worker(ui, MessageKind::warning, "Warning", QString::fromUtf8(*warning));
    // What the reader ignored of the file (a slip of its writer), said once in one box.
    if (!reader.warnings().empty()) {
      QStringList lines;
      for (const std::string& w : reader.warnings()) lines << QString::fromUtf8(w);
      show_from_worker(ui, MessageKind::warning, "Warning", lines.join('\n'));
    }

    // The list is built here and published whole once every spectrum is read, so a failure
    // leaves the earlier list as it was and a matrix task never sees a half-built one.
    auto spectra = std::make_shared<SpectrumList>();
    spectra->reserve(total);
    // No percent equals -1, so the first one is shown even when it is 0.
    int shown = -1;
    for (std::size_t idx = 0; idx < total; ++idx) {
      spectra->push_back(reader.spectrum(idx));
      // The cast truncates: with 300 spectra the second gives 0.67, shown as 0, and the fourth
      // 1.33, shown as 1. An empty file does not enter the loop, so total is not zero here.
      const int progress_pct =
          static_cast<int>(static_cast<double>(idx + 1) / static_cast<double>(total) * 100);
      // Only a changed percent reaches the window: the bar shows the same sequence either way.
      if (progress_pct != shown) {
        shown = progress_pct;
        // A false result means that the window is gone, so the rest of the file is not read.
        if (!post_to_ui(ui, [this, progress_pct] { set_progress(progress_pct); })) return;
      }
    }
    const QString text = QString::number(spectra->size()) + " spectra loaded.";
    // From here on the list is const, so matrix tasks can read it without a lock while a later
    // load builds another.
    std::shared_ptr<const SpectrumList> done = std::move(spectra);
    post_to_ui(ui, [this, done, text] {
      // The list is swapped in before the box opens, so it is already current while the box is up;
      // the bar returns to 0 once the box is closed.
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
  // The label first, so whoever watches the bar finds the label already agreeing.
  progress_label->setText("Progress: " + QString::number(percent) + "%");
  progress->setValue(percent);
  // repaint draws at once, where an update would wait for the event loop.
  progress->repaint();
  progress_label->repaint();
}

// Success shows in an empty problem, not in the result, since an empty name also gives empty text.
// The caller must therefore look at problem first.
std::string class_name_utf8(const QString& name, std::string& problem) {
  problem.clear();
  for (qsizetype i = 0; i < name.size(); ++i) {
    // A high half followed by a low half is one character, such as D83D DE00, and both are skipped
    // together.
    if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
      ++i;
      continue;
    }
    if (name[i].isSurrogate()) {
      // Positions count UTF-16 units from 1: after "ab", a lone D83D is reported at position 3 as
      // U+D83D.
      problem = "Class Name is not valid text: at position " + std::to_string(i + 1) +
                " is half of a UTF-16 pair (U+" +
                QString::number(name[i].unicode(), 16).toUpper().toStdString() +
                ") without its other half. Type the name again instead of pasting it.";
      return {};
    }
  }
  // The loop has to come first, because toUtf8 does not report characters it cannot encode. The
  // round trip below then confirms that nothing was altered.
  const QByteArray utf8 = name.toUtf8();
  std::string out(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  if (!is_valid_utf8(out) || QString::fromUtf8(utf8) != name) {
    problem = "Class Name is not valid text: it does not convert to UTF-8 and back unchanged.";
    return {};
  }
  return out;
}

void MSIExtractApp::start_processing() {
  if (table_command_running_) return;
  // The fields are read here, on the GUI thread; the task gets plain values.
  MatrixInputs inputs{{}, mz_min_entry->text().toStdString(),
                      mz_max_entry->text().toStdString(), bin_entry->text().toStdString(),
                      normalize_var->isChecked(), log_var->isChecked(), {}};
  // A bad name does not stop the command here. The problem travels with the inputs, and the task
  // reports it in the same box as a bad number.
  inputs.class_name = class_name_utf8(class_entry->text(), inputs.class_name_problem);
  run_in_background([this, ui = ui_, inputs = std::move(inputs)] { generate_matrix(ui, inputs); });
}

// Runs on a worker with the field texts already copied. The name is checked first, then Min m/z,
// Max m/z and Bin Size, so with several bad fields the user hears about the first in that order.
// The animation starts only once all of them have passed.
void MSIExtractApp::generate_matrix(const std::shared_ptr<UiContext>& ui, MatrixInputs in) {
  try {
    if (!in.class_name_problem.empty()) throw Error(in.class_name_problem);
    const double mz_min = parse_field(in.mz_min, "Min m/z");
    const double mz_max = parse_field(in.mz_max, "Max m/z");
    const double bin_size = parse_field(in.bin_size, "Bin Size");
    post_to_ui(ui, [this] { start_animation(); });

    std::shared_ptr<const SpectrumList> spectra;
    // The pointer is copied on the GUI thread, the one that replaces it. Waiting is required,
    // because the closure writes to a local variable of this function.
    if (!post_to_ui(ui, [this, &spectra] { spectra = my_spectra; }, Wait::yes)) return;

    auto table = std::make_shared<FeatureTable>(matrix_class_binned(
        *spectra, in.class_name, bin_size, mz_min, mz_max, in.normalize, in.log_transform));
    // Lets go of the spectra before the box below waits for the user; if a load has replaced the
    // list meanwhile, its memory need not stay until the box is closed.
    spectra.reset();

    // One column is not a bin and is left out: 901 columns are reported as 900 bins.
    const QString text = QString::number(table->row_count()) + " spectra and " +
                         QString::number(table->column_count() - 1) + " bins.";
    post_to_ui(ui, [this, table = std::shared_ptr<const FeatureTable>(std::move(table)), text] {
      // Reached only when the binning succeeded, so a failed run leaves the earlier table in
      // place.
      df = table;
      stop_animation();
      dialogs_->show_message(MessageKind::information, "Matrix Generated", text);
    }, Wait::yes);
  } catch (const std::exception& e) {
    // An animation already started runs on behind this box and stops when the user closes it.
    // After a bad field it was not started by this task, and the stop only sets the bar to 0.
    show_from_worker(ui, MessageKind::error, "Processing Error", QString::fromUtf8(e.what()));
    post_to_ui(ui, [this] { stop_animation(); });
  }
}

// Call it on the GUI thread, as it opens a box. The line to stderr is flushed first, so it is out
// before the box holds up the call.
void MSIExtractApp::report_failure(const QString& title, const std::string& what,
                                   bool to_stderr) {
  if (to_stderr) std::cerr << "kestrova: " << what << std::endl;
  dialogs_->show_message(MessageKind::error, title, QString::fromUtf8(what));
}

// Runs step on a worker and then, if it did not throw, done on the GUI thread; a failure of either
// ends in report_failure. It must be called on the GUI thread, because it sets the flag and the
// bar directly. The flag goes up before the worker starts and comes down in the closure posted at
// the end, so further commands are ignored in between.
void MSIExtractApp::run_table_step(std::function<void(const ProgressFn&)> step,
                                   std::function<void()> done, const QString& failure_title,
                                   bool to_stderr) {
  table_command_running_ = true;
  set_progress(0);
  run_in_background([this, ui = ui_, step = std::move(step), done = std::move(done),
                     failure_title, to_stderr] {
    // Refers to ui inside the worker's closure, so a step may call it only while it runs and must
    // not keep it.
    const ProgressFn progress = [this, &ui](int percent) {
      post_to_ui(ui, [this, percent] { set_progress(percent); });
    };
    // The message is kept as a string, because the exception is gone by the time the posted
    // closure reports it.
    std::optional<std::string> failure;
    // Whatever the step throws, the window must hear that it ended, or it would ignore every
    // command from then on.
    try {
      step(progress);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "the step failed for an unknown reason";
    }
    post_to_ui(ui, [this, done, failure, failure_title, to_stderr] {
      set_progress(0);
      std::optional<std::string> last = failure;
      if (!last) {
        // The second step can fail as well, for instance when the browser cannot be opened, and is
        // reported in the same way.
        try {
          done();
        } catch (const std::exception& e) {
          last = e.what();
        }
      }
      if (last) report_failure(failure_title, *last, to_stderr);
      // Cleared last: a modal box keeps the event loop running, so commands that arrive while one
      // is open must still be ignored.
      table_command_running_ = false;
    });
  });
}

// Stores the folder without the file name, so the next file dialog opens there. An empty name
// leaves it unchanged.
void MSIExtractApp::remember_folder(const QString& chosen) {
  if (!chosen.isEmpty()) last_folder_ = QFileInfo(chosen).absolutePath();
}

void MSIExtractApp::show_avg_spectrum() {
  if (table_command_running_) return;
  if (!df) {
    dialogs_->show_message(MessageKind::warning, "Warning", "No matrix generated yet.");
    return;
  }
  // The averages and the page are made on the worker; the browser is opened from here.
  auto show = std::make_shared<std::function<void()>>();
  // The two closures share the show slot: the step fills it on the worker, and done calls it on
  // the GUI thread. As done runs only after a step that succeeded, the slot is filled by then. The
  // table and the viewer are shared copies, which stay alive until the work ends.
  run_table_step(
      [table = df, viewer = viewer_, show](const ProgressFn& progress) {
        ChartDescription chart = average_spectra_chart(*table);
        // A staged viewer does its slow part here, off the GUI thread. Any other viewer makes no
        // such promise, so all of its work is put off to the GUI thread.
        if (auto* staged = dynamic_cast<StagedChartViewer*>(viewer.get())) {
          *show = staged->prepare(chart);
        } else {
          *show = [viewer, chart = std::move(chart)] { viewer->show(chart); };
        }
        progress(100);
      },
      [show] { (*show)(); }, "Plot Error", true);
}

// Callers check df first, as the step dereferences it. The pointer is copied here, so a matrix
// task that finishes during the save replaces df without touching the table being written.
void MSIExtractApp::save_df(const QString& path, TableFormat format, const QString& saved_text) {
  run_table_step(
      [table = df, file = to_path(path), format](const ProgressFn& progress) {
        if (format == TableFormat::csv) save_table_csv(*table, file, progress);
        else save_table_xlsx(*table, file, progress);
      },
      [this, saved_text] {
        dialogs_->show_message(MessageKind::information, "Export", saved_text);
      },
      "Export Error", true);
}

// Serves both single-format buttons. The suffix is the dialog's default ending and also picks the
// format, so the button decides: "a.txt" chosen through Export CSV is still written as CSV.
void MSIExtractApp::export_df(const QString& suffix, const QString& saved_text) {
  if (table_command_running_) return;
  if (!df) {
    dialogs_->show_message(MessageKind::warning, "Warning", "No data to export.");
    return;
  }
  const QString path = dialogs_->save_file(last_folder_, suffix, {}).path;
  if (path.isEmpty()) return;
  remember_folder(path);
  save_df(path, suffix == "csv" ? TableFormat::csv : TableFormat::xlsx, saved_text);
}

void MSIExtractApp::export_csv() { export_df("csv", "CSV file saved."); }

void MSIExtractApp::export_excel() { export_df("xlsx", "Excel file saved."); }

void MSIExtractApp::import_and_concat_files() {
  if (table_command_running_) return;
  const QStringList paths = dialogs_->open_files(last_folder_, {{"Data files", "*.csv *.xlsx"}});
  if (paths.isEmpty()) return;
  remember_folder(paths.back());
  // A file's kind by its ending in any letter case; other endings are skipped.
  std::vector<std::pair<std::filesystem::path, TableFormat>> files;
  for (const QString& p : paths) {
    const std::filesystem::path file = to_path(p);
    if (auto format = table_format_of(file)) files.emplace_back(file, *format);
  }
  // The outer pointer is a slot shared by the two closures; the step puts the finished table in
  // it, and done moves it into the window on the GUI thread.
  auto result = std::make_shared<std::shared_ptr<const FeatureTable>>();
  run_table_step(
      [files, result](const ProgressFn& progress) {
        // Thrown inside the step, so it reaches the user as an ordinary Import Error. It also
        // keeps n, the divisor below, above zero.
        if (files.empty())
          throw Error("None of the chosen files ends in .csv or .xlsx, so there is nothing to "
                      "concatenate.");
        // Every file is read before any is stacked; the bar counts through the files in turn.
        std::vector<FeatureTable> tables;
        tables.reserve(files.size());
        const int n = static_cast<int>(files.size());
        int shown = -1;
        for (int i = 0; i < n; ++i) {
          const ProgressFn part = [&](int percent) {
            // Each file gets an equal share of the bar: with 3 files, half of the second gives (1
            // * 100 + 50) / 3 = 50, and the end of the third gives 100. Repeated values are not
            // passed on.
            const int overall = (i * 100 + percent) / n;
            if (overall != shown) progress(shown = overall);
          };
          const auto& [file, format] = files[static_cast<std::size_t>(i)];
          tables.push_back(format == TableFormat::csv ? load_table_csv(file, part)
                                                      : load_table_xlsx(file, part));
        }
        *result = std::make_shared<const FeatureTable>(FeatureTable::concat_rows(tables));
      },
      [this, result, count = files.size()] {
        // The combined table takes the place of whatever df held, and later plots and exports use
        // it. The count covers the files kept: two CSV files and a .txt are reported as 2.
        df = *result;
        dialogs_->show_message(MessageKind::information, "Import Success",
                               QString::number(count) + " files imported and concatenated.");
      },
      "Import Error", false);
}

// Works on the same df as the other exports, so a generated matrix can be saved here too. Unlike
// them, it lets the user choose between two file types, and the final name decides the format.
void MSIExtractApp::export_combined() {
  if (table_command_running_) return;
  if (!df) {
    dialogs_->show_message(MessageKind::warning, "Warning",
                           "No concatenated data to export. Import files first.");
    return;
  }
  const std::vector<FileType> types = {{"CSV files", "*.csv"}, {"Excel files", "*.xlsx"}};
  const SavedFile chosen = dialogs_->save_file(last_folder_, "csv", types);
  if (chosen.path.isEmpty()) return;
  // A name that has an ending keeps it, whatever type was selected: "run" with Excel selected
  // becomes "run.xlsx", while "run.csv" stays and is saved as CSV.
  QString path = chosen.path;
  // A bare name takes the chosen type's ending, should the dialog not have added it.
  if (chosen.type >= 0 && chosen.type < static_cast<int>(types.size()) &&
      QFileInfo(path).suffix().isEmpty())
    path += "." + suffix_of(types[static_cast<std::size_t>(chosen.type)]);
  remember_folder(path);
  // A CSV ending in any letter case writes CSV; every other name a workbook.
  const TableFormat format =
      table_format_of(to_path(path)) == TableFormat::csv ? TableFormat::csv : TableFormat::xlsx;
  save_df(path, format, "Concatenated data saved to " + path + ".");
}

// Call it on the GUI thread, since a QTimer can be started and stopped only in the thread it lives
// in. Starts are not counted: after two of them, a single stop ends the animation.
void MSIExtractApp::start_animation() { animation_timer_->start(); }

bool MSIExtractApp::animating() const { return animation_timer_->isActive(); }

// Stopping alone would leave the bar wherever the sweep had got to, so it is set back to 0.
void MSIExtractApp::stop_animation() {
  animation_timer_->stop();
  progress->setValue(0);
}

// Meant for workers: the call blocks until the box has been closed, so boxes shown one after
// another by a task do not overlap.
void MSIExtractApp::show_from_worker(const std::shared_ptr<UiContext>& ui, MessageKind kind,
                                     const QString& title, const QString& text) {
  post_to_ui(ui, [this, kind, title, text] { dialogs_->show_message(kind, title, text); },
             Wait::yes);
}

}  // namespace kestrova
