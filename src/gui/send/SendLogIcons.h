// The pictures of the send log's seven kinds of entry, painted at the screen's pixel ratio so
// they stay crisp at any scale (16 by 16 logical pixels).
#pragma once

#include <QPixmap>

#include "core/send/sendlog_kinds.h"

namespace zp::gui {

inline constexpr int kLogIconSize = 16;

// The picture of `kind`, `size` logical pixels square; kinds outside the table get the "mail
// sent" picture.
QPixmap LogIcon(int kind, qreal devicePixelRatio, int size = kLogIconSize);

}  // namespace zp::gui
