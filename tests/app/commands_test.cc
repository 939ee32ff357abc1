// commands_test.cc: the five table buttons, and the whole workflow from runs to combined table.
#include <fstream>

#include <QCheckBox>
#include <QtTest>

#include "app_window.h"
#include "imzml_fixture.h"
#include "kestrova/core/binning.h"
#include "kestrova/files/table_files.h"
#include "temp_dir.h"

namespace kestrova {

using testing_support::FixtureRun;
using testing_support::grid_spectra;
using testing_support::TempDir;
using testing_support::write_run;

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

QString write_fixture(const TempDir& dir, const std::string& name, int spectra, double mz_from) {
  FixtureRun run;
  run.spectra = grid_spectra(spectra, 4, 20, mz_from, 0.5);
  return qpath(write_run(dir.path(), name, run).imzml);
}

FeatureTable small_table(const std::string& cls) {
  const std::vector<Spectrum> s = {
      {NumericArray(std::vector<double>{1.0, 1.6}), NumericArray(std::vector<float>{1, 2}), {}}};
  return matrix_class_binned(s, cls, 0.25, 1, 2);
}

std::vector<std::string> label_texts(const FeatureTable& t) {
  std::vector<std::string> out;
  for (const Label& l : t.labels())
    out.push_back(std::holds_alternative<std::string>(l) ? std::get<std::string>(l) : "#");
  return out;
}

}  // namespace

class CommandsTest : public QObject {
  Q_OBJECT

  using Command = void (MSIExtractApp::*)();

 private slots:
  void warnings_without_a_table_data() {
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
    w.click(buttons[command]);
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.last_box().kind, MessageKind::warning);
    QCOMPARE(w.last_box().title, QString("Warning"));
    QCOMPARE(w.last_box().text, text);
    QVERIFY(w.dialogs->calls.empty());
    QVERIFY(w.viewer->charts.empty());
  }

  void dialogs_and_cancels() {
    Window w;
    w.app->df = small_table("a");
    // Each dialog cancelled: nothing shown, nothing changed.
    for (QPushButton* b : {w.app->export_csv_button, w.app->export_excel_button,
                           w.app->import_button, w.app->export_combined_button})
      w.click(b);
    QVERIFY(w.dialogs->boxes.empty());
    QCOMPARE(w.app->df->column_count(), std::size_t{5});
    QCOMPARE(w.dialogs->calls.size(), std::size_t{4});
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
    w.app->df = small_table("a");
    struct Case { QPushButton* button; std::string file; QString text; bool csv; };
    const Case cases[] = {
        {w.app->export_csv_button, "a.csv", "CSV file saved.", true},
        {w.app->export_excel_button, "a.xlsx", "Excel file saved.", false},
        {w.app->export_combined_button, "c.csv", "", true},
        {w.app->export_combined_button, "c.xlsx", "", false},
        {w.app->export_combined_button, "c.data", "", false},  // any other ending: a workbook
    };
    for (const Case& c : cases) {
      const QString path = qpath(dir / c.file);
      w.answer({path});
      w.click(c.button);
      QCOMPARE(w.last_box().title, QString("Export"));
      QCOMPARE(w.last_box().text,
               c.text.isEmpty() ? "Concatenated data saved to " + path + "." : c.text);
      const FeatureTable back =
          c.csv ? load_table_csv(dir / c.file) : load_table_xlsx(dir / c.file);
      QCOMPARE(back.row_count(), std::size_t{1});
      QCOMPARE(back.column_count(), std::size_t{5});
    }
  }

  void failures_are_shown_and_change_nothing_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::newRow("export_to_missing_folder") << "csv_missing_folder" << "Export Error" << "cannot create";
    QTest::newRow("workbook_too_wide") << "xlsx_too_wide" << "Export Error" << "Export it as CSV instead.";
    QTest::newRow("plot_text_cells") << "plot_text" << "Plot Error" << "it holds text";
    QTest::newRow("import_bad_csv") << "import_bad" << "Import Error" << "line 2 has 1 fields, the header 2";
    QTest::newRow("import_upper_case_only") << "import_upper" << "Import Error" << "None of the chosen files";
  }

  void failures_are_shown_and_change_nothing() {
    QFETCH(QString, what);
    QFETCH(QString, title);
    QFETCH(QString, text);
    TempDir dir;
    Window w;
    FeatureTable start = small_table("a");
    if (what == "xlsx_too_wide") start = matrix_class_binned({}, "a", 0.01, 600, 1000);
    if (what == "plot_text") {
      start = FeatureTable::from_matrix({}, 1, {});
      start.insert_column(0, std::string("Class"), {std::string("a")});
      start.insert_column(1, 1.0, {std::string("oops")});
    }
    const std::size_t columns = start.column_count();
    w.app->df = start;
    std::ofstream(dir / "bad.csv") << "a,b\n1\n";
    std::ofstream(dir / "A.CSV") << "a\n1\n";
    if (what == "csv_missing_folder") {
      w.answer({qpath(dir / "nowhere" / "x.csv")});
      w.click(w.app->export_csv_button);
    } else if (what == "xlsx_too_wide") {
      w.answer({qpath(dir / "wide.xlsx")});
      w.click(w.app->export_excel_button);
    } else if (what == "plot_text") {
      w.click(w.app->plot_button);
    } else {
      w.answer({what == "import_bad" ? qpath(dir / "bad.csv") : qpath(dir / "A.CSV")});
      w.click(w.app->import_button);
    }
    QCOMPARE(w.dialogs->boxes.size(), std::size_t{1});
    QCOMPARE(w.last_box().kind, MessageKind::error);
    QCOMPARE(w.last_box().title, title);
    QVERIFY2(w.last_box().text.contains(text), qPrintable(w.last_box().text));
    QCOMPARE(w.app->df->column_count(), columns);
    QVERIFY(w.viewer->charts.empty());
    QVERIFY(!std::filesystem::exists(dir / "wide.xlsx"));
  }

  void whole_workflow() {
    TempDir dir;
    Window w;
    // Run 1, class a, normalised, to CSV.
    w.load(write_fixture(dir, "run1", 6, 100));
    w.app->normalize_var->setChecked(true);
    w.generate_and_wait("a", "100", "105", "1");
    QCOMPARE(w.last_box().text, QString("6 spectra and 5 bins."));
    w.answer({qpath(dir / "a.csv")});
    w.click(w.app->export_csv_button);
    QCOMPARE(w.last_box().text, QString("CSV file saved."));

    // Run 2, class b, another range, to a workbook.
    w.load(write_fixture(dir, "run2", 4, 102));
    w.app->normalize_var->setChecked(false);
    w.generate_and_wait("b", "102", "108", "1");
    QCOMPARE(w.last_box().text, QString("4 spectra and 6 bins."));
    w.answer({qpath(dir / "b.xlsx")});
    w.click(w.app->export_excel_button);
    QCOMPARE(w.last_box().text, QString("Excel file saved."));

    // Import both.
    w.answer({qpath(dir / "a.csv"), qpath(dir / "b.xlsx")});
    w.click(w.app->import_button);
    QCOMPARE(w.last_box().title, QString("Import Success"));
    QCOMPARE(w.last_box().text, QString("2 files imported and concatenated."));
    const FeatureTable& df = *w.app->df;
    QCOMPARE(df.row_count(), std::size_t{10});
    QCOMPARE(label_texts(df), (std::vector<std::string>{"Class", "100.5", "101.5", "102.5", "103.5",
                                                        "104.5", "105.5", "106.5", "107.5"}));
    QCOMPARE(std::get<std::string>(df.cell(0, 0)), std::string("a"));
    QCOMPARE(std::get<std::string>(df.cell(9, 0)), std::string("b"));
    QVERIFY(is_missing(df.cell(0, 8)));    // run 1 has no bin at 107.5
    QVERIFY(is_missing(df.cell(6, 1)));    // run 2 has none at 100.5
    QVERIFY(!is_missing(df.cell(6, 3)));
    double row_sum = 0;
    for (std::size_t j = 1; j < 6; ++j) row_sum += std::get<double>(df.cell(0, j));
    QVERIFY(std::abs(row_sum - 1.0) < 1e-6);  // run 1 was normalised

    // Plot: one trace per class.
    w.click(w.app->plot_button);
    QCOMPARE(w.viewer->charts.size(), std::size_t{1});
    const ChartDescription& chart = w.viewer->charts[0];
    QCOMPARE(chart.traces.size(), std::size_t{2});
    QCOMPARE(QString::fromStdString(chart.traces[0].name), QString("Class a"));
    QCOMPARE(QString::fromStdString(chart.traces[1].name), QString("Class b"));
    QCOMPARE(chart.x.size(), std::size_t{8});

    // Export the combined table and read it back.
    w.answer({qpath(dir / "combined.csv")});
    w.click(w.app->export_combined_button);
    QCOMPARE(w.last_box().text, "Concatenated data saved to " + qpath(dir / "combined.csv") + ".");
    const FeatureTable back = load_table_csv(dir / "combined.csv");
    QCOMPARE(back.row_count(), std::size_t{10});
    QCOMPARE(label_texts(back), label_texts(df));
    QVERIFY(is_missing(back.cell(0, 8)));
  }

  void example_run_to_chart() {
    TempDir dir;
    Window w;
    w.load(KESTROVA_FIXTURES "/imzml/Example_Processed.imzML");
    w.generate_and_wait("example", "100", "800", "10");
    QCOMPARE(w.last_box().text, QString("9 spectra and 70 bins."));
    w.answer({qpath(dir / "e.xlsx")});
    w.click(w.app->export_combined_button);
    w.answer({qpath(dir / "e.xlsx")});
    w.click(w.app->import_button);
    QCOMPARE(w.last_box().text, QString("1 files imported and concatenated."));
    w.click(w.app->plot_button);
    QCOMPARE(w.viewer->charts.at(0).traces.size(), std::size_t{1});
    QCOMPARE(w.viewer->charts.at(0).x.size(), std::size_t{70});
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::CommandsTest)
#include "commands_test.moc"
