// Draws every picture of the dialog plug-in's resource bundle: plain shapes
// and gradients in one palette, so the bundle carries no outside artwork.
// Run it after changing a picture and commit its output:
//     guiimagegen <source>/gui/resources/images

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cstdio>

namespace {

const QColor kSlateTop(0x36, 0x3d, 0x50);
const QColor kSlateBottom(0x25, 0x2a, 0x37);
const QColor kSlateEdge(0x1a, 0x1e, 0x28);
const QColor kBlue(0x3a, 0x77, 0xc2);
const QColor kGreen(0x43, 0xa0, 0x47);
const QColor kRed(0xd6, 0x4b, 0x45);
const QColor kTrack(0xe3, 0xe6, 0xeb);
const QColor kInk(0x44, 0x49, 0x54);

// Set once from the command line before any picture is drawn; every file name is relative to it.
QString s_outDir;
// Counts failed writes; main exits with 1 when it is not zero, after trying every picture anyway.
int s_failures = 0;

QImage canvas(int w, int h)
{
    // Premultiplied ARGB filled with transparent, so any pixel a picture does not paint stays
    // fully see-through.
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void save(const QImage& image, const QString& name)
{
    const QString path = QDir(s_outDir).filePath(name);
    // Creates the parent folder first, so names with a subfolder, such as the progress frames or
    // the tray icons, can be written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A failed write is reported and counted, and drawing goes on with the next picture.
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        ++s_failures;
    }
}

void begin(QPainter& p, QImage& image)
{
    p.begin(&image);
    // Every painter here is opened through this, so all shapes and text are antialiased.
    p.setRenderHint(QPainter::Antialiasing);
}

QLinearGradient vertical(int h, const QColor& top, const QColor& bottom)
{
    // Runs from y 0 to h; callers pass the image height so the gradient spans the whole picture.
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

// A rounded panel for nine-slice border images.
QImage panel(int w, int h, qreal radius, const QBrush& fill, const QColor& edge)
{
    QImage image = canvas(w, h);
    QPainter p;
    begin(p, image);
    // An invalid edge colour draws the fill only.
    p.setPen(edge.isValid() ? QPen(edge, 1) : Qt::NoPen);
    p.setBrush(fill);
    // Inset by half a pixel with size w-1 by h-1, so a 1-pixel edge is centred on the outermost
    // pixels and stays inside the image; for w 64 the rectangle runs from 0.5 to 63.5.
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), radius, radius);
    return image;
}

QImage button(const QColor& top, const QColor& bottom, const QColor& edge)
{
    // The gradient height 32 matches the image, so each button shades from its top colour to its
    // bottom colour over its full height.
    return panel(48, 32, 5, vertical(32, top, bottom), edge);
}

QPainterPath shieldPath(const QRectF& r)
{
    // Traced from the top centre: a curve to the right shoulder at 14% of the height, straight
    // down to 45%, a curve to the point at the bottom centre, then the same mirrored on the left;
    // the control points mirror about the centre x, so the outline is symmetric.
    QPainterPath path;
    const qreal cx = r.center().x();
    path.moveTo(cx, r.top());
    path.cubicTo(cx + r.width() * 0.25, r.top() + r.height() * 0.08,
                 r.right(), r.top() + r.height() * 0.10, r.right(), r.top() + r.height() * 0.14);
    path.lineTo(r.right(), r.top() + r.height() * 0.45);
    path.cubicTo(r.right(), r.top() + r.height() * 0.75, cx + r.width() * 0.2, r.bottom() - r.height() * 0.08,
                 cx, r.bottom());
    path.cubicTo(cx - r.width() * 0.2, r.bottom() - r.height() * 0.08, r.left(), r.top() + r.height() * 0.75,
                 r.left(), r.top() + r.height() * 0.45);
    path.lineTo(r.left(), r.top() + r.height() * 0.14);
    path.cubicTo(r.left(), r.top() + r.height() * 0.10, cx - r.width() * 0.25, r.top() + r.height() * 0.08,
                 cx, r.top());
    path.closeSubpath();
    return path;
}

// The product's shield; ring colour invalid draws no ring.
void drawShield(QPainter& p, const QRectF& r, const QColor& ring)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, kBlue.lighter(125));
    g.setColorAt(1, kBlue.darker(130));
    // The outline width scales with the shield, one 32nd of its width but never under 1 pixel.
    p.setPen(QPen(kBlue.darker(170), qMax<qreal>(1.0, r.width() / 32)));
    p.setBrush(g);
    p.drawPath(shieldPath(r));
    if (ring.isValid()) {
        // The ring is 46% of the width across and centred 46% down; for a 13-wide tray shield that
        // is about 6 pixels, with the minimum pen of 1.5.
        const qreal d = r.width() * 0.46;
        const QRectF c(r.center().x() - d / 2, r.top() + r.height() * 0.46 - d / 2, d, d);
        p.setPen(QPen(ring, qMax<qreal>(1.5, r.width() / 9)));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c);
    }
}

// Two circular arrows around the centre of r, turned by angle degrees.
void drawCircularArrows(QPainter& p, const QRectF& r, qreal angle, const QColor& color)
{
    p.save();
    p.translate(r.center());
    p.rotate(angle);
    // Everything is drawn about the origin after translate and rotate, so angle turns the whole
    // mark, and restore undoes both.
    const qreal rad = r.width() * 0.3;
    const qreal width = qMax<qreal>(1.2, r.width() / 10);
    p.setPen(QPen(color, width, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    const QRectF c(-rad, -rad, 2 * rad, 2 * rad);
    for (int i = 0; i < 2; ++i) {
        // Qt arc angles are in sixteenths of a degree, counterclockwise from three o'clock: the
        // arcs cover 20 to 140 and 200 to 320 degrees.
        p.drawArc(c, (20 + i * 180) * 16, 120 * 16);
        const qreal a = qDegreesToRadians(140.0 + i * 180);
        // The arc's end at 140 or 320 degrees; y is negated because screen y grows downward while
        // arc angles turn counterclockwise.
        const QPointF tip(rad * qCos(a), -rad * qSin(a));
        // The derivative of the end point along the angle, so the head points the way the arc runs
        // counterclockwise; normal points outward from the centre.
        const QPointF tangent(-qSin(a), -qCos(a));
        const QPointF normal(qCos(a), -qSin(a));
        const qreal s = width * 1.6;
        QPolygonF head;
        // A triangle whose tip lies 1.6 pen widths ahead of the arc end and whose base spans 0.9
        // of that distance on each side of it.
        head << tip + tangent * s << tip + normal * s * 0.9 << tip - normal * s * 0.9;
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(head);
        // The arc pen is restored because the head switched to a filled brush with no pen.
        p.setPen(QPen(color, width, Qt::SolidLine, Qt::FlatCap));
        p.setBrush(Qt::NoBrush);
    }
    p.restore();
}

void drawDownArrow(QPainter& p, const QRectF& r, const QColor& color)
{
    const qreal cx = r.center().x();
    QPolygonF arrow;
    // A shaft 24% of the width wide from 20% to 48% of the height, then a head 56% wide narrowing
    // to its point at 78%.
    arrow << QPointF(cx - r.width() * 0.12, r.top() + r.height() * 0.2)
          << QPointF(cx + r.width() * 0.12, r.top() + r.height() * 0.2)
          << QPointF(cx + r.width() * 0.12, r.top() + r.height() * 0.48)
          << QPointF(cx + r.width() * 0.28, r.top() + r.height() * 0.48)
          << QPointF(cx, r.top() + r.height() * 0.78)
          << QPointF(cx - r.width() * 0.28, r.top() + r.height() * 0.48)
          << QPointF(cx - r.width() * 0.12, r.top() + r.height() * 0.48);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPolygon(arrow);
}

void drawCross(QPainter& p, const QPointF& c, qreal half, const QPen& pen)
{
    p.setPen(pen);
    // Both diagonals of a square of side 2*half centred on c, drawn with the caller's pen.
    p.drawLine(c + QPointF(-half, -half), c + QPointF(half, half));
    p.drawLine(c + QPointF(-half, half), c + QPointF(half, -half));
}

void drawPerson(QPainter& p, const QRectF& r, const QColor& color)
{
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const qreal head = r.width() * 0.38;
    // The head is 38% of the width across, with its top 8% down.
    p.drawEllipse(QRectF(r.center().x() - head / 2, r.top() + r.height() * 0.08, head, head));
    QPainterPath body;
    body.moveTo(r.left() + r.width() * 0.12, r.bottom());
    // The body is a dome from the bottom-left to the bottom-right corner, bulging up towards 52%
    // of the height; closeSubpath seals it along the bottom edge.
    body.cubicTo(r.left() + r.width() * 0.12, r.top() + r.height() * 0.52,
                 r.right() - r.width() * 0.12, r.top() + r.height() * 0.52,
                 r.right() - r.width() * 0.12, r.bottom());
    body.closeSubpath();
    p.drawPath(body);
}

void drawLock(QPainter& p, const QRectF& r, const QColor& color)
{
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(color, qMax<qreal>(1.5, r.width() / 9)));
    const QRectF shackle(r.left() + r.width() * 0.28, r.top() + r.height() * 0.08,
                         r.width() * 0.44, r.height() * 0.6);
    // Only the upper half of the shackle ellipse; 0 to 180 degrees runs over the top.
    p.drawArc(shackle, 0, 180 * 16);
    // The legs run from the arc's ends at the ellipse's middle, 38% down, to 48%, just past the
    // body's top at 46%, so they meet it without a gap.
    p.drawLine(QPointF(shackle.left(), shackle.center().y()), QPointF(shackle.left(), r.top() + r.height() * 0.48));
    p.drawLine(QPointF(shackle.right(), shackle.center().y()), QPointF(shackle.right(), r.top() + r.height() * 0.48));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.46,
                             r.width() * 0.7, r.height() * 0.5), 2, 2);
}

void drawWordmark(QPainter& p, const QRectF& r, const QString& text, const QColor& color, bool withMark)
{
    qreal x = r.left();
    if (withMark) {
        // The shield is 0.86 of the height wide and followed by a gap of 0.3 of the height; for a
        // 28-high rectangle at x 2 the text starts at about 34.5.
        const qreal d = r.height();
        drawShield(p, QRectF(x, r.top(), d * 0.86, d), QColor());
        x += d * 0.86 + d * 0.3;
    }
    QFont font(QStringLiteral("Liberation Sans"));
    font.setBold(true);
    font.setPixelSize(int(r.height() * 0.9));
    font.setLetterSpacing(QFont::PercentageSpacing, 112);
    QPainterPath path;
    // The text is laid out around the origin, and its bounds are then used to place it.
    path.addText(0, 0, font, text);
    const QRectF bounds = path.boundingRect();
    // The smaller of the height ratio and the remaining-width ratio, so the text fits both without
    // distortion.
    const qreal scale = qMin(r.height() / bounds.height(), (r.right() - x) / bounds.width());
    p.save();
    p.translate(x, r.center().y());
    p.scale(scale, scale);
    // Applied last, so it takes effect first: the bounds' left edge and vertical centre move to
    // the origin, which then sits at x and the rectangle's middle.
    p.translate(-bounds.left(), -bounds.center().y());
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
    p.restore();
}

void windowSkins()
{
    // Window background: dark rounded panel, transparent outside the corners.
    save(panel(64, 64, 8, vertical(64, kSlateTop, kSlateBottom), kSlateEdge), "LoginBackground.png");
    // Inner content frame; the tray program's bundle takes this file too.
    save(panel(590, 462, 6, QColor(Qt::white), QColor(0xc9, 0xcc, 0xd3)), "windowFrame.png");
    save(panel(64, 64, 4, vertical(64, kBlue.lighter(115), kBlue.darker(115)), QColor()), "header.png");
    save(panel(32, 32, 3, QColor(0xf7, 0xf8, 0xfa), QColor(0xd5, 0xd8, 0xde)), "dropdown_background.png");
    save(panel(32, 32, 3, QColor(Qt::white), QColor(0xb9, 0xbd, 0xc6)), "LoginField.png");
    save(panel(32, 32, 3, QColor(0xec, 0xee, 0xf1), QColor(0xcf, 0xd2, 0xd8)), "LoginFieldDisabled.png");
}

void buttons()
{
    // Each button comes as normal, hover and pressed files, each given a top colour, a bottom
    // colour and an edge.
    save(button(QColor(0x4d, 0x8a, 0xd4), QColor(0x34, 0x68, 0xab), QColor(0x2a, 0x55, 0x8c)), "LoginButton_normal.png");
    save(button(QColor(0x5e, 0x9a, 0xe0), QColor(0x43, 0x7a, 0xbf), QColor(0x2f, 0x5e, 0x99)), "LoginButton_hover.png");
    save(button(QColor(0x2b, 0x58, 0x91), QColor(0x25, 0x4b, 0x7d), QColor(0x1d, 0x3c, 0x66)), "LoginButton_pressed.png");
    save(button(QColor(0x55, 0xb6, 0x59), QColor(0x3e, 0x93, 0x42), QColor(0x2f, 0x75, 0x33)), "Button_green_normal.png");
    save(button(QColor(0x66, 0xc4, 0x6a), QColor(0x4a, 0xa3, 0x4e), QColor(0x36, 0x82, 0x3a)), "Button_green_hover.png");
    save(button(QColor(0x35, 0x80, 0x39), QColor(0x2e, 0x6f, 0x31), QColor(0x24, 0x5a, 0x27)), "Button_green_pressed.png");
    save(button(QColor(0xf6, 0xf7, 0xf9), QColor(0xdd, 0xe0, 0xe5), QColor(0xb4, 0xb8, 0xc1)), "Button_gray_normal.png");
    save(button(QColor(0xfd, 0xfd, 0xfe), QColor(0xea, 0xec, 0xf0), QColor(0xbe, 0xc2, 0xca)), "Button_gray_hover.png");
    save(button(QColor(0xd3, 0xd6, 0xdc), QColor(0xc4, 0xc8, 0xcf), QColor(0xa6, 0xab, 0xb4)), "Button_gray_pressed.png");
    save(button(QColor(0xf2, 0xf3, 0xf6), QColor(0xe6, 0xe8, 0xec), QColor(0xd0, 0xd3, 0xd9)), "Button_normal.png");
    save(button(QColor(0xe9, 0xeb, 0xef), QColor(0xdc, 0xdf, 0xe4), QColor(0xc6, 0xca, 0xd1)), "Button_hover.png");
    save(button(QColor(0xd9, 0xdd, 0xe3), QColor(0xd0, 0xd4, 0xdb), QColor(0xb9, 0xbe, 0xc7)), "Button_pressed.png");

    // Close button of the caption bar: a light cross, on red when hovered.
    // The button is 40x24 at scale 1.0 and its picture is stretched whole
    // (no nine-slice borders), so it is drawn at twice that size: every
    // scale from 1.0 to 2.0 shrinks it and the cross stays crisp.
    struct Close { const char* name; QColor fill; QColor cross; };
    // The normal state has an invalid fill, so only the cross is drawn, on a transparent
    // background.
    const Close closes[] = {
        {"ButtonCloseAlone_normal.png", QColor(), QColor(0xc3, 0xc7, 0xd1)},
        {"ButtonCloseAlone_hover.png", kRed, Qt::white},
        {"ButtonCloseAlone_pressed.png", kRed.darker(135), QColor(0xf0, 0xf0, 0xf0)},
    };
    for (const Close& c : closes) {
        QImage image = canvas(80, 48);
        QPainter p;
        begin(p, image);
        // Drawn in the button's own 40 by 24 units, doubled onto the 80 by 48 canvas.
        p.scale(2, 2);
        if (c.fill.isValid()) {
            p.setPen(Qt::NoPen);
            p.setBrush(c.fill);
            // Inset by one unit on every side, with corners of 4.
            p.drawRoundedRect(QRectF(1, 1, 38, 22), 4, 4);
        }
        drawCross(p, QPointF(20, 12), 4.5, QPen(c.cross, 2, Qt::SolidLine, Qt::RoundCap));
        p.end();
        save(image, QLatin1String(c.name));
    }

    // Spin box arrows and list arrows.
    struct Arrow { const char* name; bool up; QColor color; };
    // The same two triangles in grey, blue and darker blue for the spin box states, and in ink for
    // the list arrows.
    const Arrow arrows[] = {
        {"UpNormal.png", true, QColor(0x8a, 0x90, 0x9c)},  {"UpHover.png", true, kBlue},
        {"UpPressed.png", true, kBlue.darker(140)},         {"DownNormal.png", false, QColor(0x8a, 0x90, 0x9c)},
        {"DownHover.png", false, kBlue},                    {"DownPressed.png", false, kBlue.darker(140)},
        {"arrow_up.png", true, kInk},                       {"arrow_down.png", false, kInk},
    };
    for (const Arrow& a : arrows) {
        QImage image = canvas(16, 10);
        QPainter p;
        begin(p, image);
        QPolygonF tri;
        // Both triangles span x 3 to 13 with the apex at the centre x 8, between y 2 and 8 of the
        // 10-pixel height.
        if (a.up)
            tri << QPointF(3, 8) << QPointF(13, 8) << QPointF(8, 2);
        else
            tri << QPointF(3, 2) << QPointF(13, 2) << QPointF(8, 8);
        p.setPen(Qt::NoPen);
        p.setBrush(a.color);
        p.drawPolygon(tri);
        p.end();
        save(image, QLatin1String(a.name));
    }
}

void messagePictures()
{
    // Error and success: a disc with a mark, kept clear of the message
    // line that overlaps the bottom of the picture.
    {
        QImage image = canvas(256, 256);
        QPainter p;
        begin(p, image);
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        // The disc is centred at y 118, ten pixels above the image centre, and its radius of 78
        // ends it at y 196, leaving the bottom 60 pixels free.
        p.drawEllipse(QPointF(128, 118), 78, 78);
        drawCross(p, QPointF(128, 118), 30, QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap));
        p.end();
        save(image, "error.png");
    }
    {
        QImage image = canvas(256, 256);
        QPainter p;
        begin(p, image);
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        p.drawEllipse(QPointF(128, 118), 78, 78);
        p.setPen(QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        QPolygonF tick;
        // The tick runs down-right from (96,120) to (118,142), then up to (162,96).
        tick << QPointF(96, 120) << QPointF(118, 142) << QPointF(162, 96);
        p.drawPolyline(tick);
        p.end();
        save(image, "ok.png");
    }
    // Progress: a ring around the percentage with a bright arc that turns
    // a twenty-fourth of a circle per frame.
    for (int frame = 0; frame < 24; ++frame) {
        QImage image = canvas(256, 256);
        QPainter p;
        begin(p, image);
        // Centred at (128,127) with a diameter of 144.
        const QRectF ring(128 - 72, 127 - 72, 144, 144);
        p.setPen(QPen(kTrack, 12));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
        // The start drops 15 degrees a frame; Qt angles grow counterclockwise, so the arc turns
        // clockwise, and 24 frames make 360 degrees, so the sequence loops without a jump.
        const int start = 90 - frame * 15;
        const int steps = 12;
        for (int i = 0; i < steps; ++i) {
            QColor c = kBlue;
            // Opacity rises from 1/12 at i 0 to full at i 11.
            c.setAlphaF(qreal(i + 1) / steps);
            p.setPen(QPen(c, 12, Qt::SolidLine, Qt::FlatCap));
            // Segment i starts at start + (11 - i) * 10, so the opaque end sits at start and the
            // fading tail trails counterclockwise; in frame 0 the brightest segment begins at 90
            // degrees and the faintest at 200. Each spans 10.5 degrees (168 sixteenths), so
            // neighbours overlap by half a degree.
            p.drawArc(ring, (start + (steps - 1 - i) * 10) * 16, 10 * 16 + 8);
        }
        p.end();
        // Frames are numbered from 1 in the progress subfolder.
        save(image, QStringLiteral("progress bar/%1.png").arg(frame + 1));
    }
}

void logos()
{
    {
        QImage image = canvas(226, 34);
        QPainter p;
        begin(p, image);
        // Each rectangle keeps a margin of a few pixels inside its canvas, and the text is scaled
        // to fit the rectangle.
        drawWordmark(p, QRectF(2, 3, 220, 28), QStringLiteral("VELTAN"), QColor(0xee, 0xf0, 0xf4), true);
        p.end();
        save(image, "veltan_caption.png");
    }
    {
        QImage image = canvas(240, 64);
        QPainter p;
        begin(p, image);
        drawWordmark(p, QRectF(4, 10, 230, 44), QStringLiteral("VELTAN"), QColor(0x2b, 0x31, 0x40), true);
        p.end();
        save(image, "about_veltan_1.png");
    }
    {
        QImage image = canvas(120, 24);
        QPainter p;
        begin(p, image);
        drawWordmark(p, QRectF(2, 3, 114, 18), QStringLiteral("VELTAN"), QColor(0x2b, 0x31, 0x40), true);
        p.end();
        save(image, "logo_status_window.png");
    }
    {
        QImage image = canvas(200, 28);
        QPainter p;
        begin(p, image);
        // Text only, without the shield mark.
        drawWordmark(p, QRectF(2, 3, 194, 22), QStringLiteral("DUNVEY"), QColor(0x2b, 0x31, 0x40), false);
        p.end();
        save(image, "BREL_caption.png");
    }
    struct Shield { const char* name; int w; int h; };
    const Shield shields[] = {
        {"orsk_logo_47x48.png", 47, 48}, {"orsk_logo_97x98.png", 97, 98},
        {"InstallerMainIcon.png", 64, 64}, {"veltan-logo.png", 64, 64},
    };
    for (const Shield& s : shields) {
        QImage image = canvas(s.w, s.h);
        QPainter p;
        begin(p, image);
        // A margin of one twelfth of the width on each side and 0.6 of it above and below; at 64
        // pixels the shield is about 53.3 by 57.6.
        const qreal m = s.w / 12.0;
        // These shields are drawn with a ring.
        drawShield(p, QRectF(m, m * 0.6, s.w - 2 * m, s.h - 1.2 * m), QColor(0xf2, 0xf4, 0xf8));
        p.end();
        save(image, QLatin1String(s.name));
    }
}

void smallIcons()
{
    const QColor grey(0x8a, 0x90, 0x9c);
    {
        QImage image = canvas(16, 16);
        QPainter p;
        begin(p, image);
        // The person and lock fill 12 by 14 of the 16-pixel icon, starting one pixel down.
        drawPerson(p, QRectF(2, 1, 12, 14), grey);
        p.end();
        save(image, "username.png");
    }
    {
        QImage image = canvas(16, 16);
        QPainter p;
        begin(p, image);
        drawLock(p, QRectF(2, 1, 12, 14), grey);
        p.end();
        save(image, "password.png");
    }
    {
        QImage image = canvas(16, 16);
        QPainter p;
        begin(p, image);
        drawPerson(p, QRectF(2, 1, 12, 14), kInk);
        p.end();
        save(image, "icon_status_window.png");
    }
    {
        QImage image = canvas(12, 12);
        QPainter p;
        begin(p, image);
        drawCross(p, QPointF(6, 6), 3.5, QPen(kInk, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.end();
        save(image, "close_status_window.png");
    }
    {
        QImage image = canvas(32, 32);
        QPainter p;
        begin(p, image);
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        p.drawEllipse(QRectF(1, 1, 30, 30));
        // The shield here has no ring and sits over the disc.
        drawShield(p, QRectF(9, 6, 14, 18), QColor());
        p.end();
        save(image, "activate_icon.png");
    }
    {
        QImage image = canvas(32, 32);
        QPainter p;
        begin(p, image);
        p.setPen(Qt::NoPen);
        p.setBrush(kBlue);
        p.drawEllipse(QRectF(1, 1, 30, 30));
        drawPerson(p, QRectF(8, 6, 16, 20), Qt::white);
        p.end();
        save(image, "auth_icon.png");
    }
    {
        QImage image = canvas(32, 32);
        QPainter p;
        begin(p, image);
        p.setPen(QPen(kBlue, 2));
        p.setBrush(Qt::NoBrush);
        // A globe: the outer circle, a narrower ellipse as a meridian, and a line across at the
        // middle height 16.
        p.drawEllipse(QRectF(3, 3, 26, 26));
        p.drawEllipse(QRectF(10, 3, 12, 26));
        p.drawLine(QPointF(3, 16), QPointF(29, 16));
        p.end();
        save(image, "online_account.png");
    }

    // Tray states: the shield with a ring or an animation mark (the tray
    // program's bundle takes these files, as it does the frame and logos).
    const QRectF shield(1.5, 0.5, 13, 15);
    // draw can be any callable taking the painter; the file goes into the icons_16x16 subfolder.
    auto trayIcon = [&](const char* name, auto draw) {
        QImage image = canvas(16, 16);
        QPainter p;
        begin(p, image);
        draw(p);
        p.end();
        save(image, QStringLiteral("icons_16x16/%1").arg(QLatin1String(name)));
    };
    trayIcon("normal_16.png", [&](QPainter& p) { drawShield(p, shield, kGreen.lighter(120)); });
    trayIcon("offline_16.png", [&](QPainter& p) { drawShield(p, shield, grey.lighter(130)); });
    trayIcon("update1_16.png", [&](QPainter& p) {
        drawShield(p, shield, QColor());
        // The two arrows lie 180 degrees apart, so the mark repeats every half turn; 0, 60 and 120
        // degrees are three even steps of that half turn, with the third frame in a lighter green.
        drawCircularArrows(p, QRectF(2, 1, 12, 12), 0, Qt::white);
    });
    trayIcon("update2_16.png", [&](QPainter& p) {
        drawShield(p, shield, QColor());
        drawCircularArrows(p, QRectF(2, 1, 12, 12), 60, Qt::white);
    });
    trayIcon("update3_16.png", [&](QPainter& p) {
        drawShield(p, shield, QColor());
        drawCircularArrows(p, QRectF(2, 1, 12, 12), 120, kGreen.lighter(150));
    });
    trayIcon("install1_16.png", [&](QPainter& p) {
        drawShield(p, shield, QColor());
        drawDownArrow(p, QRectF(2, 0, 12, 15), Qt::white);
    });
    trayIcon("install2_16.png", [&](QPainter& p) {
        drawShield(p, shield, QColor());
        drawDownArrow(p, QRectF(2, 0, 12, 15), kGreen.lighter(150));
    });
}

} // namespace

int main(int argc, char* argv[])
{
    // Offscreen unless the caller chose a platform, so it runs without a display; the application
    // object is needed for the font the wordmarks use.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after the application is built, because its constructor removes the arguments Qt
    // itself recognises from argc and argv.
    if (argc != 2) {
        std::fprintf(stderr, "usage: guiimagegen <output folder>\n");
        // Exits with 2 for wrong usage, 1 when any write failed and 0 otherwise.
        return 2;
    }
    s_outDir = QString::fromLocal8Bit(argv[1]);
    windowSkins();
    buttons();
    messagePictures();
    logos();
    smallIcons();
    return s_failures == 0 ? 0 : 1;
}
