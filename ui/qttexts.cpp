#include "ui/qttexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace ui {

QString qtTranslationName(uint8_t languageColumn) {
    switch (languageColumn) {
        case 0:
            return QStringLiteral("qtbase_zh_TW");
        case 2:
            return QStringLiteral("qtbase_zh_CN");
        default:
            return QString();
    }
}

bool useQtTexts(uint8_t languageColumn) {
    // One translation at a time, owned by the application; a window started in another
    // language replaces it.
    static QPointer<QTranslator> installed;
    const QString name = qtTranslationName(languageColumn);
    if (installed && installed->objectName() == name) return true;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    if (name.isEmpty()) return true;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    translator->setObjectName(name);
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}

}  // namespace ui
