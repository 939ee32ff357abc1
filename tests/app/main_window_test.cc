// main_window_test.cc: the real window, offscreen: layout texts, Generate Matrix and closing.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QElapsedTimer>
#include <QtTest>

#include "app_window.h"
#include "kestrova/core/spectrum.h"

namespace kestrova {

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void layout_texts() {
    Window w;
    QCOMPARE(w.root.windowTitle(), QString("Kestrova-GUI"));
    QCOMPARE(w.root.size(), QSize(1100, 850));
    QCOMPARE(w.app->frame_desc->title(), QString("About Kestrova"));
    QCOMPARE(w.app->frame_middle->title(), QString("Processing Options"));
    QCOMPARE(w.app->frame_concat->title(), QString("Concatenation/Export"));
    const QString desc = w.app->description_label->text();
    QVERIFY(desc.startsWith("Kestrova is an additional desktop tool for Tavirel, designed"));
    QVERIFY(desc.contains("\n\nFeatures:\n\u2022 Load MSI .imzML files from tissue sections or ROIs\n"));
    QVERIFY(desc.endsWith("\u2022 Concatenate multiple CSV/Excel files"));
    QStringList buttons;
    for (QPushButton* b : w.root.findChildren<QPushButton*>()) buttons << b->text();
    QCOMPARE(buttons, (QStringList{"Load imzML File", "Generate Matrix", "Plot Average Spectrum",
                                   "Export CSV", "Export Excel", "Import CSV/XLSX to Concatenate",
                                   "Export Concatenated Data"}));
    for (QPushButton* b : w.root.findChildren<QPushButton*>())
      QCOMPARE(b->property("accent").toBool(), true);
    QCOMPARE(w.app->progress->width(), 500);
    QCOMPARE(w.app->progress->maximum(), 100);
    QVERIFY(!w.app->progress->isTextVisible());
    QCOMPARE(w.app->progress_label->text(), QString("Progress: 0%"));
    QCOMPARE(w.app->normalize_var->text(), QString("Normalize"));
    QCOMPARE(w.app->log_var->text(), QString("Log Transform"));
    for (QLineEdit* e : {w.app->class_entry, w.app->mz_min_entry, w.app->mz_max_entry,
                         w.app->bin_entry})
      QVERIFY(e->text().isEmpty());
    QVERIFY(!w.app->df.has_value());
  }

  void generate_matrix_data() {
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QString>("lo");
    QTest::addColumn<QString>("hi");
    QTest::addColumn<QString>("bin");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");  // of df afterwards, -1 for none
    QTest::newRow("all_empty") << "" << "" << "" << "" << "Processing Error"
                               << "Min m/z is not a number: ''" << -1;
    QTest::newRow("quarter_bins") << "a" << "1" << "2" << "0.25" << "Matrix Generated"
                                  << "0 spectra and 4 bins." << 5;
    QTest::newRow("spaces_around") << "a" << " 1.5 " << "2" << "0.25" << "Matrix Generated"
                                   << "0 spectra and 2 bins." << 3;
    QTest::newRow("reversed") << "a" << "2" << "1" << "0.1" << "Matrix Generated"
                              << "0 spectra and 0 bins." << 1;
    QTest::newRow("zero_bin") << "a" << "1" << "2" << "0" << "Processing Error" << "" << -1;
    QTest::newRow("bad_max") << "a" << "1" << "2x" << "0.1" << "Processing Error"
                             << "Max m/z is not a number: '2x'" << -1;
  }

  void generate_matrix() {
    QFETCH(QString, cls);
    QFETCH(QString, lo);
    QFETCH(QString, hi);
    QFETCH(QString, bin);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, columns);
    Window w;
    // What the window shows while the box is open: on success the bar has stopped first.
    bool animating_during_box = false;
    int bar_during_box = -1;
    w.dialogs->on_box = [&](const ShownBox&) {
      animating_during_box = w.app->animating();
      bar_during_box = w.app->progress->value();
    };
    w.generate(cls, lo, hi, bin);
    QTRY_COMPARE(w.dialogs->boxes.size(), size_t{1});
    QCOMPARE(w.dialogs->boxes[0].title, title);
    if (!text.isEmpty()) QCOMPARE(w.dialogs->boxes[0].text, text);
    QTRY_VERIFY(!w.app->animating());
    QCOMPARE(w.app->progress->value(), 0);
    if (columns < 0) {
      QCOMPARE(w.dialogs->boxes[0].kind, MessageKind::error);
      QVERIFY(!w.app->df.has_value());
    } else {
      QVERIFY(!animating_during_box);
      QCOMPARE(bar_during_box, 0);
      QVERIFY(w.app->df.has_value());
      QCOMPARE(w.app->df->column_count(), std::size_t(columns));
      QCOMPARE(w.app->df->row_count(), std::size_t{0});
    }
  }

  void quarter_bins_table_labels() {
    Window w;
    w.generate("a", "1", "2", "0.25");
    QTRY_VERIFY(w.app->df.has_value());
    const std::vector<Label> labels = w.app->df->labels();
    const std::vector<Label> expected = {std::string("Class"), 1.12, 1.38, 1.62, 1.88};
    QCOMPARE(labels.size(), expected.size());
    for (std::size_t i = 0; i < labels.size(); ++i) QVERIFY(labels_equal(labels[i], expected[i]));
  }

  void failure_after_animation_started_keeps_it_running_behind_the_box() {
    Window w;
    bool animating_during_box = false;
    w.dialogs->on_box = [&](const ShownBox&) { animating_during_box = w.app->animating(); };
    w.generate("a", "1", "2", "0");  // the fields parse; the bin count fails
    QTRY_COMPARE(w.dialogs->boxes.size(), size_t{1});
    QVERIFY(animating_during_box);
    QTRY_VERIFY(!w.app->animating());
    QCOMPARE(w.app->progress->value(), 0);
  }

  void second_generate_replaces_df_and_keeps_spectra() {
    Window w;
    auto spectra = std::make_shared<SpectrumList>(
        3, Spectrum{NumericArray(std::vector<double>{1.1, 1.6}),
                    NumericArray(std::vector<float>{2, 3}), {}});
    w.app->my_spectra = spectra;
    w.generate("", "1", "2", "0.25");
    QTRY_COMPARE(w.dialogs->boxes.size(), size_t{1});
    QCOMPARE(w.dialogs->boxes[0].text, QString("3 spectra and 4 bins."));
    QCOMPARE(std::get<std::string>(w.app->df->cell(2, 0)), std::string());
    w.generate("b", "1", "2", "0.5");
    QTRY_COMPARE(w.dialogs->boxes.size(), size_t{2});
    QCOMPARE(w.dialogs->boxes[1].text, QString("3 spectra and 2 bins."));
    QCOMPARE(std::get<std::string>(w.app->df->cell(0, 0)), std::string("b"));
    QCOMPARE(w.app->my_spectra.get(), spectra.get());
  }

  void closing_the_window_during_a_task_ends_at_once() {
    // 2e8 points: copies of one spectrum share its arrays, so they cost no memory.
    std::vector<double> mz(50000);
    for (std::size_t i = 0; i < mz.size(); ++i) mz[i] = 100 + i * 0.018;
    const Spectrum one{NumericArray(std::move(mz)), NumericArray(std::vector<float>(50000, 1.0f)), {}};
    auto w = std::make_unique<Window>();
    w->app->my_spectra = std::make_shared<SpectrumList>(4000, one);
    w->generate("a", "100", "1000", "1");
    QTRY_VERIFY(w->app->animating());
    QVERIFY(w->root.close());
    QVERIFY(!w->root.isVisible());
    QVERIFY2(w->dialogs->boxes.empty(), "the task is still running");
    QElapsedTimer timer;
    timer.start();
    w.reset();
    // The window's state goes without waiting for the task; the process may end right after.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed()) + " ms"));
  }

  void closing_during_a_task_drops_its_work() {
    // A task big enough to be still running when the window goes.
    std::vector<double> mz(20000);
    for (std::size_t i = 0; i < mz.size(); ++i) mz[i] = 100 + i * 0.045;
    auto spectra = std::make_shared<SpectrumList>(
        2000, Spectrum{NumericArray(std::move(mz)), NumericArray(std::vector<float>(20000, 1.0f)),
                       {}});
    auto w = std::make_unique<Window>();
    ScriptedDialogs* dialogs = w->dialogs;
    w->app->my_spectra = spectra;
    w->generate("a", "100", "1000", "0.01");
    QTest::qWait(20);
    const std::size_t boxes_before = dialogs->boxes.size();
    QCOMPARE(boxes_before, std::size_t{0});
    w.reset();  // destroys the app, its dialogs and the window without waiting for the task
    QTest::qWait(1500);  // the task finishes meanwhile and finds nobody to report to
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::MainWindowTest)
#include "main_window_test.moc"
