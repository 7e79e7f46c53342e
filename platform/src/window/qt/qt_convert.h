// Conversions between the window model's values and Qt's: texts, fonts, rectangles, icons.
#pragma once

#include "window/model.h"

#include <QFont>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <cstddef>
#include <string>

namespace ce_internal::qt {

QString ToQ(const std::u16string& text);
// Edit text for the widget: line ends "\r\n" become "\n" (every "\r" goes, so that pieces
// convert the same as the whole).
QString EditText(const std::u16string& text, std::size_t from = 0);
// The widget's position for a character index of the model's text.
int WidgetPosition(const std::u16string& text, std::size_t index);
// A template's font at a pixel size; where the face itself is missing, a condensed
// sans-serif stands in (the instrument's dialog font is narrower than the usual faces).
QFont TemplateFont(const std::u16string& face, int pixels);
QFont DialogFont(const Window& w, bool bold = false);
QRect RectOf(const RECT& r);
// The pixels of an icon from LoadIconW; null for an unknown handle.
QPixmap IconPixmap(HICON icon);

} // namespace ce_internal::qt
