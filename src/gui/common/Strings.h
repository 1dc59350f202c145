// The windows' string conversions: the core speaks UTF-8 `std::string`, Qt speaks QString.
#pragma once

#include <QString>
#include <string>

namespace zp::gui {

inline QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

inline std::string S(const QString& s) {
    return s.toStdString();
}

}  // namespace zp::gui
