// What both windows do with their tool folder at start: clear the files an earlier run
// left, load skin pictures that are present, and pick the font for the language.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>

#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace ui {

// Deletes every file (not the subfolders) in `folder`; a link goes by itself. A folder
// that is itself a link, or not the user's own, is refused and nothing in it is touched
// (false); a folder that does not exist yet is nothing to clean (true). Files that stay
// are overwritten later. Names in `keep` stay: what an unfinished transaction still needs.
bool removeFolderFiles(const QString& folder, const std::set<std::string>& keep = {});

// True when `folder` exists, is no link and is the user's own: the only tool folder the
// windows read from or write into.
bool isOwnFolder(const QString& folder);

// Puts the picture file on the label when it exists (its name matched without regard to
// case) and decodes; false otherwise, and the label keeps what it showed.
bool loadPicture(QLabel* label, const QString& path);

// Makes the icon file the application's and the window's icon when it exists (matched
// in the same way) and decodes.
bool loadWindowIcon(QWidget* window, const QString& path);

// A built-in picture with words and the label that shows it.
struct BuiltInPicture {
    QLabel* label;
    const char* file;
};

// Built-in pictures with words are drawn once per language column, into the resource
// folders tc/, en/ and sc/ below `tool` (":/kilnstick"); each label gets the one of
// `languageColumn`. A picture package loaded afterwards still replaces them.
void showBuiltInPictures(const QString& tool, uint8_t languageColumn, std::initializer_list<BuiltInPicture> pictures);

// The 9-point window font for a language column: the CJK face of the chosen script
// first for Chinese, so that shared ideographs take the right regional forms.
QFont languageFont(uint8_t languageColumn);

}  // namespace ui
