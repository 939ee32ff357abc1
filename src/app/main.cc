// main.cc: the window program's entry point; it takes no arguments and keeps no settings.
#include <QApplication>
#include <QMainWindow>

#include "msi_extract_app.h"

int main(int argc, char** argv) {
  int rc = 0;
  {
    QApplication app(argc, argv);
    QMainWindow root;
    {
      kestrova::MSIExtractApp kestrova(&root);
      root.show();
      rc = QApplication::exec();
    }
  }
  // Closing the window ends the program at once, whatever workers still run.
  kestrova::end_program(rc);
}
