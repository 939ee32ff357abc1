// main.cc: the window program's entry point; it takes no arguments and keeps no settings.
#include <cstdio>
#include <cstdlib>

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
  // Workers still running hold only their own data and a detached context; end them with the
  // process instead of waiting, so closing the window ends the program at once.
  std::fflush(nullptr);
  std::quick_exit(rc);
}
