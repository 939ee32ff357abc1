// qt_dialogs.cc: the real message boxes and file dialogs.
#include <QFileDialog>
#include <QMessageBox>

#include "dialogs.h"

namespace kestrova {

namespace {

// Puts Qt's modal message box and file pickers behind the Dialogs interface. The file pickers turn
// their types into Qt name filters in list order, so a filter's position is also its type's index.
// The save dialog relies on this twice: to choose the ending for a bare name and to report which
// type the user picked.
QStringList filters(const std::vector<FileType>& types) {
  QStringList out;
  for (const FileType& t : types) out << t.name + " (" + t.patterns + ")";
  return out;
}

// Qt's static pickers take one string with the filters separated by ";;", whereas setNameFilters
// takes the list itself.
QString filter_text(const std::vector<FileType>& types) { return filters(types).join(";;"); }

class QtDialogs final : public Dialogs {
 public:
  explicit QtDialogs(QWidget* parent) : parent_(parent) {}

  void show_message(MessageKind kind, const QString& title, const QString& text) override {
    const QMessageBox::Icon icon = kind == MessageKind::information ? QMessageBox::Information
                                   : kind == MessageKind::warning   ? QMessageBox::Warning
                                                                    : QMessageBox::Critical;
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent_);
    box.exec();
  }

  QString open_file(const QString& folder, const std::vector<FileType>& types) override {
    return QFileDialog::getOpenFileName(parent_, QString(), folder, filter_text(types));
  }

  QStringList open_files(const QString& folder, const std::vector<FileType>& types) override {
    return QFileDialog::getOpenFileNames(parent_, QString(), folder, filter_text(types));
  }

  // Needs its own QFileDialog object, because the static getSaveFileName has no default suffix to
  // set. The index returned is -1 when there are no types or the selected filter is not among
  // them.
  SavedFile save_file(const QString& folder, const QString& default_suffix,
                      const std::vector<FileType>& types) override {
    QFileDialog dialog(parent_);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    if (!folder.isEmpty()) dialog.setDirectory(folder);
    dialog.setDefaultSuffix(default_suffix);
    const QStringList names = filters(types);
    if (!types.empty()) {
      dialog.setNameFilters(names);
      // Replaces default_suffix, which therefore counts only when types is empty; filterSelected
      // has not fired yet for the filter shown first.
      dialog.setDefaultSuffix(suffix_of(types.front()));
      // The ending added to a bare name follows the type the user picks.
      QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                       [&dialog, &names, &types](const QString& filter) {
                         const auto at = names.indexOf(filter);
                         if (at >= 0) dialog.setDefaultSuffix(suffix_of(types[at]));
                       });
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return {dialog.selectedFiles().first(),
            types.empty() ? -1 : static_cast<int>(names.indexOf(dialog.selectedNameFilter()))};
  }

 private:
  QWidget* parent_;
};

}  // namespace

// Takes the first pattern only: "*.csv *.txt" gives "csv", while a first pattern without a leading
// "*." gives an empty suffix.
QString suffix_of(const FileType& type) {
  QString first = type.patterns.section(' ', 0, 0);
  return first.startsWith("*.") ? first.mid(2) : QString();
}

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace kestrova
