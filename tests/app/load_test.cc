// load_test.cc: Load imzML File on the real window: progress, boxes, failures and the guard.
#include <QDeadlineTimer>
#include <QLabel>
#include <QProgressBar>
#include <QtTest>

#include "app_window.h"
#include "imzml_fixture.h"
#include "temp_dir.h"

namespace kestrova {

using testing_support::FixtureRun;
using testing_support::grid_spectra;
using testing_support::TempDir;
using testing_support::write_run;

namespace {

QString write(const TempDir& dir, const std::string& name, int spectra,
              std::function<void(FixtureRun&)> change = {}) {
  FixtureRun run;
  run.spectra = grid_spectra(spectra, 10, 6);
  if (change) change(run);
  return QString::fromStdString(write_run(dir.path(), name, run).imzml.string());
}

// The distinct percents a load of `total` spectra shows, in order.
QList<int> expected_percents(int total) {
  QList<int> out;
  for (int idx = 0; idx < total; ++idx) {
    const int p = static_cast<int>(static_cast<double>(idx + 1) / total * 100);
    if (out.isEmpty() || out.back() != p) out << p;
  }
  return out;
}

// Whether this process has `file` open (Linux: a link in /proc/self/fd points to it).
bool file_is_open(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec) == file) return true;
  }
  return false;
}

}  // namespace

class LoadTest : public QObject {
  Q_OBJECT

 private slots:
  void progress_and_success_data() {
    QTest::addColumn<int>("total");
    QTest::newRow("three") << 3;
    QTest::newRow("hundred") << 100;
    QTest::newRow("none") << 0;
  }

  void progress_and_success() {
    QFETCH(int, total);
    TempDir dir;
    Window w;
    QList<int> bar;
    QStringList labels;
    QObject::connect(w.app->progress, &QProgressBar::valueChanged, [&](int v) { bar << v; });
    int bar_during_box = -1;
    w.dialogs->on_box = [&](const ShownBox&) { bar_during_box = w.app->progress->value(); };
    const QString path = write(dir, "run", total);
    w.answer({path});
    w.click(w.app->load_button);
    QCOMPARE(w.dialogs->calls.at(0).types.at(0).name, QString("imzML files"));
    QCOMPARE(w.dialogs->calls.at(0).types.at(0).patterns, QString("*.imzML"));
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.last_box().title, QString("Success"));
    QCOMPARE(w.last_box().text, QString::number(total) + " spectra loaded.");
    QCOMPARE(w.app->my_spectra->size(), std::size_t(total));
    QList<int> shown = expected_percents(total);
    QCOMPARE(bar_during_box, total ? 100 : 0);
    if (total) shown << 0;  // back to 0 once the box is dismissed
    QCOMPARE(bar, shown);
    if (total == 3) QCOMPARE(shown, (QList<int>{33, 66, 100, 0}));
    if (total == 100) QVERIFY(shown.contains(28) && !shown.contains(29));
    QCOMPARE(w.app->progress_label->text(), QString("Progress: 0%"));
    QCOMPARE(w.app->filepath, path);
  }

  void cancel_changes_only_filepath() {
    TempDir dir;
    Window w;
    w.answer({write(dir, "run", 2)});
    w.click(w.app->load_button);
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{1});
    const auto before = w.app->my_spectra;
    QVERIFY(!w.app->filepath.isEmpty());
    w.answer({});
    w.click(w.app->load_button);
    QTest::qWait(50);
    QVERIFY(w.app->filepath.isEmpty());
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.app->my_spectra, before);
  }

  void failure_keeps_the_earlier_list() {
    TempDir dir;
    Window w;
    w.answer({write(dir, "good", 4)});
    w.click(w.app->load_button);
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{1});
    const auto earlier = w.app->my_spectra;

    // One bad run fails at open (no .ibd), the other half-way through (a damaged array).
    const QString no_ibd = write(dir, "lonely", 3);
    std::filesystem::remove(dir / "lonely.ibd");
    const QString damaged = write(dir, "damaged", 5, [](FixtureRun& r) {
      r.zlib = true;
      r.edit_xml = [](std::string& x) {
        // The fourth spectrum's intensity array claims one value fewer than its stream holds.
        std::size_t at = 0;
        for (int i = 0; i < 4; ++i) at = x.find("<spectrum ", at + 1);
        const std::string from = "name=\"external array length\" value=\"6\"";
        x.replace(x.find(from, at), from.size(), "name=\"external array length\" value=\"5\"");
      };
    });
    for (const QString& bad : {no_ibd, damaged}) {
      const std::size_t boxes = w.dialogs->boxes.size();
      w.answer({bad});
      w.click(w.app->load_button);
      QTRY_COMPARE(w.dialogs->boxes.size(), boxes + 1);
      QCOMPARE(w.last_box().title, QString("Error"));
      QCOMPARE(w.last_box().kind, MessageKind::error);
      QVERIFY2(w.last_box().text.contains(bad.section('/', -1)), qPrintable(w.last_box().text));
      QCOMPARE(w.app->my_spectra, earlier);
      QCOMPARE(w.app->progress->value(), 0);
      QCOMPARE(w.app->progress_label->text(), QString("Progress: 0%"));
    }
    QVERIFY2(w.dialogs->boxes.back().text.contains("spectrum 3"), qPrintable(w.last_box().text));
  }

  void matrix_task_during_a_load_bins_the_earlier_list() {
    TempDir dir;
    Window w;
    w.answer({write(dir, "first", 2)});
    w.click(w.app->load_button);
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{1});

    // The second run's UUID differs, so its load stops at the warning box; a Generate Matrix
    // pressed while that box is open runs to its end before the load goes on.
    w.answer({write(dir, "second", 7, [](FixtureRun& r) {
      r.ibd_uuid = "ffffffffffffffffffffffffffffffff";
    })});
    QString matrix_text;
    w.dialogs->on_box = [&](const ShownBox& box) {
      if (box.title != "Warning") return;
      w.generate("a", "100", "105", "1");
      QTRY_VERIFY(!w.dialogs->boxes.empty() && w.dialogs->boxes.back().title == "Matrix Generated");
      matrix_text = w.dialogs->boxes.back().text;
    };
    w.click(w.app->load_button);
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{4});
    QCOMPARE(w.dialogs->boxes.at(1).title, QString("Warning"));
    QVERIFY(w.dialogs->boxes.at(1).text.contains("may not belong together"));
    QCOMPARE(matrix_text, QString("2 spectra and 5 bins."));
    QCOMPARE(w.last_box().text, QString("7 spectra loaded."));
    QCOMPARE(w.app->df->row_count(), std::size_t{2});
  }

  // A run whose writer refers to a param group it never defines still loads; the user is told
  // once what was ignored, before the count.
  void undefined_group_is_one_warning_then_the_load() {
    TempDir dir;
    Window w;
    w.answer({write(dir, "r", 3, [](FixtureRun& r) {
      testing_support::refer_to_undefined_group(r, "spectrum");
    })});
    w.click(w.app->load_button);
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{2});
    QCOMPARE(w.dialogs->boxes.at(0).title, QString("Warning"));
    QVERIFY2(w.dialogs->boxes.at(0).text.contains("'spectrum'"),
             qPrintable(w.dialogs->boxes.at(0).text));
    QCOMPARE(w.last_box().text, QString("3 spectra loaded."));
    QCOMPARE(w.app->my_spectra->size(), std::size_t{3});
  }

  void example_runs_give_nine_rows_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("continuous") << "Example_Continuous.imzML";
    QTest::newRow("processed") << "Example_Processed.imzML";
  }

  void example_runs_give_nine_rows() {
    QFETCH(QString, file);
    Window w;
    w.answer({QString(KESTROVA_FIXTURES "/imzml/") + file});
    w.click(w.app->load_button);
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.last_box().text, QString("9 spectra loaded."));
    w.generate("tumor", "100", "800", "1");
    QTRY_COMPARE(w.dialogs->boxes.size(), std::size_t{2});
    QCOMPARE(w.last_box().text, QString("9 spectra and 700 bins."));
    QCOMPARE(w.app->df->row_count(), std::size_t{9});
  }

  void second_load_replaces_the_list() {
    TempDir dir;
    // Run r has counts[r] spectra whose intensities are all r + 1, at m/z 100.25 and 101.25.
    const int counts[] = {3, 5};
    QString runs[2];
    for (int r = 0; r < 2; ++r)
      runs[r] = write(dir, "run" + std::to_string(r), 0, [&](FixtureRun& run) {
        for (int i = 0; i < counts[r]; ++i)
          run.spectra.push_back({{100.25, 101.25}, {r + 1.0, r + 1.0}, Pixel{i + 1, r + 1, 1}});
      });
    Window w;
    w.load(runs[0]);
    const auto first = w.app->my_spectra;
    QCOMPARE(first->size(), std::size_t{3});
    w.generate_and_wait("a", "100", "102", "1");
    QCOMPARE(w.last_box().text, QString("3 spectra and 2 bins."));

    w.load(runs[1]);
    QCOMPARE(w.last_box().text, QString("5 spectra loaded."));
    QCOMPARE(w.app->filepath, runs[1]);
    const SpectrumList& list = *w.app->my_spectra;
    QCOMPARE(list.size(), std::size_t{5});
    for (std::size_t i = 0; i < list.size(); ++i) {
      QCOMPARE(list[i].intensities.at(0), 2.0);
      QCOMPARE(list[i].mzs.at(1), 101.25);
      QCOMPARE(list[i].pixel, (Pixel{static_cast<std::int64_t>(i) + 1, 2, 1}));
    }
    // The earlier list was replaced, not edited, and the table stays until the next Generate.
    QCOMPARE(first->size(), std::size_t{3});
    QCOMPARE(first->at(0).intensities.at(0), 1.0);
    QCOMPARE(w.app->df->row_count(), std::size_t{3});
    w.generate_and_wait("b", "100", "102", "1");
    QCOMPARE(w.last_box().text, QString("5 spectra and 2 bins."));
  }

  void closing_during_a_load() {
    TempDir dir;
    const QString big = write(dir, "big", 6000, [](FixtureRun& r) {
      for (auto& s : r.spectra) s.mzs.resize(s.intensities.size());
    });
    const std::filesystem::path ibd = dir / "big.ibd";
    auto w = std::make_unique<Window>();
    const auto boxes = w->dialogs->log;
    w->answer({big});
    w->click(w->app->load_button);
    // Closed while the load runs: its reader has the data file open.
    QDeadlineTimer deadline(20000);
    while (!file_is_open(ibd) && !deadline.hasExpired()) QCoreApplication::processEvents();
    QVERIFY(file_is_open(ibd));
    QCOMPARE(w->app->my_spectra->size(), std::size_t{0});
    w.reset();
    QVERIFY2(boxes->empty(), "the load ended before the window closed");
    // The load stops (its data file is closed) and shows nothing to a window that is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!file_is_open(ibd), 60000);
    QTest::qWait(50);
    QVERIFY(boxes->empty());
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::LoadTest)
#include "load_test.moc"
