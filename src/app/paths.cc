// paths.cc: QString to std::filesystem::path and back, right on POSIX and on Windows.
#include "paths.h"

#include <string>

#include <QByteArray>

namespace kestrova {

std::filesystem::path to_path(const QString& name) {
  const QByteArray utf8 = name.toUtf8();
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()),
                    static_cast<std::size_t>(utf8.size())));
}

QString to_qstring(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()),
                           static_cast<qsizetype>(utf8.size()));
}

}  // namespace kestrova
