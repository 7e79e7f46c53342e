/*
 * Turns the model's texts, fonts, rectangles and icons into Qt values. Edit text and edit
 * positions both leave out "\r", and the two must go on skipping the same characters or selections
 * would drift from the text. Fonts are sized by measuring the face once and shrinking it when its
 * letters are too wide.
 */
#include "window/qt/qt_convert.h"

#include "window/resources.h"

#include <QFontMetricsF>
#include <QImage>

#include <algorithm>
#include <map>
#include <mutex>

namespace ce_internal::qt {

QString ToQ(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString EditText(const std::u16string& text, std::size_t from) {
    QString out;
    // `from` must not exceed the text's length, because the unsigned subtraction would wrap.
    out.reserve(static_cast<qsizetype>(text.size() - from));
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] != u'\r') {
            out.append(QChar(text[i]));
        }
    }
    return out;
}

int WidgetPosition(const std::u16string& text, std::size_t index) {
    int position = 0;
    // In "a\r\nb" the index 3, the "b", gives position 2. An index past the end gives the position
    // after the whole text.
    for (std::size_t i = 0; i < index && i < text.size(); ++i) {
        position += text[i] != u'\r' ? 1 : 0;
    }
    return position;
}

double AverageLetterWidth(const QFont& font) {
    static const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return QFontMetricsF(font).horizontalAdvance(letters) / letters.size();
}

QFont TemplateFont(const std::u16string& face, int pixels) {
    QFont font;
    font.setFamilies({ToQ(face), QStringLiteral("Liberation Sans Narrow"),
                      QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
    // The face's average letter width in em, measured once a face.
    static std::mutex lock;
    static std::map<std::u16string, double> widths;
    double width = 0;
    {
        std::lock_guard guard(lock);
        auto it = widths.find(face);
        if (it == widths.end()) {
            // At 100 pixels the rounding of glyph widths weighs little, and dividing by 100 gives
            // the width in em.
            font.setPixelSize(100);
            it = widths.emplace(face, AverageLetterWidth(font) / 100).first;
        }
        width = it->second;
    }
    int size = std::max(1, pixels);
    if (width > kLetterWidthEm) {
        // A face 0.55 em wide asked for at 24 pixels gives 24 * 0.44 / 0.55 + 0.5 = 19.7, so 19
        // pixels. Faces at or below the target width keep their size and are not enlarged.
        size = std::max(1, static_cast<int>(size * kLetterWidthEm / width + 0.5));
    }
    font.setPixelSize(size);
    return font;
}

QFont DialogFont(const Window& w, bool bold) {
    QFont font = TemplateFont(w.fontFace, w.fontPixels);
    font.setBold(bold);
    return font;
}

QRect RectOf(const RECT& r) {
    // The right and bottom edges are exclusive, so 10 to 30 is 20 wide. An inverted rectangle
    // becomes empty instead of getting a negative size.
    return QRect(r.left, r.top, std::max<LONG>(0, r.right - r.left),
                 std::max<LONG>(0, r.bottom - r.top));
}

QPixmap IconPixmap(HICON icon) {
    const IconResource* resource = IconOf(icon);
    if (resource == nullptr) {
        return {};
    }
    QImage image(resource->width, resource->height, QImage::Format_ARGB32);
    for (int y = 0; y < resource->height; ++y) {
        for (int x = 0; x < resource->width; ++x) {
            // The pixels lie row by row without padding and are taken as 32-bit ARGB values.
            image.setPixel(x, y, resource->pixels[y * resource->width + x]);
        }
    }
    return QPixmap::fromImage(image);
}

} // namespace ce_internal::qt
