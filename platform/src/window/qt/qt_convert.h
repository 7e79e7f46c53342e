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
// The average letter width of the dialog font the templates were laid out for, in em: 128
// dialog units of the 24-point template then make 448 of the instrument's 480 pixels, and the
// texts of the controls fit them. Desktop faces are wider (condensed sans-serif faces about
// 0.48 to 0.56 em).
inline constexpr double kLetterWidthEm = 0.44;
// Average width of the letters A to Z and a to z in a font, in pixels.
double AverageLetterWidth(const QFont& font);
// A template's font of `pixels` em. A narrow sans-serif stands in where the face itself is
// missing, drawn at the size at which its average letter is kLetterWidthEm wide, so that a
// dialog laid out in dialog units keeps its proportions to the texts it shows.
QFont TemplateFont(const std::u16string& face, int pixels);
QFont DialogFont(const Window& w, bool bold = false);
QRect RectOf(const RECT& r);
// The pixels of an icon from LoadIconW; null for an unknown handle.
QPixmap IconPixmap(HICON icon);

} // namespace ce_internal::qt
