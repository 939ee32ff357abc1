// dialogs.h: every message box and file dialog of the window goes through this seam, so tests
// can answer dialogs and read each box shown.
#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

class QWidget;

namespace kestrova {

enum class MessageKind { information, warning, error };

struct FileType {
  QString name;      // "imzML files"
  QString patterns;  // "*.imzML", or several separated by spaces
};

// All calls are made on the GUI thread and are modal.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show_message(MessageKind kind, const QString& title, const QString& text) = 0;
  // An empty result means the user cancelled.
  virtual QString open_file(const std::vector<FileType>& types) = 0;
  virtual QStringList open_files(const std::vector<FileType>& types) = 0;
  // `default_suffix` ("csv") is added to a name typed without an extension.
  virtual QString save_file(const QString& default_suffix, const std::vector<FileType>& types) = 0;
};

// The platform's QMessageBox and QFileDialog, over `parent`.
std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent);

}  // namespace kestrova
