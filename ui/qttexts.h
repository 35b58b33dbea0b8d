// Qt's own texts in the window's language: the standard buttons of every message box and
// the whole file dialog (its labels, buttons and views), from the translations of Qt that
// the system carries (Debian: qt6-translations-l10n).
#pragma once

#include <cstdint>

#include <QString>

namespace ui {

// The translation file of a language column, without its ending: "qtbase_zh_TW" for
// column 0 (traditional Chinese), "qtbase_zh_CN" for column 2 (simplified Chinese),
// empty for English, whose texts are Qt's own.
QString qtTranslationName(uint8_t languageColumn);

// Makes Qt's texts speak the language column in place of the column used before; widgets
// that are open follow at once. False when the column's translation is not installed:
// Qt's texts are English then.
bool useQtTexts(uint8_t languageColumn);

}  // namespace ui
