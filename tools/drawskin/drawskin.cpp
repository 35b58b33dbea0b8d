// Draws the built-in skins of both windows: background, title, the picture buttons
// (normal and highlighted), the small pictures, the about picture and the icon. Pictures
// with words come once per language column, into the folders tc/, en/ and sc/, their
// captions taken from the language tables.
// Usage: drawskin <output folder> [kilnstick|slabwise]   (run with QT_QPA_PLATFORM=offscreen)
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "resources/kilnstick_language.h"
#include "resources/slabwise_language.h"

namespace {

// The two accent globals below start from kAmber and kEmber, so this palette has to stay above
// them. Slabwise's pictures borrow from it as well: kLine and kInk for its buttons, kCharcoal for
// the name on its about page.
const QColor kCharcoal(0x2b, 0x2d, 0x33);
const QColor kEmber(0xe2, 0x5b, 0x22);
const QColor kAmber(0xf5, 0xa6, 0x23);
const QColor kPaper(0xf6, 0xf3, 0xee);
const QColor kLine(0xd9, 0xd3, 0xca);
const QColor kInk(0x3a, 0x3c, 0x42);

// The root of all output, set in main before the first picture is saved. Names handed to save are
// resolved against it.
QString g_out;
// Latin letters from DejaVu; ideographs in the regional forms of the column drawn.
QStringList g_families = {"DejaVu Sans", "Noto Sans"};
// The highlighted faces' gradient; Slabwise's skin swaps in its own pair.
QColor g_accentLight = kAmber;
// drawFace reads both accents at the moment it paints, so a skin has to set its pair before its
// first menuButton or functionButton call.
QColor g_accentDark = kEmber;

// Missing parent folders are made on the way, so a name such as en/kilnstick_title.png needs no
// preparation. QImage takes the file format from the suffix. A failure is printed and returned as
// false; callers gather the result with &=, which does not short-circuit, so the remaining
// pictures are still written after one has failed.
bool save(const QImage& image, const QString& name) {
    QString path = QDir(g_out).filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path)) {
        std::fprintf(stderr, "drawskin: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// A new QImage has uninitialised pixels, so the fill is needed. What no painter touches later
// stays transparent, which is how rounded buttons and tiles get their clear corners.
QImage canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Render hints belong to a single painter, not to the image, so each picture calls this right
// after opening its own.
void smooth(QPainter& p) { p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform); }

// Reads g_families at the time of the call, so useColumn has to have run for the column being
// drawn. The size is cut to whole pixels: 14.96 becomes 14.
QFont uiFont(double pixels, int weight = QFont::DemiBold) {
    QFont f;
    f.setFamilies(g_families);
    f.setPixelSize(static_cast<int>(pixels));
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// Largest font up to `pixels` that fits the text into `width`.
QFont fitted(const QString& text, double pixels, int width, int weight = QFont::DemiBold) {
    // Goes down by half a pixel and measures each try. Because uiFont cuts the fraction off, 14.96
    // and 14.46 both measure the 14 pixel font. The loop stops above 7; the fallback after it is
    // returned unmeasured, so at 7 pixels a long text may still be wider than the given width. A
    // starting size of 7 or less goes straight to that fallback.
    for (double px = pixels; px > 7; px -= 0.5) {
        QFont f = uiFont(px, weight);
        if (QFontMetrics(f).horizontalAdvance(text) <= width) return f;
    }
    return uiFont(7, weight);
}

// ---- language columns

struct Column {
    int index;            // column of the language tables
    const char* folder;   // where its pictures go
    const char* cjkFamily;
};
// index must agree with the order of texts in the language tables and of the strings in Words.
// English has no CJK family, hence the null. The pictures outside the language folders are drawn
// with kColumns[1], so English has to stay second.
constexpr Column kColumns[] = {{0, "tc", "Noto Sans CJK TC"}, {1, "en", nullptr}, {2, "sc", "Noto Sans CJK SC"}};

// Words of the pictures that no table key holds: traditional, English, simplified.
using Words = std::array<const char*, 3>;

// Builds the list anew, so no family of the column before remains in it. Families are tried in
// order: for tc the list is DejaVu Sans, Noto Sans CJK TC, Noto Sans, and for en the middle one
// drops out. It must run before any text of the column is measured or drawn.
void useColumn(const Column& c) {
    g_families = {"DejaVu Sans"};
    if (c.cjkFamily) g_families << c.cjkFamily;
    g_families << "Noto Sans";
}

// Gives a path relative to g_out, for example en/about_1.png; save creates the folder.
QString inColumn(const Column& c, const QString& name) { return QString("%1/%2").arg(c.folder, name); }

// The literals are read as UTF-8, so the compiler has to store narrow strings in that encoding, or
// the Chinese words come out garbled.
QString word(const Words& w, const Column& c) { return QString::fromUtf8(w[static_cast<size_t>(c.index)]); }

// The numeric value of the key serves directly as the row of the table, so the enum and the
// entries must keep the same order and length. The text is passed with its length, so it needs no
// terminating zero, and fromUtf16 copies it into the QString.
QString kilnstickText(kv::KilnstickText key, const Column& c) {
    const auto text = kv::kilnstickLanguageEntries()[static_cast<size_t>(key)].texts[static_cast<size_t>(c.index)];
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The same lookup in Slabwise's table, with the same rule that the key's value is the row number.
QString slabwiseText(kv::SlabwiseText key, const Column& c) {
    const auto text = kv::slabwiseLanguageEntries()[static_cast<size_t>(key)].texts[static_cast<size_t>(c.index)];
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// ---- icons, drawn into a square box

void drawDisc(QPainter& p, QPointF c, double r, const QColor& ring, bool onDark = false) {
    // The focal point lies 0.3 r up and to the left of the centre, so the disc looks lit from
    // there. The layers go on from the largest to the smallest, each over the one before: the
    // face, the sheen at 0.95 r, the coloured ring at 0.36 r and the white hole at 0.13 r.
    QRadialGradient g(c, r, c - QPointF(r * 0.3, r * 0.3));
    g.setColorAt(0.0, QColor(0xff, 0xff, 0xff));
    g.setColorAt(0.6, QColor(0xdc, 0xe1, 0xe8));
    g.setColorAt(1.0, QColor(0xa9, 0xb1, 0xbd));
    // The outline grows with the disc but keeps at least one pixel: r = 110 gives about 7.9, and
    // anything up to r = 14 gives 1. On a dark ground it turns to translucent white, since the
    // grey would hardly show.
    p.setPen(QPen(onDark ? QColor(255, 255, 255, 200) : QColor(0x7b, 0x84, 0x91), std::max(1.0, r / 14)));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
    // a rainbow sheen across the data side
    QConicalGradient sheen(c, 35);
    // The stops run once around the centre, starting at 35 degrees. Those from 0.50 to 0.74 repeat
    // those from 0.00 to 0.24 half a turn later, giving two coloured wedges opposite each other.
    // In between the alpha is zero, so the grey face shows through, and the first and last stops
    // match, so no seam appears.
    sheen.setColorAt(0.00, QColor(255, 255, 255, 0));
    sheen.setColorAt(0.08, QColor(140, 200, 255, 90));
    sheen.setColorAt(0.16, QColor(255, 220, 140, 90));
    sheen.setColorAt(0.24, QColor(255, 255, 255, 0));
    sheen.setColorAt(0.50, QColor(255, 255, 255, 0));
    sheen.setColorAt(0.58, QColor(140, 200, 255, 90));
    sheen.setColorAt(0.66, QColor(255, 220, 140, 90));
    sheen.setColorAt(0.74, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(sheen);
    p.drawEllipse(c, r * 0.95, r * 0.95);
    // Of this circle only a band from 0.13 r to 0.36 r stays visible, because the white hole is
    // painted over its middle.
    p.setBrush(ring);
    p.drawEllipse(c, r * 0.36, r * 0.36);
    p.setBrush(QColor(255, 255, 255));
    p.setPen(QPen(QColor(0x7b, 0x84, 0x91), std::max(1.0, r / 20)));
    p.drawEllipse(c, r * 0.13, r * 0.13);
}

void drawStick(QPainter& p, QRectF box, const QColor& body, const QColor& accent) {
    // a USB stick lying on its side: connector left, body right
    double h = box.height() * 0.42;
    // The plug takes 0.22 of the width and the shell 0.78; the shell is moved one pixel to the
    // left so that the two overlap and no gap shows at the joint. In a box of 150 by 110 the plug
    // is 33 wide, the shell 117 wide and h is 46.2. Both are centred on the box's middle line, so
    // a taller box only adds space above and below.
    QRectF plug(box.left(), box.center().y() - h * 0.32, box.width() * 0.22, h * 0.64);
    QRectF shell(plug.right() - 1, box.center().y() - h / 2, box.width() * 0.78, h);
    p.setPen(QPen(QColor(0x7b, 0x84, 0x91), 1.2));
    p.setBrush(QColor(0xe4, 0xe7, 0xeb));
    p.drawRect(plug);
    p.setBrush(QColor(0x7b, 0x84, 0x91));
    p.setPen(Qt::NoPen);
    // The two holes mirror each other about the middle of the plug: the upper one spans 0.25 to
    // 0.43 of its height, the lower one 0.57 to 0.75.
    p.drawRect(QRectF(plug.left() + plug.width() * 0.25, plug.top() + plug.height() * 0.25, plug.width() * 0.2, plug.height() * 0.18));
    p.drawRect(QRectF(plug.left() + plug.width() * 0.25, plug.bottom() - plug.height() * 0.43, plug.width() * 0.2, plug.height() * 0.18));
    p.setBrush(body);
    p.drawRoundedRect(shell, h * 0.22, h * 0.22);
    p.setBrush(accent);
    p.drawEllipse(QPointF(shell.right() - h * 0.32, shell.center().y()), h * 0.1, h * 0.1);
}

void drawFolder(QPainter& p, QRectF b, const QColor& fill, const QColor& edge) {
    // The back with its tab is painted first in a darker shade. The front panel then covers it
    // from 0.36 of the height downwards, so only the strip with the tab stays visible. The painter
    // keeps its pen between the two, which gives both the same edge.
    QPainterPath back;
    back.moveTo(b.left(), b.top() + b.height() * 0.12);
    back.lineTo(b.left() + b.width() * 0.38, b.top() + b.height() * 0.12);
    back.lineTo(b.left() + b.width() * 0.46, b.top() + b.height() * 0.24);
    back.lineTo(b.right(), b.top() + b.height() * 0.24);
    back.lineTo(b.right(), b.bottom());
    back.lineTo(b.left(), b.bottom());
    back.closeSubpath();
    p.setPen(QPen(edge, 1.4));
    p.setBrush(fill.darker(115));
    p.drawPath(back);
    QPainterPath front;
    front.moveTo(b.left(), b.top() + b.height() * 0.36);
    front.lineTo(b.right(), b.top() + b.height() * 0.36);
    front.lineTo(b.right(), b.bottom());
    front.lineTo(b.left(), b.bottom());
    front.closeSubpath();
    p.setBrush(fill);
    p.drawPath(front);
}

void drawDocument(QPainter& p, QRectF b, const QColor& edge, const QColor& badge, const QString& text) {
    // The page outline cuts off its top right corner by this length, and the small grey shape
    // drawn later fills the cut as the turned-down corner. Both have to use the same fold to meet.
    double fold = b.width() * 0.28;
    QPainterPath page;
    page.moveTo(b.left(), b.top());
    page.lineTo(b.right() - fold, b.top());
    page.lineTo(b.right(), b.top() + fold);
    page.lineTo(b.right(), b.bottom());
    page.lineTo(b.left(), b.bottom());
    page.closeSubpath();
    p.setPen(QPen(edge, 1.4));
    p.setBrush(Qt::white);
    p.drawPath(page);
    QPainterPath corner;
    corner.moveTo(b.right() - fold, b.top());
    corner.lineTo(b.right() - fold, b.top() + fold);
    corner.lineTo(b.right(), b.top() + fold);
    p.setBrush(QColor(0xe4, 0xe7, 0xeb));
    p.drawPath(corner);
    // The badge sticks out to the left of the page by 0.12 of its width, so callers must leave
    // room there. iconImageBurn, for example, starts the page at 0.08 of the icon, more than the
    // overhang of 0.12 x 0.42, about 0.05.
    QRectF tag(b.left() - b.width() * 0.12, b.bottom() - b.height() * 0.42, b.width() * 0.86, b.height() * 0.28);
    p.setPen(Qt::NoPen);
    p.setBrush(badge);
    p.drawRoundedRect(tag, 3, 3);
    p.setPen(Qt::white);
    // On an 88 pixel high function button the badges are between 7 and 8 pixels high, so the size
    // asked for is below 7. The loop in fitted then never runs, and the text is set at its floor
    // of 7 pixels.
    p.setFont(fitted(text, tag.height() * 0.8, static_cast<int>(tag.width() - 4), QFont::Bold));
    p.drawText(tag, Qt::AlignCenter, text);
}

void drawArrow(QPainter& p, QPointF from, QPointF to, const QColor& color, double width) {
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(from, to);
    // The direction comes from atan2, so the head turns with the line whichever way it points. The
    // tip lies 0.6 s beyond the end point, which is 1.44 line widths, so the arrow is longer than
    // from and to suggest. The two barbs sit 2.3 radians, about 132 degrees, to either side of the
    // direction and therefore behind the end point.
    double a = std::atan2(to.y() - from.y(), to.x() - from.x());
    double s = width * 2.4;
    QPolygonF head;
    head << to + QPointF(std::cos(a) * s * 0.6, std::sin(a) * s * 0.6)
         << to + QPointF(std::cos(a + 2.3) * s, std::sin(a + 2.3) * s)
         << to + QPointF(std::cos(a - 2.3) * s, std::sin(a - 2.3) * s);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPolygon(head);
}

void drawGear(QPainter& p, QPointF c, double r, const QColor& color) {
    QPainterPath gear;
    const int teeth = 8;
    // Sixteen sectors of 22.5 degrees go round the centre, the even ones at the full radius and
    // the odd ones at 0.78 of it. Each adds its first and last point, so the step from one radius
    // to the next becomes the straight flank of a tooth. Only the first point may be a moveTo;
    // another one would break the outline into pieces.
    for (int i = 0; i < teeth * 2; ++i) {
        double a0 = M_PI * i / teeth, a1 = M_PI * (i + 1) / teeth;
        double rr = (i % 2 == 0) ? r : r * 0.78;
        QPointF p0 = c + QPointF(std::cos(a0) * rr, std::sin(a0) * rr);
        QPointF p1 = c + QPointF(std::cos(a1) * rr, std::sin(a1) * rr);
        if (i == 0) gear.moveTo(p0); else gear.lineTo(p0);
        gear.lineTo(p1);
    }
    gear.closeSubpath();
    // Under odd-even filling an area enclosed twice stays empty. The inner ellipse therefore
    // becomes a hole, and what was painted before shows through it.
    gear.addEllipse(c, r * 0.34, r * 0.34);
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(gear);
}

void drawFlame(QPainter& p, QRectF b, bool light) {
    // Three curves form a closed outline: from the tip down the right side to the bottom, up the
    // left side to a point 0.08 of the width left of the centre at 0.3 of the height, and from
    // there back to the tip. That last short curve makes the notch beside the tip.
    QPainterPath outer;
    outer.moveTo(b.center().x(), b.top());
    outer.cubicTo(b.right() + b.width() * 0.05, b.top() + b.height() * 0.42, b.right(), b.bottom(), b.center().x(), b.bottom());
    outer.cubicTo(b.left(), b.bottom(), b.left() - b.width() * 0.05, b.top() + b.height() * 0.5, b.center().x() - b.width() * 0.08, b.top() + b.height() * 0.3);
    outer.cubicTo(b.center().x() - b.width() * 0.02, b.top() + b.height() * 0.45, b.center().x() + b.width() * 0.06, b.top() + b.height() * 0.25, b.center().x(), b.top());
    QLinearGradient g(b.topLeft(), b.bottomLeft());
    g.setColorAt(0, light ? QColor(255, 236, 179) : kAmber);
    g.setColorAt(1, light ? QColor(255, 255, 255) : kEmber);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(outer);
    // The core starts at 0.48 of the height and is 0.48 high, so it ends at 0.96 and leaves a rim
    // of the outer flame below it.
    QRectF inner(b.left() + b.width() * 0.3, b.top() + b.height() * 0.48, b.width() * 0.4, b.height() * 0.48);
    QPainterPath core;
    core.moveTo(inner.center().x(), inner.top());
    core.cubicTo(inner.right(), inner.top() + inner.height() * 0.5, inner.right(), inner.bottom(), inner.center().x(), inner.bottom());
    core.cubicTo(inner.left(), inner.bottom(), inner.left(), inner.top() + inner.height() * 0.5, inner.center().x(), inner.top());
    p.setBrush(light ? QColor(255, 200, 120) : QColor(255, 232, 160));
    p.drawPath(core);
}

// ---- picture buttons

using IconPainter = std::function<void(QPainter&, QRectF, bool highlighted)>;

// The face of a picture button: white with a grey edge, or an ember gradient when highlighted.
void drawFace(QPainter& p, QRectF face, double radius, bool highlighted, const QPen& highlightedEdge,
              const QColor& normalFill) {
    // The caller's edge and fill each count in one state only: highlightedEdge here, where the
    // fill is the accent gradient, and normalFill below, where the edge is kLine. menuButton
    // passes Qt::NoPen and so has no outline when highlighted.
    if (highlighted) {
        QLinearGradient g(face.topLeft(), face.bottomLeft());
        g.setColorAt(0, g_accentLight);
        g.setColorAt(1, g_accentDark);
        p.setPen(highlightedEdge);
        p.setBrush(g);
    } else {
        p.setPen(QPen(kLine, 1.5));
        p.setBrush(normalFill);
    }
    p.drawRoundedRect(face, radius, radius);
}

// The icon sits above the caption. At 88 pixels high it is a square of about 45.8 from y = 7 to
// 52.8, and the text box runs from 56.3 to 84.5, inside the face that ends at 86.5. A change to
// one share of the height has to keep these three in order.
QImage functionButton(int w, int h, const QString& caption, const IconPainter& icon, bool highlighted) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    // A stroke is centred on its outline. Moving the face in by 1.5 pixels keeps the whole line
    // within the image; at the very border half of it would be cut off.
    drawFace(p, QRectF(1.5, 1.5, w - 3, h - 3), 8, highlighted, QPen(kEmber.darker(120), 1.5), Qt::white);
    double iconSize = h * 0.52;
    icon(p, QRectF((w - iconSize) / 2, h * 0.08, iconSize, iconSize), highlighted);
    QRectF textBox(6, h * 0.64, w - 12, h * 0.32);
    p.setPen(highlighted ? Qt::white : kInk);
    // Asks for 14.96 pixels on an 88 pixel button and goes down until the caption fits on one
    // line, so long captions of one language come out smaller than those of another.
    p.setFont(fitted(caption, h * 0.17, static_cast<int>(textBox.width())));
    p.drawText(textBox, Qt::AlignCenter, caption);
    return image;
}

QImage menuButton(int w, int h, const QString& caption, const IconPainter& icon, bool highlighted) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    // The radius is just under half the height, which makes the ends round: for h = 40 it is 18,
    // against half a face height of 18.5. The normal fill is slightly translucent, so the window's
    // background shines through.
    drawFace(p, QRectF(1.5, 1.5, w - 3, h - 3), h / 2.0 - 2, highlighted, Qt::NoPen, QColor(255, 255, 255, 235));
    double iconSize = h * 0.62;
    icon(p, QRectF(h * 0.35, (h - iconSize) / 2, iconSize, iconSize), highlighted);
    // The text starts 8 pixels after the icon and keeps the icon's left margin free on the right.
    // For 160 by 40 the margin is 14 and the icon 24.8, so the text starts at 46.8 and has 99.2
    // pixels.
    QRectF textBox(h * 0.35 + iconSize + 8, 0, w - (h * 0.35 + iconSize + 8) - h * 0.35, h);
    p.setPen(highlighted ? Qt::white : kInk);
    p.setFont(fitted(caption, h * 0.36, static_cast<int>(textBox.width())));
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, caption);
    return image;
}

// The highlighted face is itself amber to ember, so an ember ring would sink into it; charcoal
// takes its place. The other Kilnstick icons swap their ember parts in the same way.
void iconSingleDisc(QPainter& p, QRectF b, bool hl) { drawDisc(p, b.center(), b.width() * 0.48, hl ? kCharcoal : kEmber, hl); }

void iconMultiDisc(QPainter& p, QRectF b, bool hl) {
    // With a radius of 0.34 of the width the outer discs touch the sides of the box, their centres
    // at 0.34 and 0.66. The middle one, at 0.5, overlaps both. Drawing order decides the stacking:
    // it lies over the left disc and under the right one.
    double r = b.width() * 0.34;
    drawDisc(p, QPointF(b.left() + r, b.center().y() + r * 0.3), r, hl ? kCharcoal : kEmber, hl);
    drawDisc(p, QPointF(b.center().x(), b.center().y() - r * 0.25), r, hl ? kCharcoal : kAmber, hl);
    drawDisc(p, QPointF(b.right() - r, b.center().y() + r * 0.3), r, hl ? kCharcoal : kEmber, hl);
}

// An "i" in a ring, the mark of both About buttons.
void drawInfoMark(QPainter& p, QRectF b, const QColor& c) {
    // The ring's radius of 0.42 plus half its line, 0.045, gives 0.465 of the width, so the mark
    // stays inside its box. The dot and the stem are measured from the ring's radius and scale
    // with it.
    p.setPen(QPen(c, b.width() * 0.09));
    p.setBrush(Qt::NoBrush);
    double r = b.width() * 0.42;
    p.drawEllipse(b.center(), r, r);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(b.center().x(), b.center().y() - r * 0.45), r * 0.13, r * 0.13);
    p.drawRoundedRect(QRectF(b.center().x() - r * 0.11, b.center().y() - r * 0.15, r * 0.22, r * 0.7), 2, 2);
}

void iconAbout(QPainter& p, QRectF b, bool hl) { drawInfoMark(p, b, hl ? Qt::white : kEmber); }

void iconImageBurn(QPainter& p, QRectF b, bool hl) {
    // This layout is shared with iconDiscCopy and iconFolderBurn: the source at the top left, the
    // arrow at 0.72 of the height, the stick at the bottom right. The arrow and stick coordinates
    // are repeated in all three, so a change belongs in each of them if the buttons are to stay
    // alike.
    drawDocument(p, QRectF(b.left() + b.width() * 0.08, b.top() + b.height() * 0.06, b.width() * 0.42, b.height() * 0.56),
                 hl ? kCharcoal : QColor(0x7b, 0x84, 0x91), hl ? kCharcoal : kEmber, "ISO");
    drawArrow(p, QPointF(b.left() + b.width() * 0.3, b.top() + b.height() * 0.72), QPointF(b.left() + b.width() * 0.52, b.top() + b.height() * 0.72),
              hl ? Qt::white : kAmber, b.width() * 0.05);
    // Painted after the arrow, whose tip reaches 0.52 + 1.44 x 0.05 = 0.592 of the width. That is
    // past the stick's left edge at 0.55, so the plug covers the tip.
    drawStick(p, QRectF(b.left() + b.width() * 0.55, b.top() + b.height() * 0.5, b.width() * 0.45, b.height() * 0.45), hl ? kCharcoal : kEmber, kAmber);
}

void iconDiscCopy(QPainter& p, QRectF b, bool hl) {
    drawDisc(p, QPointF(b.left() + b.width() * 0.28, b.top() + b.height() * 0.3), b.width() * 0.26, hl ? kCharcoal : kEmber, hl);
    drawArrow(p, QPointF(b.left() + b.width() * 0.3, b.top() + b.height() * 0.72), QPointF(b.left() + b.width() * 0.52, b.top() + b.height() * 0.72),
              hl ? Qt::white : kAmber, b.width() * 0.05);
    drawStick(p, QRectF(b.left() + b.width() * 0.55, b.top() + b.height() * 0.5, b.width() * 0.45, b.height() * 0.45), hl ? kCharcoal : kEmber, kAmber);
}

void iconFolderBurn(QPainter& p, QRectF b, bool hl) {
    drawFolder(p, QRectF(b.left() + b.width() * 0.04, b.top() + b.height() * 0.06, b.width() * 0.5, b.height() * 0.46),
               hl ? QColor(255, 236, 179) : kAmber, hl ? kCharcoal : kEmber.darker(110));
    drawArrow(p, QPointF(b.left() + b.width() * 0.3, b.top() + b.height() * 0.72), QPointF(b.left() + b.width() * 0.52, b.top() + b.height() * 0.72),
              hl ? Qt::white : kAmber, b.width() * 0.05);
    drawStick(p, QRectF(b.left() + b.width() * 0.55, b.top() + b.height() * 0.5, b.width() * 0.45, b.height() * 0.45), hl ? kCharcoal : kEmber, kAmber);
}

// The reverse of the burning icons: the stick is the source at the top left, the arrow points
// straight down, and the document is the result at the lower right.
void iconSaveImage(QPainter& p, QRectF b, bool hl) {
    drawStick(p, QRectF(b.left(), b.top() + b.height() * 0.02, b.width() * 0.45, b.height() * 0.45), hl ? kCharcoal : kEmber, kAmber);
    drawArrow(p, QPointF(b.left() + b.width() * 0.22, b.top() + b.height() * 0.45), QPointF(b.left() + b.width() * 0.22, b.top() + b.height() * 0.78),
              hl ? Qt::white : kAmber, b.width() * 0.05);
    drawDocument(p, QRectF(b.left() + b.width() * 0.5, b.top() + b.height() * 0.36, b.width() * 0.42, b.height() * 0.6),
                 hl ? kCharcoal : QColor(0x7b, 0x84, 0x91), hl ? kCharcoal : kEmber, "ISO");
}

void iconMultiBurn(QPainter& p, QRectF b, bool hl) {
    drawDocument(p, QRectF(b.left() + b.width() * 0.08, b.top() + b.height() * 0.06, b.width() * 0.4, b.height() * 0.56),
                 hl ? kCharcoal : QColor(0x7b, 0x84, 0x91), hl ? kCharcoal : kEmber, "ISO");
    drawArrow(p, QPointF(b.left() + b.width() * 0.3, b.top() + b.height() * 0.76), QPointF(b.left() + b.width() * 0.48, b.top() + b.height() * 0.76),
              hl ? Qt::white : kAmber, b.width() * 0.05);
    // iconMultiDisc measures everything from the box it is given, so in this half-size square its
    // discs get a radius of 0.34 x 0.5 = 0.17 of the whole icon's width.
    QRectF discs(b.left() + b.width() * 0.5, b.top() + b.height() * 0.3, b.width() * 0.5, b.height() * 0.5);
    iconMultiDisc(p, discs, hl);
}

void iconMultiSetting(QPainter& p, QRectF b, bool hl) {
    iconMultiDisc(p, QRectF(b.left(), b.top(), b.width() * 0.72, b.height() * 0.72), hl);
    // The gear's centre lies one radius in from the right and bottom edges, so its teeth just
    // reach them. It comes last and covers part of the right-hand disc.
    drawGear(p, QPointF(b.right() - b.width() * 0.22, b.bottom() - b.height() * 0.22), b.width() * 0.22, hl ? Qt::white : kCharcoal);
}

// ---- whole pictures

QImage background(int w, int h) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, kPaper);
    g.setColorAt(1, QColor(0xe9, 0xe4, 0xdc));
    p.fillRect(image.rect(), g);
    // faint concentric rings in the corner, like the tracks of a disc
    p.setBrush(Qt::NoBrush);
    // The centre lies outside the picture, 40 to the right and 60 below its corner, so only arcs
    // are seen. The radii go from 160 to 498 in steps of 26; the corner is about 72 away, so even
    // the smallest ring enters the picture. The pen has kEmber's values written out with an alpha
    // of 14, so it does not follow a change of kEmber.
    for (int i = 0; i < 14; ++i) {
        p.setPen(QPen(QColor(226, 91, 34, 14), 1.2));
        p.drawEllipse(QPointF(w + 40, h + 60), 160.0 + i * 26, 160.0 + i * 26);
    }
    return image;
}

// The band across the top of a window: a dark gradient, a glowing edge, the tool's mark,
// its name and a line of what it does.
struct TitleLook {
    // Holds what differs between the two tools' bands, while titleBand keeps the common geometry.
    // title and slabTitle fill it by position, so moving a field means changing both of them.
    QColor from, middle, to;    // the band's gradient, left to right
    QColor glowTop, glowBottom; // the bottom edge
    // In pixels, and it has to lie to the right of what mark paints: Kilnstick's flame ends at 56
    // + 0.42 x 70 = 85.4 and its name starts at 96.
    double nameLeft;
    const char* name;
    QString tagline;
    std::function<void(QPainter&, int w, int h)> mark;
};

QImage titleBand(int w, int h, const TitleLook& look) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, look.from);
    g.setColorAt(0.65, look.middle);
    g.setColorAt(1, look.to);
    p.fillRect(image.rect(), g);
    // The glow covers just the last four rows. Both text boxes end at h - 4, so the words are
    // centred in the part of the band above it.
    QLinearGradient glow(0, h - 4, 0, h);
    glow.setColorAt(0, look.glowTop);
    glow.setColorAt(1, look.glowBottom);
    p.fillRect(QRectF(0, h - 4, w, 4), glow);
    // The mark leaves its own pen and brush in the painter, so everything painted after it sets
    // its own pen and font.
    look.mark(p, w, h);
    p.setPen(Qt::white);
    // The name is not passed through fitted: at h = 70 it is set at 32 pixels, and its box is half
    // the band's width. A longer name has to be checked against that by eye. The spacing of 104 is
    // in percent of the normal letter advance.
    QFont f = uiFont(h * 0.46, QFont::Bold);
    f.setLetterSpacing(QFont::PercentageSpacing, 104);
    p.setFont(f);
    p.drawText(QRectF(look.nameLeft, 0, w * 0.5, h - 4), Qt::AlignVCenter | Qt::AlignLeft, look.name);
    p.setPen(QColor(255, 255, 255, 170));
    p.setFont(uiFont(h * 0.2, QFont::Normal));
    p.drawText(QRectF(w * 0.5, 0, w * 0.5 - 20, h - 4), Qt::AlignVCenter | Qt::AlignRight, look.tagline);
    return image;
}

const Words kKilnstickTagline = {"光碟映像檔  \u2192  KV 隨身碟", "disc images  \u2192  KV flash drives",
                                 "光盘镜像  \u2192  KV U 盘"};

QImage title(int w, int h, const Column& c) {
    return titleBand(w, h, {kCharcoal, QColor(0x3b, 0x33, 0x30), kEmber.darker(130), kAmber, kEmber, 96, "Kilnstick",
                            word(kKilnstickTagline, c), [](QPainter& p, int, int hh) {
                                // The disc's centre at hh / 2 - 2 is y = 33 for a band of 70, the
                                // middle of the 66 rows above the glow. It spans about x = 20 to
                                // 68, and the flame, starting at 56, is laid over its right side.
                                drawDisc(p, QPointF(44, hh / 2.0 - 2), hh * 0.34, kEmber, true);
                                drawFlame(p, QRectF(56, 6, hh * 0.42, hh * 0.56), false);
                            }});
}

QImage discPicture(int size, bool fixed) {
    QImage image = canvas(size, size);
    QPainter p(&image);
    smooth(p);
    drawDisc(p, QPointF(size / 2.0, size / 2.0), size * 0.46, fixed ? QColor(0x9a, 0xa1, 0xab) : kEmber);
    if (fixed) {
        // a padlock: this disc is write-protected
        QRectF body(size * 0.52, size * 0.56, size * 0.4, size * 0.34);
        p.setPen(QPen(QColor(0xb3, 0x26, 0x1e), size * 0.07));
        p.setBrush(Qt::NoBrush);
        // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock, so 0 to 180
        // * 16 is the upper half of the ellipse. Its ends stop 0.07 of the body's height above the
        // body, under one pixel at size 36. The default square cap of the 2.5 pixel pen bridges
        // that gap, and the body is painted afterwards over the ends.
        p.drawArc(QRectF(body.left() + body.width() * 0.18, body.top() - body.height() * 0.62, body.width() * 0.64, body.height() * 1.1), 0, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xb3, 0x26, 0x1e));
        p.drawRoundedRect(body, 2, 2);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(body.center().x(), body.center().y() - 1), size * 0.04, size * 0.04);
    }
    return image;
}

// The About page: the tool's art in a soft halo on the left, its name, an accent bar and
// a sentence on what it does.
struct AboutLook {
    // Gives the hue only: aboutPage replaces its alpha with 60 in the middle and 0 at the rim.
    QColor halo;
    QColor barFrom, barTo;
    const char* name;
    QString blurb;
    std::function<void(QPainter&, QRectF art)> art;
};

QImage aboutPage(int w, int h, const AboutLook& look) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    p.fillRect(image.rect(), Qt::white);
    // The left column has fixed pixel positions. The halo around (200, 210) with its radius of 170
    // spans 30 to 370 across and 40 to 380 down, and the text starts at 380. A page therefore has
    // to be at least 380 high; the two callers ask for 430 and 404.
    QRectF art(60, 70, 280, 280);
    QRadialGradient halo(art.center(), 170);
    // Both ends of the halo have the same colour and differ in alpha alone, so it fades into the
    // white page without an edge.
    QColor inner = look.halo, outer = look.halo;
    inner.setAlpha(60);
    outer.setAlpha(0);
    halo.setColorAt(0, inner);
    halo.setColorAt(1, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(art.center(), 170, 170);
    look.art(p, art);
    p.setPen(kCharcoal);
    p.setFont(uiFont(54, QFont::Bold));
    p.drawText(QRectF(380, 110, w - 400, 70), Qt::AlignLeft | Qt::AlignVCenter, look.name);
    // The gradient runs on to w - 60 although the bar is only 200 wide. At w = 780 the bar ends at
    // (582 - 380) / 340, about 0.59 of the way, so it shows a blend at its right end and not the
    // full barTo.
    QLinearGradient bar(380, 0, w - 60, 0);
    bar.setColorAt(0, look.barFrom);
    bar.setColorAt(1, look.barTo);
    p.fillRect(QRectF(382, 188, 200, 5), bar);
    p.setPen(kInk);
    p.setFont(uiFont(17, QFont::Normal));
    // The blurb wraps within w - 420, which is 360 pixels at w = 780, and has 120 pixels of
    // height. It is set at a fixed size, so a longer sentence takes more lines instead of a
    // smaller font.
    p.drawText(QRectF(382, 210, w - 420, 120), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, look.blurb);
    return image;
}

const Words kKilnstickBlurb = {
    "將 ISO 映像檔、光碟與資料夾燒錄到 KV 隨身碟的模擬 CD-ROM，也能將模擬光碟儲存為映像檔。",
    "Burns ISO images, optical discs and folders into the emulated CD-ROM of KV flash drives, and saves an "
    "emulated disc back to an image file.",
    "将 ISO 镜像、光盘和文件夹刻录到 KV U 盘的模拟 CD-ROM，也能将模拟光盘保存为镜像文件。"};

QImage about(int w, int h, const Column& c) {
    return aboutPage(w, h, {kAmber, kAmber, kEmber, "Kilnstick", word(kKilnstickBlurb, c),
                            [](QPainter& p, QRectF art) {
                                drawDisc(p, art.center() + QPointF(-20, 0), 110, kEmber);
                                // The parts may leave the art box. The stick ends at 60 + 150 +
                                // 150 = 360, which is 20 past the box but still short of the name
                                // at 380; the flame starts 30 above the box, at y = 40.
                                drawStick(p, QRectF(art.left() + 150, art.top() + 170, 150, 110), kCharcoal, kAmber);
                                drawFlame(p, QRectF(art.left() + 110, art.top() - 30, 60, 80), false);
                            }});
}

// A program icon: a rounded dark tile with the tool's mark.
QImage iconTile(int size, const QColor& light, const QColor& dark, const std::function<void(QPainter&, int)>& mark) {
    QImage image = canvas(size, size);
    QPainter p(&image);
    smooth(p);
    // The margin and the corner radius are shares of size: at 256 the tile is about 235.5 wide
    // with 10.2 around it. mark receives the size of the whole image, not of the tile, and has to
    // keep inside this margin itself.
    QRectF tile(size * 0.04, size * 0.04, size * 0.92, size * 0.92);
    QLinearGradient g(tile.topLeft(), tile.bottomRight());
    g.setColorAt(0, light);
    g.setColorAt(1, dark);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(tile, size * 0.2, size * 0.2);
    mark(p, size);
    return image;
}

QImage icon(int size) {
    return iconTile(size, kCharcoal.lighter(120), kCharcoal, [](QPainter& p, int s) {
        // The disc reaches to 0.74 of the width and the flame starts at 0.56, so the flame is
        // painted second and lies over the disc's upper right.
        drawDisc(p, QPointF(s * 0.44, s * 0.56), s * 0.3, kEmber, true);
        drawFlame(p, QRectF(s * 0.56, s * 0.1, s * 0.32, s * 0.42), false);
    });
}


// ---- Slabwise: slate and teal, the drive's areas drawn as stacked slabs

const QColor kSlate(0x25, 0x32, 0x3f);
// Besides colouring Slabwise's marks, kTeal and kMint replace the accent pair in drawSlabwise.
const QColor kTeal(0x13, 0x8d, 0x90);
const QColor kMint(0x5c, 0xd0, 0xb3);
const QColor kSky(0x3d, 0x7e, 0xd8);
const QColor kPlum(0x8e, 0x5a, 0xc8);
const QColor kMoss(0x4f, 0xa8, 0x4a);
const QColor kFrost(0xf2, 0xf6, 0xf8);

// Three slabs of a drive's layout, the top one lifted a little.
void drawSlabs(QPainter& p, QRectF b, bool onDark) {
    const QColor colors[3] = {kTeal, kSky, kAmber};
    // The slabs follow each other at 1.25 h, so three of them take 2 x 1.25 h + h = 3.5 h.
    // Dividing the height by 3.6 leaves a little room at the bottom for the outline.
    double h = b.height() / 3.6;
    for (int i = 0; i < 3; ++i) {
        // The top slab starts 0.08 of the width further right and is narrower by the same amount,
        // so all three end at the same right edge.
        QRectF slab(b.left() + (i == 0 ? b.width() * 0.08 : 0), b.top() + i * h * 1.25, b.width() - (i == 0 ? b.width() * 0.08 : 0), h);
        QLinearGradient g(slab.topLeft(), slab.bottomLeft());
        g.setColorAt(0, colors[i].lighter(125));
        g.setColorAt(1, colors[i]);
        p.setPen(QPen(onDark ? QColor(255, 255, 255, 150) : colors[i].darker(130), std::max(1.0, h / 12)));
        p.setBrush(g);
        p.drawRoundedRect(slab, h * 0.25, h * 0.25);
    }
}

void drawPadlock(QPainter& p, QRectF b, const QColor& color) {
    QRectF body(b.left() + b.width() * 0.12, b.top() + b.height() * 0.44, b.width() * 0.76, b.height() * 0.52);
    p.setPen(QPen(color.darker(115), b.width() * 0.11, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The upper half of this ellipse ends at 0.41 of the height, while the body starts at 0.44.
    // The round caps of the pen reach across that gap, and the body, painted next, hides where
    // they end. Changing either height can leave the shackle floating above the lock.
    p.drawArc(QRectF(body.left() + body.width() * 0.18, b.top() + b.height() * 0.06, body.width() * 0.64, b.height() * 0.7), 0, 180 * 16);
    p.setPen(Qt::NoPen);
    QLinearGradient g(body.topLeft(), body.bottomLeft());
    g.setColorAt(0, color.lighter(120));
    g.setColorAt(1, color);
    p.setBrush(g);
    p.drawRoundedRect(body, b.width() * 0.1, b.width() * 0.1);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(body.center().x(), body.center().y() - body.height() * 0.08), b.width() * 0.08, b.width() * 0.08);
    // A narrow slot from the middle of the body downwards; together with the circle just above it,
    // it forms the keyhole.
    p.drawRect(QRectF(body.center().x() - b.width() * 0.03, body.center().y(), b.width() * 0.06, body.height() * 0.26));
}

// A document with an eye: readable, not writable.
void drawReadonly(QPainter& p, QRectF b, const QColor& color) {
    QRectF page(b.left() + b.width() * 0.16, b.top() + b.height() * 0.04, b.width() * 0.68, b.height() * 0.92);
    p.setPen(QPen(color.darker(120), std::max(1.0, b.width() / 22)));
    p.setBrush(Qt::white);
    p.drawRoundedRect(page, b.width() * 0.08, b.width() * 0.08);
    p.setPen(QPen(QColor(0xc4, 0xcc, 0xd4), std::max(1.0, b.width() / 26)));
    // The text lines lie at 0.18, 0.31 and 0.44 of the page height, which leaves the lower half
    // free for the eye centred at 0.72.
    for (int i = 0; i < 3; ++i) {
        double y = page.top() + page.height() * (0.18 + i * 0.13);
        p.drawLine(QPointF(page.left() + page.width() * 0.16, y), QPointF(page.right() - page.width() * 0.16, y));
    }
    QPointF eye(page.center().x(), page.top() + page.height() * 0.72);
    double ew = page.width() * 0.36, eh = page.height() * 0.13;
    QPainterPath lid;
    lid.moveTo(eye.x() - ew, eye.y());
    // A quadratic curve rises only half as far as its control point. The control points at twice
    // eh therefore make the lid exactly eh high on each side, and the pupil with its radius of
    // 0.85 eh fits inside it.
    lid.quadTo(eye.x(), eye.y() - eh * 2, eye.x() + ew, eye.y());
    lid.quadTo(eye.x(), eye.y() + eh * 2, eye.x() - ew, eye.y());
    p.setPen(QPen(color, std::max(1.0, b.width() / 20)));
    p.setBrush(color.lighter(170));
    p.drawPath(lid);
    p.setPen(Qt::NoPen);
    p.setBrush(color.darker(120));
    p.drawEllipse(eye, eh * 0.85, eh * 0.85);
}

// An open folder shared by everyone.
void drawPublic(QPainter& p, QRectF b) { drawFolder(p, b.adjusted(b.width() * 0.04, b.height() * 0.12, -b.width() * 0.04, -b.height() * 0.1), kMoss.lighter(135), kMoss.darker(130)); }

// A lightning bolt on a chip: the caching area.
void drawQuickstash(QPainter& p, QRectF b) {
    QRectF chip = b.adjusted(b.width() * 0.1, b.height() * 0.1, -b.width() * 0.1, -b.height() * 0.1);
    p.setPen(QPen(kPlum.darker(130), std::max(1.0, b.width() / 22)));
    // Four pins at 0.2, 0.4, 0.6 and 0.8 of the chip's width stick out above and below it. They
    // are painted before the chip, whose body covers their inner ends.
    for (int i = 0; i < 4; ++i) {
        double t = chip.left() + chip.width() * (0.2 + i * 0.2);
        p.drawLine(QPointF(t, b.top() + b.height() * 0.02), QPointF(t, chip.top()));
        p.drawLine(QPointF(t, chip.bottom()), QPointF(t, b.bottom() - b.height() * 0.02));
    }
    QLinearGradient g(chip.topLeft(), chip.bottomRight());
    g.setColorAt(0, kPlum.lighter(130));
    g.setColorAt(1, kPlum);
    p.setBrush(g);
    p.drawRoundedRect(chip, b.width() * 0.08, b.width() * 0.08);
    QPainterPath bolt;
    // Maps shares of the chip, 0 to 1 in both directions, to picture coordinates, so the bolt's
    // six corners scale and move with the chip.
    auto at = [&](double x, double y) { return QPointF(chip.left() + chip.width() * x, chip.top() + chip.height() * y); };
    bolt.moveTo(at(0.58, 0.1));
    bolt.lineTo(at(0.28, 0.56));
    bolt.lineTo(at(0.48, 0.56));
    bolt.lineTo(at(0.4, 0.9));
    bolt.lineTo(at(0.72, 0.42));
    bolt.lineTo(at(0.52, 0.42));
    bolt.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xe0, 0x6a));
    p.drawPath(bolt);
}

// The drawing gets the full square up to the border. One whose outline needs room has to be moved
// in by the caller, as drawSlabwise does for the padlocks.
QImage areaPicture(int size, const std::function<void(QPainter&, QRectF)>& draw) {
    QImage image = canvas(size, size);
    QPainter p(&image);
    smooth(p);
    draw(p, QRectF(0, 0, size, size));
    return image;
}

// The highlighted state is passed on as onDark, so the slabs get pale outlines against the darker
// teal face. The small shift down balances the space drawSlabs leaves at the bottom.
void iconPartition(QPainter& p, QRectF b, bool hl) { drawSlabs(p, b.adjusted(0, b.height() * 0.05, 0, 0), hl); }

void iconSlabAbout(QPainter& p, QRectF b, bool hl) { drawInfoMark(p, b, hl ? Qt::white : kTeal); }

QImage slabBackground(int w, int h) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, kFrost);
    g.setColorAt(1, QColor(0xe2, 0xea, 0xee));
    p.fillRect(image.rect(), g);
    // a hairline under the page buttons and a faint band behind the status line
    p.fillRect(QRectF(10, 126, w - 20, 1), QColor(19, 141, 144, 70));
    // The row 126 and the height 66 are fixed pixels chosen with the 800 by 600 picture, where
    // this band covers y = 534 to 600. Both fills repeat kTeal's values with a low alpha and do
    // not follow a change of kTeal.
    p.fillRect(QRectF(0, h - 66, w, 66), QColor(19, 141, 144, 14));
    return image;
}

const Words kSlabwiseTagline = {"KV 隨身碟的分割區", "partitions for KV flash drives", "KV U 盘的分区"};

QImage slabTitle(int w, int h, const Column& c) {
    // In a band of 70 the slabs fill a square of 43.4 that starts at x = 22 and ends at 65.4,
    // clear of the name at 84. The lowest slab ends near y = 55, above the glow.
    return titleBand(w, h, {kSlate, QColor(0x1f, 0x3d, 0x4a), kTeal.darker(140), kMint, kTeal, 84, "Slabwise",
                            word(kSlabwiseTagline, c),
                            [](QPainter& p, int, int hh) { drawSlabs(p, QRectF(22, 13, hh * 0.62, hh * 0.62), true); }});
}

// The band on top of each planning sheet.
QImage slabLogo(int w, int h) {
    QImage image = canvas(w, h);
    QPainter p(&image);
    smooth(p);
    // One pixel is left free on each side so the 1.2 pixel outline is not cut. The fill is
    // slightly translucent, so the sheet behind the band tints it.
    QRectF band(1, 1, w - 2, h - 2);
    QLinearGradient g(band.topLeft(), band.topRight());
    g.setColorAt(0, QColor(255, 255, 255, 235));
    g.setColorAt(1, QColor(220, 240, 240, 235));
    p.setPen(QPen(QColor(0xc9, 0xd6, 0xdc), 1.2));
    p.setBrush(g);
    p.drawRoundedRect(band, 10, 10);
    drawSlabs(p, QRectF(14, h * 0.16, h * 0.68, h * 0.68), false);
    p.setPen(kSlate);
    p.setFont(uiFont(h * 0.38, QFont::Bold));
    p.drawText(QRectF(24 + h * 0.68, 0, w * 0.5, h), Qt::AlignVCenter | Qt::AlignLeft, "Slabwise");
    // the areas of a drive as a bar: CD-ROM, secure, public
    QRectF bar(w * 0.5, h * 0.36, w * 0.46, h * 0.28);
    // The shares have to add up to 1, as 0.22 + 0.3 + 0.48 do, or the segments fall short of the
    // bar or run past it. colors is matched to them by index.
    const double parts[3] = {0.22, 0.3, 0.48};
    const QColor colors[3] = {kAmber, kSky, kMoss};
    double x = bar.left();
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        p.setBrush(colors[i]);
        // Each segment is drawn two pixels short while x moves on by its full share, which leaves
        // the gaps between them. At w = 500 the bar is 230 wide and the segments are 48.6, 67 and
        // 108.4.
        p.drawRect(QRectF(x, bar.top(), bar.width() * parts[i] - 2, bar.height()));
        x += bar.width() * parts[i];
    }
    return image;
}

const Words kSlabwiseBlurb = {
    "規劃 KV 隨身碟的分割：最多六片光碟的模擬 CD-ROM、加密碟或唯讀碟、公用碟，或 Quickstash 快取區。",
    "Lays out KV flash drives: an emulated CD-ROM with up to six discs, a secure or read-only disk, a public "
    "disk or a Quickstash caching area.",
    "规划 KV U 盘的分区：最多六张光盘的模拟 CD-ROM、加密盘或只读盘、公共盘，或 Quickstash 缓存区。"};

QImage slabAbout(int w, int h, const Column& c) {
    // The adjustment turns the 280 pixel art box into a square of 240 whose centre lies 10 pixels
    // lower.
    return aboutPage(w, h, {kMint, kMint, kTeal, "Slabwise", word(kSlabwiseBlurb, c),
                            [](QPainter& p, QRectF art) { drawSlabs(p, art.adjusted(20, 30, -20, -10), false); }});
}

QImage slabIcon(int size) {
    return iconTile(size, kSlate.lighter(125), kSlate, [](QPainter& p, int s) {
        drawSlabs(p, QRectF(s * 0.2, s * 0.22, s * 0.6, s * 0.6), true);
    });
}

// Writes 28 pictures: six for each of the three columns and ten that serve all languages. The
// accents have to be set before the first menuButton, and they stay changed afterwards, which does
// no harm because main draws a single skin in a run. Returns false if at least one picture could
// not be saved.
bool drawSlabwise() {
    g_accentLight = kMint;
    g_accentDark = kTeal;
    bool ok = true;
    for (const Column& c : kColumns) {
        useColumn(c);
        // State 1 is the normal picture and 2 the highlighted one; the number becomes the suffix
        // of the file name, as in partition_2.png.
        for (int state = 1; state <= 2; ++state) {
            ok &= save(menuButton(160, 40, slabwiseText(kv::SlabwiseText::UI02, c), iconPartition, state == 2),
                       inColumn(c, QString("partition_%1.png").arg(state)));
            ok &= save(menuButton(160, 40, slabwiseText(kv::SlabwiseText::UI03, c), iconSlabAbout, state == 2),
                       inColumn(c, QString("about_%1.png").arg(state)));
        }
        ok &= save(slabTitle(800, 70, c), inColumn(c, "slabwise_title.png"));
        ok &= save(slabAbout(780, 404, c), inColumn(c, "slabwise_about.png"));
    }
    // The loop leaves the fonts of the simplified column behind. Going back to English gives the
    // shared pictures with text, such as the logo, the plain Latin list.
    useColumn(kColumns[1]);
    ok &= save(slabBackground(800, 600), "slabwise_background.png");
    ok &= save(slabLogo(500, 56), "slabwise_logo.png");
    ok &= save(slabIcon(256), "slabwise_icon.png");
    ok &= save(areaPicture(48, [](QPainter& p, QRectF b) { drawPublic(p, b); }), "part_public.png");
    // The padlock is moved in from the border here and again for its 32 pixel version, where the
    // inset shrinks to 3 and 1 along with the picture.
    ok &= save(areaPicture(48, [](QPainter& p, QRectF b) { drawPadlock(p, b.adjusted(4, 2, -4, -2), kSky); }), "part_security.png");
    ok &= save(areaPicture(48, [](QPainter& p, QRectF b) { drawReadonly(p, b, kTeal); }), "part_readonly.png");
    ok &= save(areaPicture(48, [](QPainter& p, QRectF b) { drawDisc(p, b.center(), b.width() * 0.46, kAmber); }), "part_cd.png");
    ok &= save(areaPicture(48, [](QPainter& p, QRectF b) { drawQuickstash(p, b); }), "part_quickstash.png");
    ok &= save(areaPicture(32, [](QPainter& p, QRectF b) { drawPadlock(p, b.adjusted(3, 1, -3, -1), kSky); }), "small_security.png");
    ok &= save(areaPicture(32, [](QPainter& p, QRectF b) { drawReadonly(p, b, kTeal); }), "small_readonly.png");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Fonts and their metrics need a running QGuiApplication, so it comes before any drawing. It
    // takes argc by reference and removes Qt's own options, such as -platform, from the arguments;
    // that is why they are counted only after this line.
    QGuiApplication app(argc, argv);
    const QString skin = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("kilnstick");
    // With a wrong number of arguments skin holds the default name, so the count has to be tested
    // as well. The exit code is 2 for wrong usage, 1 if a picture could not be saved and 0 if all
    // were.
    if ((argc != 2 && argc != 3) || (skin != "kilnstick" && skin != "slabwise")) {
        std::fprintf(stderr, "usage: drawskin <output folder> [kilnstick|slabwise]\n");
        return 2;
    }
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);
    // Slabwise's run ends here, so the accents still have their amber and ember values for
    // everything drawn below.
    if (skin == "slabwise") return drawSlabwise() ? 0 : 1;

    // The page and function pictures carry the titles of the pages they open.
    struct Button {
        // The stem of the file name; the state and .png are added when saving, so menu_one gives
        // menu_one_1.png and menu_one_2.png.
        const char* file;
        // A function and not a string, because the table is built once while the caption differs
        // with each column.
        std::function<QString(const Column&)> caption;
        IconPainter icon;
        // Picks the shape: true for the flat 160 by 40 button with its text beside the icon, false
        // for the 164 by 88 one with its text below.
        bool menu;
    };
    // The inner lambda keeps its own copy of the words. The braced lists in the table below are
    // temporaries, gone by the time a caption is asked for, so a reference would dangle.
    const auto own = [](const Words& w) { return [w](const Column& c) { return word(w, c); }; };
    const auto table = [](kv::KilnstickText key) { return [key](const Column& c) { return kilnstickText(key, c); }; };
    const Button buttons[] = {
        {"menu_one", own({"單光碟", "Single Disc", "单光盘"}), iconSingleDisc, true},
        {"menu_multi", own({"多光碟", "Multi Disc", "多光盘"}), iconMultiDisc, true},
        {"menu_about", own({"關於", "About", "关于"}), iconAbout, true},
        {"left_iso", table(kv::KilnstickText::UI02), iconImageBurn, false},
        {"left_cd", table(kv::KilnstickText::UI03), iconDiscCopy, false},
        {"left_folder", table(kv::KilnstickText::UI04), iconFolderBurn, false},
        {"left_file", table(kv::KilnstickText::UI05), iconSaveImage, false},
        {"left_multi_burn", table(kv::KilnstickText::UI13), iconMultiBurn, false},
        {"left_multi_setting", table(kv::KilnstickText::UI14), iconMultiSetting, false},
    };
    bool ok = true;
    // Nine buttons in two states for three columns make 54 pictures, followed by a title and an
    // about page for each column. useColumn comes first in each round because the captions are
    // measured with its fonts.
    for (const Column& c : kColumns) {
        useColumn(c);
        for (const Button& b : buttons) {
            for (int state = 1; state <= 2; ++state) {
                QImage image = b.menu ? menuButton(160, 40, b.caption(c), b.icon, state == 2)
                                      : functionButton(164, 88, b.caption(c), b.icon, state == 2);
                ok &= save(image, inColumn(c, QString("%1_%2.png").arg(b.file).arg(state)));
            }
        }
        ok &= save(title(800, 70, c), inColumn(c, "kilnstick_title.png"));
        ok &= save(about(780, 430, c), inColumn(c, "kilnstick_about.png"));
    }
    // Back to the English fonts after the last column, so the shared pictures do not depend on
    // which column came last in the table.
    useColumn(kColumns[1]);
    ok &= save(background(800, 600), "kilnstick_background.png");
    ok &= save(discPicture(36, false), "disc_a.png");
    ok &= save(discPicture(36, true), "disc_x.png");
    ok &= save(icon(256), "kilnstick_icon.png");
    return ok ? 0 : 1;
}
