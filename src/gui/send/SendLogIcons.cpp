/*
 * Paints each log picture with vector shapes into a transparent pixmap, so one set of drawing code
 * serves every size. LogIcon scales the painter so that all shapes are given in a 16 by 16 space,
 * then picks the shapes by kind. Envelope and Badge draw the bases that several kinds share, and
 * the switch adds the marks on top.
 */
#include "send/SendLogIcons.h"

#include <QPainter>
#include <QPainterPath>

namespace zp::gui {
namespace {

// Leaves its own pen and brush set, so callers choose a new pen before adding their mark.
void Envelope(QPainter& p, const QColor& paper) {
    p.setPen(QPen(QColor(60, 60, 60), 1.0));
    p.setBrush(paper);
    p.drawRect(QRectF(1.5, 4.5, 13, 9));
    p.drawPolyline(QPolygonF({QPointF(1.5, 4.5), QPointF(8, 9.5), QPointF(14.5, 4.5)}));
}

void Badge(QPainter& p, const QColor& fill, const QString& mark) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    QFont f = p.font();
    // The size is in the scaled 16-unit space, so the mark grows with the picture: at size 48 it
    // is 33 logical pixels.
    f.setPixelSize(11);
    f.setBold(true);
    p.setFont(f);
    // Text is drawn with the pen, which was switched off above to give the circle no outline.
    p.setPen(Qt::white);
    p.drawText(QRectF(1, 1, 14, 14), Qt::AlignCenter, mark);
}

}  // namespace

QPixmap LogIcon(int kind, qreal devicePixelRatio, int size) {
    // The pixmap holds device pixels: size 48 at ratio 2 gives 96 by 96. Setting the ratio
    // afterwards lets the painter work in logical units, 48 by 48 here.
    QPixmap pm(QSize(size, size) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / double(kLogIconSize), size / double(kLogIconSize));
    switch (kind) {
        case lkMsg:
            Badge(p, QColor(40, 90, 200), "i");
            break;
        case lkConnecting: {
            // Two plugs meeting.
            p.setPen(QPen(QColor(0, 120, 60), 2.0, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(1.5, 8), QPointF(6, 8));
            p.drawLine(QPointF(10, 8), QPointF(14.5, 8));
            p.setBrush(QColor(0, 160, 80));
            // The plug bodies are filled without an outline and drawn after the cables, so they
            // cover the cable ends: the left cable runs to x = 6 and its body starts at 5.
            p.setPen(Qt::NoPen);
            p.drawRoundedRect(QRectF(5, 4.5, 3, 7), 1, 1);
            p.drawRoundedRect(QRectF(8.5, 4.5, 3, 7), 1, 1);
            break;
        }
        case lkMXResolve: {
            // A magnifying glass.
            p.setPen(QPen(QColor(30, 30, 120), 2.0, Qt::SolidLine, Qt::RoundCap));
            p.setBrush(QColor(200, 225, 255));
            p.drawEllipse(QRectF(2, 2, 8, 8));
            p.drawLine(QPointF(9.5, 9.5), QPointF(14, 14));
            break;
        }
        case lkMXError:
            Badge(p, QColor(160, 30, 30), "?");
            break;
        case lkSendingMail: {
            Envelope(p, QColor(255, 250, 220));
            p.setPen(QPen(QColor(0, 100, 200), 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(9, 1.5), QPointF(15, 1.5));
            p.drawLine(QPointF(13, 0.2), QPointF(15, 1.5));
            break;
        }
        case lkSendError: {
            // The empty mark leaves a bare disc, and the white cross is drawn as two lines.
            Badge(p, QColor(190, 20, 20), "");
            p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(5, 5), QPointF(11, 11));
            p.drawLine(QPointF(11, 5), QPointF(5, 11));
            break;
        }
        case lkMailSent:
        default: {
            Envelope(p, QColor(240, 248, 255));
            p.setPen(QPen(QColor(0, 140, 40), 2.0, Qt::SolidLine, Qt::RoundCap));
            p.drawPolyline(QPolygonF({QPointF(8, 11), QPointF(10.5, 14), QPointF(15, 8)}));
            break;
        }
    }
    return pm;
}

}  // namespace zp::gui
