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

// The ending a file type stands for: the first pattern without "*." ("xlsx" for "*.xlsx").
QString suffix_of(const FileType& type);

// What a save dialog returned: the name, and which of its file types was selected (an index
// into the types it was given; -1 when it had none).
struct SavedFile {
  QString path;  // empty: the user cancelled
  int type = -1;
};

// All calls are made on the GUI thread and are modal. `folder` is where a file dialog opens
// (empty: the platform's choice).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show_message(MessageKind kind, const QString& title, const QString& text) = 0;
  // An empty result means the user cancelled.
  virtual QString open_file(const QString& folder, const std::vector<FileType>& types) = 0;
  virtual QStringList open_files(const QString& folder, const std::vector<FileType>& types) = 0;
  // A name typed without an extension gets the selected type's ending, or `default_suffix`
  // ("csv") when there are no types.
  virtual SavedFile save_file(const QString& folder, const QString& default_suffix,
                              const std::vector<FileType>& types) = 0;
};

// The platform's QMessageBox and QFileDialog, over `parent`.
std::unique_ptr<Dialogs> make_qt_dialogs(QWidget* parent);

}  // namespace kestrova
