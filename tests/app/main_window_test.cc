// main_window_test.cc: the real window, offscreen: layout texts, Generate Matrix and closing.
#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

#include "app_window.h"
#include "kestrova/core/spectrum.h"

namespace kestrova {

// Runs the complete main window under Qt Test, with recorded boxes in place of message boxes a
// user would have to close. Each test builds its own Window, so no table, spectrum list or box
// passes from one to the next. The matrix is made by a task that ends after the click returns, so
// the tests start it and then let the QTRY macros run the event loop until a box or a table
// appears. They read the outcome from df, my_spectra and the list of boxes. The two closing tests
// instead end the window while its task runs and follow that task through the reference count of
// the spectrum list.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void layout_texts() {
    Window w;
    QCOMPARE(w.root.windowTitle(), QString("Kestrova-GUI"));
    // 1100 x 850 where the screen has room for it and a title bar; less on a smaller one (the
    // offscreen screen is 800 x 800).
    const QSize room = w.root.screen()->availableGeometry().size();
    QCOMPARE(w.root.width(), std::min(1100, room.width()));
    QVERIFY(w.root.height() <= std::min(850, room.height()));
    // The height has a range because the title bar may take up to 60 pixels. A screen 800 high
    // allows 740 to 800; from 910 upward both limits are 850 and the height is exact.
    QVERIFY(w.root.height() >= std::min(850, room.height() - 60));
    // On a screen of at least the window's least size (main_window_laptop_test gives one of
    // 1366 x 768) the whole window lies on it.
    if (room.width() >= 900 && room.height() >= 700)
      QVERIFY(w.root.screen()->availableGeometry().contains(w.root.geometry()));
    qInfo("screen %d x %d, window %d x %d", room.width(), room.height(), w.root.width(),
          w.root.height());
    QCOMPARE(w.app->frame_desc->title(), QString("About Kestrova"));
    QCOMPARE(w.app->frame_middle->title(), QString("Processing Options"));
    QCOMPARE(w.app->frame_concat->title(), QString("Concatenation/Export"));
    const QString desc = w.app->description_label->text();
    QVERIFY(desc.startsWith("Kestrova is an additional desktop tool for Tavirel, designed"));
    QVERIFY(desc.contains("\n\nFeatures:\n\u2022 Load MSI .imzML files from tissue sections or ROIs\n"));
    QVERIFY(desc.endsWith("\u2022 Concatenate multiple CSV/Excel files"));
    QStringList buttons;
    for (QPushButton* b : w.root.findChildren<QPushButton*>()) buttons << b->text();
    // findChildren walks the object tree, so this pins the number and order of the buttons as well
    // as their texts. A new button must be added here in its place in the tree.
    QCOMPARE(buttons, (QStringList{"Load imzML File", "Generate Matrix", "Plot Average Spectrum",
                                   "Export CSV", "Export Excel", "Import CSV/XLSX to Concatenate",
                                   "Export Concatenated Data"}));
    // A property that was never set reads as an invalid QVariant, whose toBool is false, so a
    // button without the accent fails here.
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
    QVERIFY(!w.app->df);
  }

  // Qt Test pairs this with generate_matrix by the _data suffix and runs that test once per row.
  // On success, columns is the bin count plus one, for the leading Class column.
  void generate_matrix_data() {
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QString>("lo");
    QTest::addColumn<QString>("hi");
    QTest::addColumn<QString>("bin");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");  // of df afterwards, -1 for none
    // All four fields are empty, yet the message names Min m/z: an empty class is no error, and
    // the minimum is reported ahead of the maximum and the bin size.
    QTest::newRow("all_empty") << "" << "" << "" << "" << "Processing Error"
                               << "Min m/z is not a number: ''" << -1;
    QTest::newRow("quarter_bins") << "a" << "1" << "2" << "0.25" << "Matrix Generated"
                                  << "0 spectra and 4 bins." << 5;
    // Blanks around a number are ignored: 1.5 to 2 in steps of 0.25 gives 2 bins, so 3 columns.
    QTest::newRow("spaces_around") << "a" << " 1.5 " << "2" << "0.25" << "Matrix Generated"
                                   << "0 spectra and 2 bins." << 3;
    // A minimum above the maximum is not an error. It gives a table with no bins, which still has
    // its Class column.
    QTest::newRow("reversed") << "a" << "2" << "1" << "0.1" << "Matrix Generated"
                              << "0 spectra and 0 bins." << 1;
    // The empty text means that generate_matrix skips the comparison of the message; the title and
    // the kind of box are still checked.
    QTest::newRow("zero_bin") << "a" << "1" << "2" << "0" << "Processing Error" << "" << -1;
    // The whole field must be a number: 2x is refused although it begins with a digit.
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
    // The hook runs inside show_message, after the box is recorded and before the call returns, so
    // it sees the window as it is while a user would still be reading the box.
    w.dialogs->on_box = [&](const ShownBox&) {
      animating_during_box = w.app->animating();
      bar_during_box = w.app->progress->value();
    };
    w.generate(cls, lo, hi, bin);
    QTRY_COMPARE(w.dialogs->boxes.size(), size_t{1});
    QCOMPARE(w.dialogs->boxes[0].title, title);
    if (!text.isEmpty()) QCOMPARE(w.dialogs->boxes[0].text, text);
    // This has to wait, since after a failure the animation may still be running when the box has
    // already been recorded.
    QTRY_VERIFY(!w.app->animating());
    QCOMPARE(w.app->progress->value(), 0);
    if (columns < 0) {
      QCOMPARE(w.dialogs->boxes[0].kind, MessageKind::error);
      QVERIFY(!w.app->df);
    } else {
      QVERIFY(!animating_during_box);
      QCOMPARE(bar_during_box, 0);
      QVERIFY(w.app->df);
      QCOMPARE(w.app->df->column_count(), std::size_t(columns));
      QCOMPARE(w.app->df->row_count(), std::size_t{0});
    }
  }

  void quarter_bins_table_labels() {
    Window w;
    w.generate("a", "1", "2", "0.25");
    QTRY_VERIFY(w.app->df != nullptr);
    const std::vector<Label> labels = w.app->df->labels();
    // The labels are the bin centres rounded to two decimals, with ties going to the even digit:
    // 1.125 becomes 1.12 and 1.375 becomes 1.38, then 1.625 becomes 1.62 and 1.875 becomes 1.88.
    const std::vector<Label> expected = {std::string("Class"), 1.12, 1.38, 1.62, 1.88};
    QCOMPARE(labels.size(), expected.size());
    for (std::size_t i = 0; i < labels.size(); ++i) QVERIFY(labels_equal(labels[i], expected[i]));
  }

  // Success stops the bar before its box opens; a failure in the task opens the box first. The
  // recorded box returns at once, so the animation can end soon after, and the bar must then be
  // back at 0.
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
    // Three copies of one spectrum give three rows, so cell(2, 0) below is the class in the last
    // row.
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
    // Comparing the pointers shows that the window still holds the very same list, not an equal
    // copy, after two matrices were made from it.
    QCOMPARE(w.app->my_spectra.get(), spectra.get());
  }

  void fields_are_named_by_their_labels() {
    Window w;
    const std::pair<QLineEdit*, QString> fields[] = {{w.app->class_entry, "Class Name"},
                                                    {w.app->mz_min_entry, "Min m/z"},
                                                    {w.app->mz_max_entry, "Max m/z"},
                                                    {w.app->bin_entry, "Bin Size"}};
    for (const auto& [field, name] : fields) {
      QLabel* label = nullptr;
      // The buddy link is what ties a label to its field. Qt also takes the accessible name of a
      // field without a name of its own from that label, so losing the link would fail both
      // checks.
      for (QLabel* l : w.app->frame_middle->findChildren<QLabel*>())
        if (l->buddy() == field) label = l;
      QVERIFY2(label, qPrintable(name));
      QCOMPARE(label->text(), name);
      // What a screen reader announces for the field.
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(field);
      QVERIFY(a);
      QCOMPARE(a->text(QAccessible::Name), name);
    }
  }

  void small_screen_keeps_every_control_whole() {
    Window w;
    const QSize minimum = w.root.minimumSizeHint();
    qInfo("least size %d x %d", minimum.width(), minimum.height());
    // The layout's own minimum must fit in 900 x 700, or the window could not shrink to the
    // smaller size tried below.
    QVERIFY2(minimum.width() <= 900 && minimum.height() <= 700,
             qPrintable(QString("%1 x %2").arg(minimum.width()).arg(minimum.height())));
    for (const QSize size : {QSize(1100, 700), QSize(900, 700)}) {
      w.root.resize(size);
      QTRY_COMPARE(w.root.size(), size);
      QVERIFY(QTest::qWaitForWindowExposed(&w.root));
      // Layout changes are delivered as posted events, so they are handled here before any control
      // is measured.
      QCoreApplication::processEvents();
      QWidget* controls[] = {w.app->class_entry,   w.app->mz_min_entry,    w.app->mz_max_entry,
                             w.app->bin_entry,     w.app->generate_button, w.app->normalize_var,
                             w.app->log_var,       w.app->progress,        w.app->progress_label};
      for (QWidget* c : controls) {
        const QString what = c->objectName() + " " + QString::number(c->width()) + "x" +
                             QString::number(c->height()) + " at " +
                             QString::number(size.width()) + "x" + QString::number(size.height());
        QVERIFY2(c->height() >= c->sizeHint().height(), qPrintable(what));
        QVERIFY2(c->width() >= c->sizeHint().width(), qPrintable(what));
      }
      for (QPushButton* b : w.root.findChildren<QPushButton*>()) {
        QVERIFY2(b->height() >= b->sizeHint().height(), qPrintable(b->text()));
        QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
        // Every button lies inside the window.
        const QRect inside = QRect(b->mapTo(&w.root, QPoint(0, 0)), b->size());
        QVERIFY2(w.root.rect().contains(inside), qPrintable(b->text()));
      }
      // The description gave up height first: it is below its own wish and scrolls.
      QVERIFY(w.app->frame_desc->height() < w.app->frame_desc->sizeHint().height());
    }
  }

  // QString holds UTF-16, where a high surrogate (D800 to DBFF) must be followed directly by a low
  // one (DC00 to DFFF). The refused rows break this with a single half, a half between letters,
  // the halves swapped, and a high half at the end. The accepted rows hold a proper pair and plain
  // accented letters.
  void class_names_that_are_not_text_are_refused_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("lone_high") << QString(QChar(0xD83D)) << false;
    QTest::newRow("lone_low_inside") << QString("ab") + QChar(0xDE00) + "c" << false;
    QTest::newRow("pair_reversed") << QString(QChar(0xDE00)) + QChar(0xD83D) << false;
    QTest::newRow("high_at_end") << QString("tumor") + QChar(0xD83D) << false;
    QTest::newRow("emoji_pair") << QString::fromUtf8("tumor \xF0\x9F\x98\x80") << true;
    QTest::newRow("accents") << QString::fromUtf8("Läsion é") << true;
  }

  void class_names_that_are_not_text_are_refused() {
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    Window w;
    // One spectrum is needed so that the table has a row from which the class can be read back.
    w.app->my_spectra = std::make_shared<SpectrumList>(
        1, Spectrum{NumericArray(std::vector<double>{1.1}), NumericArray(std::vector<float>{2}), {}});
    w.app->class_entry->setText(name);
    w.app->mz_min_entry->setText("1");
    w.app->mz_max_entry->setText("2");
    w.app->bin_entry->setText("0.5");
    w.click(w.app->generate_button);
    QTRY_COMPARE(w.dialogs->boxes.size(), size_t{1});
    if (accepted) {
      QCOMPARE(w.last_box().title, QString("Matrix Generated"));
      // fromStdString reads UTF-8, so this checks that the name survives the way into the table
      // and back unchanged.
      QCOMPARE(QString::fromStdString(std::get<std::string>(w.app->df->cell(0, 0))), name);
    } else {
      QCOMPARE(w.last_box().kind, MessageKind::error);
      QCOMPARE(w.last_box().title, QString("Processing Error"));
      QVERIFY2(w.last_box().text.startsWith("Class Name is not valid text"),
               qPrintable(w.last_box().text));
      QVERIFY(!w.app->df);
    }
    QTRY_VERIFY(!w.app->animating());
  }

  void closing_the_window_during_a_task_ends_at_once() {
    // 2e8 points: copies of one spectrum share its arrays, so they cost no memory.
    std::vector<double> mz(50000);
    // The last value is 100 + 49999 * 0.018 = 999.982, so every point lies within the range of 100
    // to 1000 asked for below.
    for (std::size_t i = 0; i < mz.size(); ++i) mz[i] = 100 + i * 0.018;
    const Spectrum one{NumericArray(std::move(mz)), NumericArray(std::vector<float>(50000, 1.0f)), {}};
    auto w = std::make_unique<Window>();
    std::weak_ptr<const SpectrumList> list;
    {
      auto spectra = std::make_shared<SpectrumList>(4000, one);
      list = spectra;
      // Moving the pointer leaves the test without a share of its own. The weak pointer adds
      // nothing to the count, so use_count shows just the window's and the task's shares.
      w->app->my_spectra = std::move(spectra);
    }
    w->generate("a", "100", "1000", "1");
    // The task has taken its snapshot of the list: the window and the task hold it.
    QTRY_COMPARE(list.use_count(), 2L);
    QVERIFY(w->root.close());
    QVERIFY(!w->root.isVisible());
    // Closing only hides the window here; the reset destroys it and gives up its share of the
    // list.
    w.reset();
    // The window's state is gone and the task, which still holds its list, was not waited for.
    QCOMPARE(list.use_count(), 1L);
    // The list expires when the task lets go of it. The wait of two minutes replaces the usual
    // five seconds because the task may have much of its work left.
    QTRY_VERIFY_WITH_TIMEOUT(list.expired(), 120000);
  }

  // Unlike the test before, this destroys the window without closing it first, and checks that the
  // task's result is not shown afterwards.
  void closing_during_a_task_drops_its_work() {
    // A task big enough to be still running when the window goes.
    std::vector<double> mz(20000);
    for (std::size_t i = 0; i < mz.size(); ++i) mz[i] = 100 + i * 0.045;
    auto w = std::make_unique<Window>();
    // This copy of the shared pointer keeps the record of boxes alive after the dialogs are
    // destroyed with the window.
    const auto boxes = w->dialogs->log;
    std::weak_ptr<const SpectrumList> list;
    {
      auto spectra = std::make_shared<SpectrumList>(
          2000, Spectrum{NumericArray(std::move(mz)), NumericArray(std::vector<float>(20000, 1.0f)),
                         {}});
      list = spectra;
      w->app->my_spectra = std::move(spectra);
    }
    // A width of 0.01 over 100 to 1000 makes 90000 bins for each of the 2000 spectra, which keeps
    // the task busy past the reset.
    w->generate("a", "100", "1000", "0.01");
    QTRY_COMPARE(list.use_count(), 2L);
    w.reset();  // destroys the app, its dialogs and the window without waiting for the task
    // A count of 1 straight after the reset proves that the task was still running: had it been
    // waited for, its share would be gone too.
    QCOMPARE(list.use_count(), 1L);
    // The task finishes its binning, then finds nobody to report to: no box, no crash.
    QTRY_VERIFY_WITH_TIMEOUT(list.expired(), 120000);
    // The list can expire before a report queued by the task is delivered, so the event loop runs
    // a little longer to let a stray box show itself.
    QTest::qWait(100);
    QVERIFY(boxes->empty());
  }
};

}  // namespace kestrova

// The class has Q_OBJECT in a .cc file, so the moc output must be included here, after the full
// class definition.
QTEST_MAIN(kestrova::MainWindowTest)
#include "main_window_test.moc"
