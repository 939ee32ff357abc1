// qt_dialogs.cc: the real message boxes and file dialogs.
#include <QFileDialog>
#include <QMessageBox>

#include "dialogs.h"

namespace kestrova {

namespace {

QStringList filters(const std::vector<FileType>& types) {
  QStringList out;
  for (const FileType& t : types) out << t.name + " (" + t.patterns + ")";
  return out;
}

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

  QString open_file(const std::vector<FileType>& types) override {
    return QFileDialog::getOpenFileName(parent_, QString(), QString(), filter_text(types));
  }

  QStringList open_files(const std::vector<FileType>& types) override {
    return QFileDialog::getOpenFileNames(parent_, QString(), QString(), filter_text(types));
  }

  QString save_file(const QString& default_suffix, const std::vector<FileType>& types) override {
    QFileDialog dialog(parent_);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(default_suffix);
    if (!types.empty()) dialog.setNameFilters(filters(types));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
  }

 private:
  QWidget* parent_;
};

}  // namespace

std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent) {
  return std::make_unique<QtDialogs>(parent);
}

}  // namespace kestrova
