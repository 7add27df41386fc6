// Draws the GUI's pictures (icons, pictograms, banner) into a folder at build time, so that
// every picture in the program is the project's own and reproducible from this source.
//   vkspictures OUTDIR
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cstdio>
#include <vector>

namespace {

const QColor kGreen(0x26, 0x90, 0x5C);
const QColor kLightGreen(0xB0, 0xD2, 0x55);
const QColor kGray(0x7E, 0x7E, 0x7E);

QImage canvas(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so without this fill the parts no shape covers would show
    // leftover memory.
    img.fill(Qt::transparent);
    return img;
}

// A down arrow over a tray line, in a square of `s`.
void drawDownload(QPainter& p, double s, const QColor& c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPolygonF arrow;
    // Coordinates are fractions of s, so one shape serves every size: at s = 32 the tip lies at y
    // = 23.68 and the tray starts at 25.6, which leaves a gap between them.
    arrow << QPointF(0.40 * s, 0.12 * s) << QPointF(0.60 * s, 0.12 * s)
          << QPointF(0.60 * s, 0.45 * s) << QPointF(0.78 * s, 0.45 * s)
          << QPointF(0.50 * s, 0.74 * s) << QPointF(0.22 * s, 0.45 * s)
          << QPointF(0.40 * s, 0.45 * s);
    p.drawPolygon(arrow);
    p.drawRect(QRectF(0.16 * s, 0.80 * s, 0.68 * s, 0.08 * s));
}

void drawCancel(QPainter& p, double s, const QColor& c) {
    QPen pen(c, 0.13 * s, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.drawLine(QPointF(0.25 * s, 0.25 * s), QPointF(0.75 * s, 0.75 * s));
    p.drawLine(QPointF(0.75 * s, 0.25 * s), QPointF(0.25 * s, 0.75 * s));
}

// An open-ended wrench laid diagonally.
void drawRepair(QPainter& p, double s, const QColor& c) {
    p.save();
    // Moves the origin to the centre before turning, so the shape below is laid out around (0, 0)
    // and rotates in place; save and restore keep this from the caller.
    p.translate(s / 2, s / 2);
    p.rotate(-45);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath path;
    path.addRoundedRect(QRectF(-0.07 * s, -0.05 * s, 0.14 * s, 0.45 * s), 0.05 * s, 0.05 * s);
    path.addEllipse(QPointF(0, -0.20 * s), 0.19 * s, 0.19 * s);
    // The slot runs from above the head (top at -0.39 s) down to the head's centre at -0.20 s, so
    // subtracting it leaves the jaw open at the end.
    QPainterPath jaw;
    jaw.addRect(QRectF(-0.07 * s, -0.42 * s, 0.14 * s, 0.22 * s));
    p.drawPath(path.subtracted(jaw));
    p.restore();
}

void drawDoubleArrow(QPainter& p, double s, const QColor& c) {
    QPen pen(c, 0.11 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    for (double y : {0.28, 0.52}) {
        QPolygonF v;
        v << QPointF(0.25 * s, y * s) << QPointF(0.50 * s, (y + 0.2) * s)
          << QPointF(0.75 * s, y * s);
        p.drawPolyline(v);
    }
}

void drawCheckBox(QPainter& p, double s, const QColor& c, bool checked) {
    p.setPen(QPen(c, 0.08 * s));
    // The white fill stays inside the box even when it is unchecked; the area outside remains
    // transparent.
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(0.12 * s, 0.12 * s, 0.76 * s, 0.76 * s), 0.12 * s, 0.12 * s);
    if (!checked) return;
    QPen mark(c, 0.12 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mark);
    QPolygonF v;
    v << QPointF(0.28 * s, 0.52 * s) << QPointF(0.44 * s, 0.68 * s) << QPointF(0.74 * s, 0.32 * s);
    p.drawPolyline(v);
}

// The program icon: a green disc with a white download arrow.
QImage programIcon(int size) {
    QImage img = canvas(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Runs from top to bottom in image pixels, so the disc is light above and darker below.
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, kLightGreen);
    g.setColorAt(1, kGreen);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(QRectF(0.04 * size, 0.04 * size, 0.92 * size, 0.92 * size));
    // Centres the arrow: 0.15 on either side of a 0.70 square. For size 256 the square starts at
    // 38.4 and is 179.2 wide.
    p.translate(0.15 * size, 0.15 * size);
    drawDownload(p, 0.70 * size, Qt::white);
    return img;
}

// The maker's mark: three rising green bars with a disc, on white.
QImage banner() {
    QImage img(250, 83, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) {
        p.setBrush(i == 1 ? kLightGreen : kGreen);
        // Top and height change by the same 16 per bar, so the bars share a bottom edge at y = 72
        // while their heights grow 14, 30, 46.
        p.drawRoundedRect(QRectF(20 + i * 22, 58 - i * 16, 16, 14 + i * 16), 3, 3);
    }
    p.setBrush(kGreen);
    p.drawEllipse(QRectF(92, 12, 22, 22));
    // Spans x = 120 to 240 in image coordinates and serves both strips, so the shorter one, ending
    // at 204, stops 70% of the way to light green.
    QLinearGradient g(120, 0, 240, 0);
    g.setColorAt(0, kGreen);
    g.setColorAt(1, kLightGreen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(124, 34, 110, 10), 5, 5);
    p.drawRoundedRect(QRectF(124, 52, 80, 8), 4, 4);
    return img;
}

QImage pictogram(int size, void (*draw)(QPainter&, double, const QColor&), const QColor& c) {
    QImage img = canvas(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, size, c);
    return img;
}

QImage checkBox(const QColor& c, bool checked) {
    QImage img = canvas(24, 24);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    drawCheckBox(p, 24, c, checked);
    return img;
}

// Writes the low byte first whatever the machine's byte order; bits above 16 are dropped.
void put16(QByteArray& b, int v) {
    b.append(static_cast<char>(v & 0xFF));
    b.append(static_cast<char>((v >> 8) & 0xFF));
}
void put32(QByteArray& b, quint32 v) {
    put16(b, static_cast<int>(v & 0xFFFF));
    put16(b, static_cast<int>(v >> 16));
}

// An icon file with one 32-bit bitmap per size (alpha carries the shape; the mask is empty).
QByteArray iconFile(const std::vector<QImage>& images) {
    // The bitmaps are built before the directory, because its entries hold their sizes and
    // offsets.
    std::vector<QByteArray> bodies;
    for (const QImage& src : images) {
        const QImage img = src.convertToFormat(QImage::Format_ARGB32);
        const int w = img.width(), h = img.height();
        // Mask rows hold one bit per pixel, padded to a multiple of 4 bytes: w = 48 gives 8, w =
        // 16 gives 4.
        const int maskRow = ((w + 31) / 32) * 4;
        QByteArray b;
        put32(b, 40);
        put32(b, static_cast<quint32>(w));
        // An icon's bitmap header counts the colour rows and the mask rows together, hence twice
        // the height.
        put32(b, static_cast<quint32>(2 * h));
        put16(b, 1);
        put16(b, 32);
        put32(b, 0);
        // For 16 x 16 this is 1024 colour bytes plus 64 mask bytes, without the header. The four
        // zeros that follow complete the 40 header bytes.
        put32(b, static_cast<quint32>(w * h * 4 + maskRow * h));
        for (int i = 0; i < 4; ++i) put32(b, 0);
        // A positive height in the header means bottom row first, so going from the top would turn
        // the icon upside down.
        for (int y = h - 1; y >= 0; --y) {
            const auto* line = reinterpret_cast<const quint32*>(img.constScanLine(y));
            for (int x = 0; x < w; ++x) put32(b, line[x]);  // BGRA in memory order
        }
        b.append(QByteArray(maskRow * h, '\0'));
        bodies.push_back(b);
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<int>(images.size()));
    // Bitmap data starts after the 6-byte header and one 16-byte entry per image: 102 for six
    // images. Each turn of the loop then adds the size of the body just listed.
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int w = images[i].width(), h = images[i].height();
        // The field is a single byte, and 0 stands for 256 in the icon format.
        out.append(static_cast<char>(w >= 256 ? 0 : w));
        out.append(static_cast<char>(h >= 256 ? 0 : h));
        out.append('\0');
        out.append('\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, static_cast<quint32>(bodies[i].size()));
        put32(out, offset);
        offset += static_cast<quint32>(bodies[i].size());
    }
    // Must keep the order of the entries above, since their offsets were added up in that order.
    for (const QByteArray& b : bodies) out.append(b);
    return out;
}

// Reports a failure on stderr and returns false instead of ending the program. The folder must
// already exist, as QImage does not create it.
bool save(const QImage& img, const QString& dir, const char* name) {
    if (img.save(dir + '/' + name, "PNG")) return true;
    std::fprintf(stderr, "vkspictures: cannot write %s/%s\n", qPrintable(dir), name);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vkspictures OUTDIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    // The &= does not short-circuit, so the remaining pictures are still drawn after a failure and
    // the exit code becomes 1 at the end.
    ok &= save(pictogram(32, drawDownload, Qt::white), dir, "btn_download_32_32.png");
    ok &= save(pictogram(32, drawCancel, Qt::white), dir, "btn_cancel_32_32.png");
    ok &= save(pictogram(32, drawRepair, Qt::white), dir, "Repair_32_32.png");
    ok &= save(pictogram(22, drawDoubleArrow, kGreen), dir, "doublearrow_down_22_22.png");
    ok &= save(checkBox(kGreen, false), dir, "cbx_unchecked_green_24_24.png");
    ok &= save(checkBox(kGreen, true), dir, "cbx_checked_green_24_24.png");
    ok &= save(checkBox(kGray, false), dir, "cbx_unchecked_gray_24_24.png");
    ok &= save(checkBox(kGray, true), dir, "cbx_checked_gray_24_24.png");
    ok &= save(banner(), dir, "Banner.png");
    std::vector<QImage> sizes;
    for (int s : {256, 128, 64, 48, 32, 16}) sizes.push_back(programIcon(s));
    QFile ico(dir + "/Icon.ico");
    // Here && does short-circuit: the icon is put together only once the file is open.
    ok &= ico.open(QIODevice::WriteOnly) && ico.write(iconFile(sizes)) > 0;
    return ok ? 0 : 1;
}
