// qt_dialogs_test.cc: the real save dialog, offscreen, driven as a user would drive it.
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QtTest>

#include "dialogs.h"
#include "paths.h"
#include "temp_dir.h"

namespace kestrova {

using testing_support::TempDir;

class QtDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void save_dialog_data() {
    QTest::addColumn<int>("downs");  // presses of the down key on the file type list
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("type");
    QTest::newRow("csv_kept") << 0 << "all" << "all.csv" << 0;
    QTest::newRow("excel_picked") << 1 << "all" << "all.xlsx" << 1;
    QTest::newRow("excel_picked_ending_typed") << 1 << "all.csv" << "all.csv" << 1;
  }

  // The bare name gets the ending of the type the user picks, and the dialog opens in `folder`.
  void save_dialog() {
    QFETCH(int, downs);
    QFETCH(QString, typed);
    QFETCH(QString, file);
    QFETCH(int, type);
    TempDir dir;
    QWidget parent;
    parent.show();
    std::unique_ptr<Dialogs> dialogs = make_qt_dialogs(&parent);
    const QString folder = to_qstring(dir.path());
    QString opened_in;
    bool driven = false;
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog || driven) return;
      driven = true;
      opened_in = dialog->directory().absolutePath();
      auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      QVERIFY(types && name);
      for (int i = 0; i < downs; ++i) QTest::keyClick(types, Qt::Key_Down);
      name->setText(typed);
      QTest::keyClick(name, Qt::Key_Return);
    });
    driver.start();
    const SavedFile saved = dialogs->save_file(
        folder, "csv", {{"CSV files", "*.csv"}, {"Excel files", "*.xlsx"}});
    QVERIFY(driven);
    QCOMPARE(opened_in, folder);
    QCOMPARE(saved.path, folder + "/" + file);
    QCOMPARE(saved.type, type);
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::QtDialogsTest)
#include "qt_dialogs_test.moc"
