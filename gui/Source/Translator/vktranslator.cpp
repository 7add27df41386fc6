#include "gui/Source/Translator/vktranslator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>

namespace vks::gui {

namespace {

const char kFolder[] = "Language";

QString fileOf(const QString& programDir, const QString& code) {
    return QStringLiteral("%1/%2/%3.qm").arg(programDir, QLatin1String(kFolder), code);
}

}  // namespace

VKTranslator& VKTranslator::instance() {
    static VKTranslator translator(programDir());
    return translator;
}

VKTranslator::VKTranslator(const QString& programDir) : m_programDir(programDir) {}

QString VKTranslator::programDir() {
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2);
}

QString VKTranslator::folder() const { return m_programDir + '/' + QLatin1String(kFolder); }

QStringList VKTranslator::availableLanguages() const {
    QDir dir(folder());
    QStringList codes;
    const QStringList files = dir.entryList(QStringList{QStringLiteral("*.qm")}, QDir::Files,
                                            QDir::Name | QDir::IgnoreCase);
    for (const QString& f : files) codes << f.left(f.size() - 3).toLower();
    return codes;
}

std::map<QString, QString> VKTranslator::languageNames() const {
    std::map<QString, QString> names;
    QDir dir(folder());
    const QStringList files = dir.entryList(QStringList{QStringLiteral("*.qm")}, QDir::Files,
                                            QDir::Name | QDir::IgnoreCase);
    for (const QString& f : files) {
        const QString code = f.left(f.size() - 3).toLower();
        QTranslator t;
        QString name;
        // The file is opened by its own name, so FR.QM is found as fr.
        if (t.load(dir.filePath(f)))
            name = t.translate("", code.toUpper().toLatin1().constData(), nullptr, -1);
        if (!name.isEmpty()) names[name] = code;
    }
    return names;
}

QString VKTranslator::defaultLanguage(const QStringList& codes) const {
    const QString locale = m_localeOverride.isEmpty() ? QLocale::system().name() : m_localeOverride;
    const QString system = locale.left(2).toLower();
    return codes.contains(system) ? system : QStringLiteral("en");
}

bool VKTranslator::setLanguage(const QString& code) {
    for (const QString& c : {code, QStringLiteral("en")}) {
        QString path = fileOf(m_programDir, c);
        // Files written in capitals are found too.
        if (!QFileInfo::exists(path)) {
            QDir dir(folder());
            for (const QString& f : dir.entryList(QDir::Files))
                if (f.compare(c + QStringLiteral(".qm"), Qt::CaseInsensitive) == 0)
                    path = dir.filePath(f);
        }
        if (QFileInfo::exists(path) && m_translator.load(path)) {
            m_language = c;
            m_loaded = true;
            loadQtTexts(c);
            return true;
        }
    }
    m_loaded = false;
    return false;
}

void VKTranslator::loadQtTexts(const QString& code) {
    if (m_qtInstalled) QCoreApplication::removeTranslator(&m_qtTranslator);
    m_qtInstalled = false;
    // Qt's texts are English by themselves; a translation needs the application to go into.
    if (code == QLatin1String("en") || QCoreApplication::instance() == nullptr) return;
    const QString dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (m_qtTranslator.load(QStringLiteral("qtbase_") + code, dir))
        m_qtInstalled = QCoreApplication::installTranslator(&m_qtTranslator);
}

QString VKTranslator::translate(const QString& key, bool fallbackToKey) const {
    QString result;
    if (m_loaded) result = m_translator.translate("", key.toLatin1().constData(), nullptr, -1);
    if (result.isEmpty() && fallbackToKey) result = key;
    return result;
}

QString tr(const QString& key) { return VKTranslator::instance().translate(key, true); }

}  // namespace vks::gui
