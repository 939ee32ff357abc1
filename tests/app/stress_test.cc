// stress_test.cc: many loads and matrix tasks in quick succession; at the end the spectrum list
// and the table are each one complete result and every task showed its box.
#include <QtTest>

#include "app_window.h"
#include "imzml_fixture.h"
#include "temp_dir.h"

namespace kestrova {

using testing_support::FixtureRun;
using testing_support::TempDir;
using testing_support::write_run;

class StressTest : public QObject {
  Q_OBJECT

 private slots:
  void loads_and_matrices_at_once() {
    TempDir dir;
    // Run r has sizes[r] spectra, every intensity equal to r + 1, so a mix would show.
    const int sizes[] = {40, 90, 150};
    QStringList runs;
    for (int r = 0; r < 3; ++r) {
      FixtureRun run;
      for (int i = 0; i < sizes[r]; ++i)
        run.spectra.push_back({{100.25, 101.25, 102.25}, {r + 1.0, r + 1.0, r + 1.0},
                               Pixel{i + 1, 1, 1}});
      runs << QString::fromStdString(write_run(dir.path(), "run" + std::to_string(r), run).imzml.string());
    }
    Window w;
    const int rounds = 40;
    for (int i = 0; i < rounds; ++i) {
      w.answer({runs[i % 3]});
      w.click(w.app->load_button);
      // Bin widths 1 or 0.5 over 100..103: 3 or 6 bins; the class names the width.
      const bool half = i % 2;
      w.generate(half ? "w0.5" : "w1", "100", "103", half ? "0.5" : "1");
      if (i % 7 == 0) QTest::qWait(1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.dialogs->boxes.size(), std::size_t(2 * rounds), 60000);
    int loads = 0, matrices = 0;
    for (const ShownBox& b : w.dialogs->boxes) {
      if (b.title == "Success") ++loads;
      if (b.title == "Matrix Generated") {
        ++matrices;
        QVERIFY2(b.text.contains(QRegularExpression("^(0|40|90|150) spectra and (3|6) bins\\.$")),
                 qPrintable(b.text));
      }
    }
    QCOMPARE(loads, rounds);
    QCOMPARE(matrices, rounds);

    // One whole run, never a mix or a part.
    const SpectrumList& list = *w.app->my_spectra;
    const int r = static_cast<int>(list.front().intensities.at(0)) - 1;
    QCOMPARE(static_cast<int>(list.size()), sizes[r]);
    for (const Spectrum& s : list) QCOMPARE(s.intensities.at(0), r + 1.0);

    // One whole table: its class, its bin count and its cells agree with each other.
    const FeatureTable& df = *w.app->df;
    const std::string cls = df.row_count() ? std::get<std::string>(df.cell(0, 0)) : "";
    if (df.row_count()) {
      QCOMPARE(df.column_count(), std::size_t(cls == "w0.5" ? 7 : 4));
      const float value = std::get<float>(df.cell(0, 1));
      for (std::size_t i = 0; i < df.row_count(); ++i) {
        QCOMPARE(std::get<std::string>(df.cell(i, 0)), cls);
        QCOMPARE(std::get<float>(df.cell(i, 1)), value);
      }
    }
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::StressTest)
#include "stress_test.moc"
