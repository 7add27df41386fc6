// The process's translation loader: lists the language files beside the program, names them,
// picks a default, switches the language and translates the views' upper-case keys.
#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>
#include <map>

namespace vks::gui {

class VKTranslator {
public:
    // The loader of the program's own "Language" folder; no language loaded at first.
    static VKTranslator& instance();
    // A loader of "<programDir>/Language".
    explicit VKTranslator(const QString& programDir);

    // Lower-case codes of the *.qm files, sorted by file name without regard to case.
    QStringList availableLanguages() const;
    // Language name (each file's translation of its upper-case code) -> code, ordered by name.
    std::map<QString, QString> languageNames() const;
    // The system locale's language when it is among `codes`, otherwise "en".
    QString defaultLanguage(const QStringList& codes) const;
    // Loads the file of `code`, falling back to "en"; false when neither loads.
    bool setLanguage(const QString& code);
    QString translate(const QString& key, bool fallbackToKey) const;
    // Whether Qt's own texts (standard buttons, context menus) follow the language: Qt's
    // translation of it is installed in the application.
    bool qtTextsTranslated() const { return m_qtInstalled; }

    bool isLoaded() const { return m_loaded; }
    const QString& language() const { return m_language; }
    QString folder() const;

    // The locale name defaultLanguage() reads ("de_AT"); empty: the system's.
    void setSystemLocaleName(const QString& name) { m_localeOverride = name; }

    // The folder of the running program.
    static QString programDir();

private:
    void loadQtTexts(const QString& code);

    QString m_programDir;
    QTranslator m_translator;
    QTranslator m_qtTranslator;
    bool m_qtInstalled = false;
    bool m_loaded = false;
    QString m_language;
    QString m_localeOverride;
};

// The views' wrapper: the translation, or the key itself.
QString tr(const QString& key);

}  // namespace vks::gui
