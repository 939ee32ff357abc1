// commands_test.cc: the five table buttons, and the whole workflow from runs to combined table.
#include <atomic>
#include <fstream>
#include <iostream>

#include <QCheckBox>
#include <QLabel>
#include <QProcess>
#include <QThread>
#include <QProgressBar>
#include <QTimer>
#include <QtTest>

#include "app_window.h"
#include "browser_chart_viewer.h"
#include "imzml_fixture.h"
#include "kestrova/core/binning.h"
#include "kestrova/core/parallel.h"
#include "kestrova/files/table_files.h"
#include "paths.h"
#include "temp_dir.h"

namespace kestrova {

using testing_support::FixtureRun;
using testing_support::grid_spectra;
using testing_support::TempDir;
using testing_support::write_run;

namespace {

// Paths go through the app's own to_qstring, so the text compared with a dialog folder or a
// message is formed the way the window forms it.
QString qpath(const std::filesystem::path& p) { return to_qstring(p); }

// Writes a run under dir and returns the path of its .imzML file as text, ready to hand to the
// load dialog. The caller picks mz_from, so two runs can cover ranges that overlap only in part.
QString write_fixture(const TempDir& dir, const std::string& name, int spectra, double mz_from) {
  FixtureRun run;
  run.spectra = grid_spectra(spectra, 4, 20, mz_from, 0.5);
  return qpath(write_run(dir.path(), name, run).imzml);
}

// One spectrum over the range 1 to 2 in bins of 0.25 gives four bins, and the Class column in
// front makes five columns, the count several tests rely on. The point at 1.0 falls in the first
// bin and the one at 1.6 in the third, 1.5 to 1.75.
FeatureTable small_table(const std::string& cls) {
  const std::vector<Spectrum> s = {
      {NumericArray(std::vector<double>{1.0, 1.6}), NumericArray(std::vector<float>{1, 2}), {}}};
  return matrix_class_binned(s, cls, 0.25, 1, 2);
}

// 1000 x 2000 float cells: a second or more of workbook writing, far beyond one frame.
FeatureTable big_table() {
  const std::size_t rows = 1000, columns = 2000;
  std::vector<float> cells(rows * columns);
  // The values repeat every 9973 cells, which is no multiple of the 2000 columns, so neighbouring
  // rows hold different numbers.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<float>(i % 9973) * 0.37f;
  std::vector<double> labels(columns);
  // Labels run from 100 to 119.99, one per column; from_matrix is given as many labels as a row
  // has cells.
  for (std::size_t j = 0; j < columns; ++j) labels[j] = 100 + 0.01 * static_cast<double>(j);
  return FeatureTable::from_matrix(std::move(cells), rows, labels);
}

// Text labels come back as they are and a numeric label becomes "#". Comparing with a list such as
// "Class", "1.12" therefore also checks that the bin labels are held as text.
std::vector<std::string> label_texts(const FeatureTable& t) {
  std::vector<std::string> out;
  for (const Label& l : t.labels())
    out.push_back(std::holds_alternative<std::string>(l) ? std::get<std::string>(l) : "#");
  return out;
}

}  // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot of the same name without that ending. The class has no fields, so tests pass nothing to one
// another through it; a new test has to build its own window and folder.
class CommandsTest : public QObject {
  Q_OBJECT

  using Command = void (MSIExtractApp::*)();

 private slots:
  void warnings_without_a_table_data() {
    // An index into the buttons array of warnings_without_a_table, so both must keep the same
    // order: 2 stands for export_excel_button in each.
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("text");
    QTest::newRow("plot") << 0 << "No matrix generated yet.";
    QTest::newRow("export_csv") << 1 << "No data to export.";
    QTest::newRow("export_excel") << 2 << "No data to export.";
    QTest::newRow("export_combined") << 3 << "No concatenated data to export. Import files first.";
  }

  void warnings_without_a_table() {
    QFETCH(int, command);
    QFETCH(QString, text);
    Window w;
    QPushButton* buttons[] = {w.app->plot_button, w.app->export_csv_button,
                              w.app->export_excel_button, w.app->export_combined_button};
    w.run(buttons[command]);
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.last_box().kind, MessageKind::warning);
    QCOMPARE(w.last_box().title, QString("Warning"));
    QCOMPARE(w.last_box().text, text);
    // The missing table has to be noticed before a file dialog opens, so the user is not asked for
    // a name that cannot be used.
    QVERIFY(w.dialogs->calls.empty());
    QVERIFY(w.viewer->charts.empty());
  }

  void dialogs_and_cancels() {
    Window w;
    // A table must be present here, or the export buttons would stop at their warning and never
    // open a dialog. No answer is queued, which the scripted dialogs treat as a cancel.
    w.app->df = std::make_shared<const FeatureTable>(small_table("a"));
    // Each dialog cancelled: nothing shown, nothing changed.
    for (QPushButton* b : {w.app->export_csv_button, w.app->export_excel_button,
                           w.app->import_button, w.app->export_combined_button})
      w.run(b);
    QVERIFY(w.dialogs->boxes.empty());
    QCOMPARE(w.app->df->column_count(), std::size_t{5});
    QCOMPARE(w.dialogs->calls.size(), std::size_t{4});
    // The calls are in the order of the loop above: 0 is the CSV export, 1 the Excel export, 2 the
    // import and 3 the combined export. Reordering that list means renumbering these checks.
    const auto& c = w.dialogs->calls;
    QCOMPARE(c[0].default_suffix, QString("csv"));
    QVERIFY(c[0].types.empty());
    QCOMPARE(c[1].default_suffix, QString("xlsx"));
    QVERIFY(c[1].types.empty());
    QCOMPARE(c[2].what, DialogCall::open_files);
    QCOMPARE(c[2].types.size(), std::size_t{1});
    QCOMPARE(c[2].types[0].name, QString("Data files"));
    QCOMPARE(c[2].types[0].patterns, QString("*.csv *.xlsx"));
    QCOMPARE(c[3].default_suffix, QString("csv"));
    QCOMPARE(c[3].types.size(), std::size_t{2});
    QCOMPARE(c[3].types[0].name, QString("CSV files"));
    QCOMPARE(c[3].types[0].patterns, QString("*.csv"));
    QCOMPARE(c[3].types[1].name, QString("Excel files"));
    QCOMPARE(c[3].types[1].patterns, QString("*.xlsx"));
  }

  void exports_write_their_kind() {
    TempDir dir;
    Window w;
    w.app->df = std::make_shared<const FeatureTable>(small_table("a"));
    // `type` is the file type selected in the save dialog; `written` the file that results.
    struct Case { QPushButton* button; std::string typed; int type; std::string written; QString text; bool csv; };
    // A type of -1 goes with the two buttons whose dialogs offer no type list; for the combined
    // export 0 is CSV and 1 is Excel, as in the dialog's list. An empty text stands for the
    // combined message, which contains the full path and so is built in the loop. An ending in the
    // typed name wins over the selected type: c.data with type 0 still becomes a workbook.
    const Case cases[] = {
        {w.app->export_csv_button, "a.csv", -1, "a.csv", "CSV file saved.", true},
        {w.app->export_excel_button, "a.xlsx", -1, "a.xlsx", "Excel file saved.", false},
        {w.app->export_combined_button, "c.csv", 0, "c.csv", "", true},
        {w.app->export_combined_button, "c.xlsx", 1, "c.xlsx", "", false},
        {w.app->export_combined_button, "c.data", 0, "c.data", "", false},  // other ending: a workbook
        {w.app->export_combined_button, "all.CSV", 0, "all.CSV", "", true},  // endings in any case
        {w.app->export_combined_button, "ALL.Xlsx", 0, "ALL.Xlsx", "", false},
        {w.app->export_combined_button, "all", 1, "all.xlsx", "", false},  // bare name: the type's ending
        {w.app->export_combined_button, "bare", 0, "bare.csv", "", true},
    };
    for (const Case& c : cases) {
      const QString written = qpath(dir / c.written);
      // The dialog returns the name as typed, while the checks below look for the name in written;
      // the two differ where the window has to add an ending, as with bare and bare.csv.
      w.answer({qpath(dir / c.typed)}, c.type);
      w.run(c.button);
      QCOMPARE(w.last_box().title, QString("Export"));
      QCOMPARE(w.last_box().text,
               c.text.isEmpty() ? "Concatenated data saved to " + written + "." : c.text);
      // A workbook is a ZIP package; a CSV starts with its header.
      std::ifstream in(dir / c.written, std::ios::binary);
      // Five bytes are just enough for the header word Class. The string starts out as NULs, so an
      // absent or too short file fails the comparison.
      std::string head(5, '\0');
      in.read(head.data(), 5);
      QVERIFY2(c.csv ? head == "Class" : head.starts_with("PK"), c.written.c_str());
      // Reading the file back with the matching loader shows that it is a whole table, which the
      // first bytes alone would not.
      const FeatureTable back =
          c.csv ? load_table_csv(dir / c.written) : load_table_xlsx(dir / c.written);
      QCOMPARE(back.row_count(), std::size_t{1});
      QCOMPARE(back.column_count(), std::size_t{5});
    }
    // The typed name all was completed to all.xlsx, so nothing may exist under the bare name.
    QVERIFY(!std::filesystem::exists(dir / "all"));
  }

  void import_reads_endings_in_any_case_and_rows_in_order() {
    TempDir dir;
    Window w;
    // Two tables over the same range and bin width, exported by the window itself.
    const std::vector<Spectrum> two = {
        {NumericArray(std::vector<double>{1.0, 1.6}), NumericArray(std::vector<float>{1, 2}), {}},
        {NumericArray(std::vector<double>{1.3}), NumericArray(std::vector<float>{5}), {}}};
    // The point at 1.9 falls in the last bin, 1.75 to 2, which neither spectrum of the first table
    // fills, so a mix-up of rows would show in the cells below.
    const std::vector<Spectrum> one = {
        {NumericArray(std::vector<double>{1.9}), NumericArray(std::vector<float>{7}), {}}};
    w.app->df = std::make_shared<const FeatureTable>(matrix_class_binned(two, "a", 0.25, 1, 2));
    w.answer({qpath(dir / "a.csv")});
    w.run(w.app->export_csv_button);
    w.app->df = std::make_shared<const FeatureTable>(matrix_class_binned(one, "b", 0.25, 1, 2));
    w.answer({qpath(dir / "B.CSV")});
    w.run(w.app->export_csv_button);
    // The content would pass as a one-row table of class x. If the import went by content and not
    // by ending, a fourth row would appear between a and b.
    std::ofstream(dir / "notes.txt") << "Class\nx\n";

    // The unreadable ending sits in the middle of the choice, so the test also shows that skipping
    // a file does not stop the ones after it.
    w.answer({qpath(dir / "a.csv"), qpath(dir / "notes.txt"), qpath(dir / "B.CSV")});
    w.run(w.app->import_button);
    QCOMPARE(w.last_box().title, QString("Import Success"));
    QCOMPARE(w.last_box().text, QString("2 files imported and concatenated."));
    // This refers into the table the window holds, so it is good only as long as no later command
    // replaces w.app->df.
    const FeatureTable& df = *w.app->df;
    // The labels are the bin centres to two decimals: the first bin, 1 to 1.25, has its centre at
    // 1.125 and reads 1.12, the next at 1.375 reads 1.38.
    QCOMPARE(label_texts(df), (std::vector<std::string>{"Class", "1.12", "1.38", "1.62", "1.88"}));
    QCOMPARE(df.row_count(), std::size_t{3});
    const char* classes[] = {"a", "a", "b"};
    for (std::size_t i = 0; i < 3; ++i)
      QCOMPARE(std::get<std::string>(df.cell(i, 0)), std::string(classes[i]));
    // Row 0 is a's first spectrum (1 at 1.0, 2 at 1.6), row 2 b's one point at 1.9.
    QCOMPARE(df.cell(0, 1), Cell(1.0));
    QCOMPARE(df.cell(0, 3), Cell(2.0));
    QCOMPARE(df.cell(1, 2), Cell(5.0));
    QCOMPARE(df.cell(2, 4), Cell(7.0));
    // Both tables have this column, so a bin without a point holds 0. A missing cell arises where
    // a table lacks the column altogether, as in whole_workflow.
    QCOMPARE(df.cell(2, 1), Cell(0.0));
  }

  void import_progress_counts_through_the_files() {
    TempDir dir;
    Window w;
    w.app->df = std::make_shared<const FeatureTable>(small_table("a"));
    for (const char* name : {"1.csv", "2.xlsx", "3.csv"}) {
      w.answer({qpath(dir / name)});
      w.run(std::string(name).ends_with("csv") ? w.app->export_csv_button
                                              : w.app->export_excel_button);
    }
    // Connected after the three exports, so their progress is not in the lists and the first entry
    // belongs to the import.
    QList<int> bar;
    QStringList labels;
    // The label is read at the moment the bar signals its change. The comparison further down
    // therefore holds only if the window sets the label before it moves the bar.
    QObject::connect(w.app->progress, &QProgressBar::valueChanged, [&](int v) {
      bar << v;
      labels << w.app->progress_label->text();
    });
    int bar_at_box = -1;
    // The hook runs as the box is shown, so it catches the bar's value at that moment, which the
    // recorded list cannot tell.
    w.dialogs->on_box = [&](const ShownBox&) { bar_at_box = w.app->progress->value(); };
    w.answer({qpath(dir / "1.csv"), qpath(dir / "2.xlsx"), qpath(dir / "3.csv")});
    w.run(w.app->import_button);
    QCOMPARE(w.last_box().text, QString("3 files imported and concatenated."));
    // Each file read moves the bar by its share; the bar and its label agree; then back to 0.
    QVERIFY2(bar.size() >= 4, qPrintable(QString::number(bar.size())));
    QCOMPARE(bar.back(), 0);
    QCOMPARE(bar_at_box, 0);
    // One file of three is 33.3 percent and two are 66.7; the fraction is dropped, giving 33 and
    // 66.
    QVERIFY(bar.contains(33) && bar.contains(66));
    QCOMPARE(bar[bar.size() - 2], 100);
    // The loop leaves out the last entry, the drop back to 0, since that one breaks the rising
    // order on purpose.
    for (qsizetype i = 0; i + 1 < bar.size(); ++i) {
      if (i > 0) QVERIFY(bar[i] > bar[i - 1]);
      QCOMPARE(labels[i], "Progress: " + QString::number(bar[i]) + "%");
    }
    QCOMPARE(labels.back(), QString("Progress: 0%"));
  }

  void non_ascii_paths_round_trip() {
    TempDir dir;
    Window w;
    // The folder and the file name both hold non-ASCII letters and a space, so a conversion
    // through a narrow local encoding would show in either part.
    const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"Läufe Müller");
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / std::filesystem::path(u8"Lauf é.csv");
    const QString name = QString::fromUtf8("/Läufe Müller/Lauf é.csv");
    // The two conversions have to be exact inverses: the same file must be reached whether its
    // name comes from the file system or from a dialog.
    QCOMPARE(to_qstring(file), to_qstring(dir.path()) + name);
    QCOMPARE(to_path(to_qstring(file)), file);
    w.app->df = std::make_shared<const FeatureTable>(small_table("ü"));
    w.answer({to_qstring(dir.path()) + name});
    w.run(w.app->export_csv_button);
    QCOMPARE(w.last_box().text, QString("CSV file saved."));
    QVERIFY(std::filesystem::exists(file));
    // With the table dropped, the class read below can come only from the imported file and not
    // from the table that was exported.
    w.app->df.reset();
    w.answer({to_qstring(dir.path()) + name});
    w.run(w.app->import_button);
    QCOMPARE(w.last_box().title, QString("Import Success"));
    QCOMPARE(std::get<std::string>(w.app->df->cell(0, 0)), std::string("ü"));
    // The next dialog opens where that file is.
    w.click(w.app->load_button);
    QCOMPARE(w.dialogs->calls.back().folder, to_qstring(folder));
  }

  void dialogs_open_in_the_folder_of_the_last_choice() {
    TempDir dir;
    Window w;
    // The folders have to exist beforehand, because exporting into a missing one ends in an error
    // box.
    std::filesystem::create_directories(dir / "one");
    std::filesystem::create_directories(dir / "two");
    w.app->df = std::make_shared<const FeatureTable>(small_table("a"));
    w.click(w.app->export_csv_button);  // cancelled: no folder learnt
    w.answer({qpath(dir / "one" / "x.csv")});
    w.run(w.app->export_csv_button);
    w.click(w.app->export_combined_button);  // cancelled: the folder stays
    w.answer({qpath(dir / "two" / "y.xlsx")});
    w.run(w.app->export_excel_button);
    w.click(w.app->import_button);
    // Each call records the folder its dialog opened in, before the answer to it is known. So
    // calls 0 and 1 have none, and a choice shows up from the next dialog on: x.csv in one is seen
    // by call 2, y.xlsx in two by call 4.
    const auto& c = w.dialogs->calls;
    QCOMPARE(c.size(), std::size_t{5});
    QCOMPARE(c[0].folder, QString());
    QCOMPARE(c[1].folder, QString());
    QCOMPARE(c[2].folder, qpath(dir / "one"));
    QCOMPARE(c[3].folder, qpath(dir / "one"));
    QCOMPARE(c[4].folder, qpath(dir / "two"));
  }

  void closing_during_an_export_ends_at_once_and_keeps_the_file() {
#if defined(__SANITIZE_THREAD__)
    QSKIP("ThreadSanitizer cannot follow QProcess's fork of a threaded process");
#endif
    TempDir dir;
    const std::filesystem::path target = dir / "big.xlsx";
    std::ofstream(target) << "the earlier file";
    // The child: a window that starts a long export and is closed right after, ending as the
    // program does.
    QProcess child;
    // The test program starts itself again; main sees the flag and runs export_and_close in place
    // of the tests. A separate process is needed because the end of the process is what is being
    // tested.
    child.start(QCoreApplication::applicationFilePath(), {"--export-and-close", qpath(target)});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(120000));
    // A crash while the worker is still busy would be reported as CrashExit, so the exit status is
    // checked before the code.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // The text is compared whole. If the export had ended before the window closed, the child
    // would print "export over", and the unchanged target would prove nothing.
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    // The export was running when the window closed, and the process ended without waiting.
    QVERIFY2(out == "export running\nwindow closed\n", qPrintable(out));
    std::ifstream in(target, std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The process ended before its export could finish, and the target is not half-replaced:
    // it is still the earlier file.
    QCOMPARE(now, std::string("the earlier file"));
  }

  void plot_makes_its_page_on_a_worker() {
    // Records on which thread each of the viewer's two steps ran.
    struct ThreadViewer final : StagedChartViewer {
      // Atomic because prepare writes it on a worker while the test reads it on the GUI thread.
      // The two plain counters are written by the returned step, which is expected on the GUI
      // thread.
      std::atomic<bool> prepared_off_gui{false};
      std::size_t traces = 0;
      int shown_on_gui = 0;
      std::function<void()> prepare(const ChartDescription& chart) override {
        prepared_off_gui = QThread::currentThread() != QCoreApplication::instance()->thread();
        // The trace count is copied into the closure, as chart is a reference that need not
        // outlive this call.
        return [this, n = chart.traces.size()] {
          traces = n;
          if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++shown_on_gui;
        };
      }
    };
    // Declared before app and so destroyed after it, since app is built on this window.
    QMainWindow root;
    auto dialogs = std::make_unique<ScriptedDialogs>();
    auto viewer = std::make_unique<ThreadViewer>();
    // The plain pointers are taken before ownership moves into app, and they are good while app
    // lives.
    ThreadViewer* v = viewer.get();
    ScriptedDialogs* d = dialogs.get();
    MSIExtractApp app(&root, std::move(dialogs), std::move(viewer));
    // Two classes, so the chart must come out with two traces.
    FeatureTable two = FeatureTable::concat_rows(std::vector<FeatureTable>{small_table("a"), small_table("b")});
    app.df = std::make_shared<const FeatureTable>(std::move(two));
    QTest::mouseClick(app.plot_button, Qt::LeftButton);
    // The click has returned with the command still under way; QTRY_VERIFY then turns the event
    // loop, which the step on the GUI thread needs in order to run.
    QVERIFY(app.table_command_running());
    QTRY_VERIFY(!app.table_command_running());
    QVERIFY(v->prepared_off_gui);
    QCOMPARE(v->shown_on_gui, 1);
    QCOMPARE(v->traces, std::size_t{2});
    QVERIFY(d->boxes.empty());
    QCOMPARE(app.progress->value(), 0);
  }

  void old_chart_pages_are_removed() {
    TempDir dir;
    using namespace std::chrono_literals;
    // One clock reading serves both for dating the files and for the call, so the ages are exact
    // however slowly the test runs.
    const auto now = std::filesystem::file_time_type::clock::now();
    struct Page { std::string name; std::chrono::hours age; bool folder; bool kept; };
    // The first two pages alone meet every condition for removal: the name's beginning, the .html
    // ending, being a file and an age above a day. The other rows each miss at least one.
    const Page pages[] = {
        {"average-spectra-20260101-120000-000-1.html", 25h, false, false},
        {"average-spectra-20260101-120000-000-2.html", 24h * 30, false, false},
        {"average-spectra-20260102-120000-000-3.html", 23h, false, true},   // younger than a day
        {"average-spectra-20260101-120000-000-4.htm", 25h, false, true},    // not our name
        {"notes.html", 25h, false, true},
        {"average-spectra-old.html", 48h, true, true},                    // a folder
    };
    for (const Page& p : pages) {
      if (p.folder) std::filesystem::create_directory(dir / p.name);
      else std::ofstream(dir / p.name) << "<html></html>";
      // The date is set last, because creating or writing the file would make it new again.
      std::filesystem::last_write_time(dir / p.name, now - p.age);
    }
    remove_old_chart_pages(dir.path(), now);
    for (const Page& p : pages)
      QVERIFY2(std::filesystem::exists(dir / p.name) == p.kept, p.name.c_str());
    remove_old_chart_pages(dir / "missing", now);  // a folder that is not there: nothing happens
  }

  void window_serves_events_during_a_long_export() {
    // On one worker thread, so that the export lasts long enough for the ticks to tell a
    // serving GUI thread from a blocked one however many cores the machine has.
    set_worker_count(1);
    // A failed check returns from the test at once, so the count is put back by a destructor;
    // otherwise the later tests would run on one worker. Declared before the window, it acts after
    // the window is gone.
    struct AllCores {
      ~AllCores() { set_worker_count(0); }
    } all_cores;
    TempDir dir;
    Window w;
    w.app->df = std::make_shared<const FeatureTable>(big_table());
    const std::size_t rows = w.app->df->row_count();
    // A second owner of the same table. Comparing the pointers later shows that no ignored command
    // put another table in its place.
    const auto table = w.app->df;
    const std::filesystem::path target = dir / "big.xlsx";
    std::ofstream(target) << "the earlier file";

    int ticks = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    QList<int> bar;
    QObject::connect(w.app->progress, &QProgressBar::valueChanged, [&](int v) { bar << v; });
    int ticks_at_box = -1, bar_at_box = -1;
    std::string target_at_box;
    // All of this is taken while the box is on show, because the order matters: the file has to be
    // in place and the bar at 0 before the user reads that the export is done.
    w.dialogs->on_box = [&](const ShownBox&) {
      ticks_at_box = ticks;
      bar_at_box = w.app->progress->value();
      std::ifstream in(target, std::ios::binary);
      target_at_box.assign(2, '\0');
      in.read(target_at_box.data(), 2);
    };
    w.answer({qpath(target)});
    w.click(w.app->export_excel_button);
    // The click has returned while the step runs; the old file is still whole.
    const int ticks_at_click = ticks;
    QVERIFY(w.app->table_command_running());
    QVERIFY(w.dialogs->boxes.empty());
    // Every command pressed meanwhile is ignored.
    for (QPushButton* b : {w.app->load_button, w.app->generate_button, w.app->plot_button,
                           w.app->export_csv_button, w.app->export_excel_button,
                           w.app->import_button, w.app->export_combined_button})
      w.click(b);
    // The single call is the save dialog of the running export; the presses above opened none.
    QCOMPARE(w.dialogs->calls.size(), std::size_t{1});
    QVERIFY(w.viewer->charts.empty());
    QVERIFY(w.app->df == table);
    QTRY_VERIFY_WITH_TIMEOUT(!w.app->table_command_running(), 240000);
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.last_box().title, QString("Export"));
    // The timer kept running on the GUI thread between the click and the box (a blocked thread
    // gets one tick at most: missed timeouts are not queued; a loaded machine starves the
    // thread at times, so a few ticks suffice), and the box came after the file was in place
    // and the bar back at 0.
    QVERIFY2(ticks_at_box - ticks_at_click >= 5, qPrintable(QString::number(ticks_at_box - ticks_at_click)));
    QCOMPARE(target_at_box, std::string("PK"));
    QCOMPARE(bar_at_box, 0);
    QVERIFY2(bar.size() >= 2 && bar.contains(100) && bar.back() == 0,
             qPrintable(QString::number(bar.size())));
    QCOMPARE(w.app->progress_label->text(), QString("Progress: 0%"));
    QCOMPARE(load_table_xlsx(target).row_count(), rows);
    // Commands are served again.
    w.click(w.app->export_csv_button);
    // The second call is this click's own save dialog, which is cancelled for want of an answer.
    QCOMPARE(w.dialogs->calls.size(), std::size_t{2});
  }

  void failures_are_shown_and_change_nothing_data() {
    // Picks the setup and the button in failures_are_shown_and_change_nothing; text is a part of
    // the message, not the whole of it.
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("export_to_missing_folder") << "csv_missing_folder" << "Export Error" << "cannot create";
    QTest::newRow("workbook_too_wide") << "xlsx_too_wide" << "Export Error" << "Export it as CSV instead.";
    QTest::newRow("plot_text_cells") << "plot_text" << "Plot Error" << "it holds text";
    QTest::newRow("import_bad_csv") << "import_bad" << "Import Error" << "line 2 has 1 fields, the header 2";
    QTest::newRow("import_other_ending_only") << "import_other" << "Import Error" << "None of the chosen files";
  }

  void failures_are_shown_and_change_nothing() {
    QFETCH(QString, what);
    QFETCH(QString, title);
    QFETCH(QString, text);
    TempDir dir;
    Window w;
    FeatureTable start = small_table("a");
    // The range of 400 in steps of 0.01 gives 40,000 bins, beyond the 16,384 columns a worksheet
    // can hold. Columns follow from the range, so no spectra are needed.
    if (what == "xlsx_too_wide") start = matrix_class_binned({}, "a", 0.01, 600, 1000);
    if (what == "plot_text") {
      // Begins with one row and no columns, then adds the class and a bin column at 1.0 that holds
      // a word where the plot needs a number.
      start = FeatureTable::from_matrix({}, 1, {});
      start.insert_column(0, std::string("Class"), {std::string("a")});
      start.insert_column(1, 1.0, {std::string("oops")});
    }
    const std::size_t columns = start.column_count();
    w.app->df = std::make_shared<const FeatureTable>(start);
    std::ofstream(dir / "bad.csv") << "a,b\n1\n";
    std::ofstream(dir / "a.txt") << "a\n1\n";
    if (what == "csv_missing_folder") {
      w.answer({qpath(dir / "nowhere" / "x.csv")});
      w.run(w.app->export_csv_button);
    } else if (what == "xlsx_too_wide") {
      w.answer({qpath(dir / "wide.xlsx")});
      w.run(w.app->export_excel_button);
    } else if (what == "plot_text") {
      w.run(w.app->plot_button);
    } else {
      w.answer({what == "import_bad" ? qpath(dir / "bad.csv") : qpath(dir / "a.txt")});
      w.run(w.app->import_button);
    }
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.last_box().kind, MessageKind::error);
    QCOMPARE(w.last_box().title, title);
    QVERIFY2(w.last_box().text.contains(text), qPrintable(w.last_box().text));
    QCOMPARE(w.app->df->column_count(), columns);
    QVERIFY(w.viewer->charts.empty());
    // A refused workbook must not leave a file behind. The other rows never name this file, so the
    // check holds for them as well.
    QVERIFY(!std::filesystem::exists(dir / "wide.xlsx"));
  }

  void whole_workflow() {
    TempDir dir;
    Window w;
    // Run 1, class a, normalised, to CSV.
    w.load(write_fixture(dir, "run1", 6, 100));
    w.app->normalize_var->setChecked(true);
    // The range of 5 in steps of 1 makes five bins, with centres from 100.5 to 104.5.
    w.generate_and_wait("a", "100", "105", "1");
    QCOMPARE(w.last_box().text, QString("6 spectra and 5 bins."));
    w.answer({qpath(dir / "a.csv")});
    w.run(w.app->export_csv_button);
    QCOMPARE(w.last_box().text, QString("CSV file saved."));

    // Run 2, class b, another range, to a workbook.
    w.load(write_fixture(dir, "run2", 4, 102));
    w.app->normalize_var->setChecked(false);
    // Bins from 102.5 to 107.5, so three of the six are shared with run 1.
    w.generate_and_wait("b", "102", "108", "1");
    QCOMPARE(w.last_box().text, QString("4 spectra and 6 bins."));
    w.answer({qpath(dir / "b.xlsx")});
    w.run(w.app->export_excel_button);
    QCOMPARE(w.last_box().text, QString("Excel file saved."));

    // Import both.
    w.answer({qpath(dir / "a.csv"), qpath(dir / "b.xlsx")});
    w.run(w.app->import_button);
    QCOMPARE(w.last_box().title, QString("Import Success"));
    QCOMPARE(w.last_box().text, QString("2 files imported and concatenated."));
    // Stays good to the end of the test, as the plot and the export that follow leave the window's
    // table in place.
    const FeatureTable& df = *w.app->df;
    // Rows 0 to 5 are the six spectra of run 1 and rows 6 to 9 the four of run 2. The columns are
    // the union of both ranges: 5 + 6 - 3 shared = 8 bins, after the Class column.
    QCOMPARE(df.row_count(), std::size_t{10});
    QCOMPARE(label_texts(df), (std::vector<std::string>{"Class", "100.5", "101.5", "102.5", "103.5",
                                                        "104.5", "105.5", "106.5", "107.5"}));
    QCOMPARE(std::get<std::string>(df.cell(0, 0)), std::string("a"));
    QCOMPARE(std::get<std::string>(df.cell(9, 0)), std::string("b"));
    QVERIFY(is_missing(df.cell(0, 8)));    // run 1 has no bin at 107.5
    QVERIFY(is_missing(df.cell(6, 1)));    // run 2 has none at 100.5
    QVERIFY(!is_missing(df.cell(6, 3)));
    double row_sum = 0;
    // Columns 1 to 5 are run 1's own bins. Going further would meet missing cells, which hold no
    // double, and std::get would throw.
    for (std::size_t j = 1; j < 6; ++j) row_sum += std::get<double>(df.cell(0, j));
    QVERIFY(std::abs(row_sum - 1.0) < 1e-6);  // run 1 was normalised

    // Plot: one trace per class.
    w.run(w.app->plot_button);
    QCOMPARE(w.viewer->charts.size(), std::size_t{1});
    const ChartDescription& chart = w.viewer->charts[0];
    QCOMPARE(chart.traces.size(), std::size_t{2});
    QCOMPARE(QString::fromStdString(chart.traces[0].name), QString("Class a"));
    QCOMPARE(QString::fromStdString(chart.traces[1].name), QString("Class b"));
    // One x value per bin; the Class column is not among them.
    QCOMPARE(chart.x.size(), std::size_t{8});

    // Export the combined table and read it back.
    w.answer({qpath(dir / "combined.csv")});
    w.run(w.app->export_combined_button);
    QCOMPARE(w.last_box().text, "Concatenated data saved to " + qpath(dir / "combined.csv") + ".");
    const FeatureTable back = load_table_csv(dir / "combined.csv");
    QCOMPARE(back.row_count(), std::size_t{10});
    QCOMPARE(label_texts(back), label_texts(df));
    // A missing cell has to survive the CSV file as missing and not come back as 0.
    QVERIFY(is_missing(back.cell(0, 8)));
  }

  void example_run_to_chart() {
    TempDir dir;
    Window w;
    w.load(KESTROVA_FIXTURES "/imzml/Example_Processed.imzML");
    // The range of 700 in steps of 10 makes 70 bins, the number of x values the chart must have at
    // the end.
    w.generate_and_wait("example", "100", "800", "10");
    QCOMPARE(w.last_box().text, QString("9 spectra and 70 bins."));
    w.answer({qpath(dir / "e.xlsx")});
    w.run(w.app->export_combined_button);
    w.answer({qpath(dir / "e.xlsx")});
    w.run(w.app->import_button);
    QCOMPARE(w.last_box().text, QString("1 files imported and concatenated."));
    w.run(w.app->plot_button);
    QCOMPARE(w.viewer->charts.at(0).traces.size(), std::size_t{1});
    QCOMPARE(w.viewer->charts.at(0).x.size(), std::size_t{70});
  }
};

}  // namespace kestrova

// The child of closing_during_an_export_ends_at_once_and_keeps_the_file.
int export_and_close(int argc, char** argv, const QString& target) {
  QApplication app(argc, argv);
  kestrova::Window w;
  w.app->df = std::make_shared<const kestrova::FeatureTable>(kestrova::big_table());
  w.answer({target});
  w.click(w.app->export_excel_button);
  // Printed right after the click has returned, this tells the parent whether the export was
  // really under way.
  std::cout << (w.app->table_command_running() ? "export running\n" : "export over\n");
  // The timer fires once exec is turning the event loop. Closing the window before that would come
  // too early to end the loop.
  QTimer::singleShot(0, &w.root, [&] { w.root.close(); });
  const int rc = QApplication::exec();
  std::cout << "window closed\n";
  // Called while the window and the application still exist, so their destructors do not get to
  // wait for the export. Nothing is returned after it, so it must not come back.
  kestrova::end_program(rc);
}

// Written by hand instead of with QTEST_MAIN because the same program also serves as the child
// process. The choice is made before a QApplication exists, as export_and_close makes its own and
// a process may have just one.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--export-and-close") {
    // A count of 1 shows Qt the program name alone and keeps the flag and the path out of its own
    // argument handling.
    int child_argc = 1;
    return export_and_close(child_argc, argv, QString::fromLocal8Bit(argv[2]));
  }
  QApplication app(argc, argv);
  kestrova::CommandsTest test;
  return QTest::qExec(&test, argc, argv);
}
#include "commands_test.moc"
