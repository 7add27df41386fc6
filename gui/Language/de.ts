<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message>
        <source>DLG TITLE CRITICAL</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>DLG TITLE INFORMATION</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>DLG TITLE WARNING</source>
        <translation>Warnung</translation>
    </message>
    <message>
        <source>DLG TITLE DEFAULT</source>
        <translation>VKS Update Service</translation>
    </message>
    <message>
        <source>PROXY ADMINSET</source>
        <translation>Vom Administrator festgelegt</translation>
    </message>
    <message>
        <source>PROXY SYSTEM</source>
        <translation>Systemeinstellungen</translation>
    </message>
    <message>
        <source>REFRESH</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>INFO</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>CANCEL</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>APPLY</source>
        <translation>Übernehmen</translation>
    </message>
    <message>
        <source>ACCEPT</source>
        <translation>Akzeptieren</translation>
    </message>
    <message>
        <source>DECLINE</source>
        <translation>Ablehnen</translation>
    </message>
    <message>
        <source>PROXY</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>LANGUAGE</source>
        <translation>Sprache</translation>
    </message>
    <message>
        <source>EULAINFO</source>
        <translation>Eine Lizenzvereinbarung wartet auf Ihre Antwort.</translation>
    </message>
    <message>
        <source>STATE QUEUE DOWNLOAD</source>
        <translation>Wartet auf Download</translation>
    </message>
    <message>
        <source>STATE QUEUE SETUP</source>
        <translation>Wartet auf Installation</translation>
    </message>
    <message>
        <source>STATE SETUP</source>
        <translation>Wird installiert</translation>
    </message>
    <message>
        <source>STATE CANCELED</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <source>STATE CHECKING</source>
        <translation>Wird geprüft</translation>
    </message>
    <message>
        <source>STATE ERROR</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>STATE SIGNATURE ERROR</source>
        <translation>Signatur abgelehnt</translation>
    </message>
    <message>
        <source>NO VERSION AVAILABLE</source>
        <translation>Keine Version verfügbar</translation>
    </message>
    <message>
        <source>NAME</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>CURRENT VERSION</source>
        <translation>Installierte Version</translation>
    </message>
    <message>
        <source>INSTALLABLE VERSION</source>
        <translation>Verfügbare Version</translation>
    </message>
    <message>
        <source>INSTALL</source>
        <translation>Installieren</translation>
    </message>
    <message>
        <source>AUTO UPDATE</source>
        <translation>Automatisches Update</translation>
    </message>
    <message>
        <source>INSTALL SUCCESSFULL</source>
        <translation>Die Installation wurde erfolgreich abgeschlossen.</translation>
    </message>
    <message>
        <source>INSTALL ERROR</source>
        <translation>Die Installation ist fehlgeschlagen.</translation>
    </message>
    <message>
        <source>SIGNATURE ERROR</source>
        <translation>Das Update wurde abgelehnt: Seine Signatur fehlt, ist ungültig oder stammt von einem unbekannten Schlüssel, oder seine Dateien passen nicht zu ihr.</translation>
    </message>
    <message>
        <source>CONNECTION FAIL</source>
        <translation>Der VKS Update Service ist nicht erreichbar.</translation>
    </message>
    <message>
        <source>SOFTWARE LIST</source>
        <translation>Software</translation>
    </message>
    <message>
        <source>SETTINGS</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>ABOUT TEXT</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>PROGRAM INFORMATION</source>
        <translation>Programminformationen</translation>
    </message>
    <message>
        <source>PRODUCT VERSION</source>
        <translation>Produktversion</translation>
    </message>
    <message>
        <source>FILE VERSION</source>
        <translation>Dateiversion</translation>
    </message>
    <message>
        <source>FILE DATE</source>
        <translation>Dateidatum</translation>
    </message>
    <message>
        <source>PROGRAM DESCRIPTION</source>
        <translation>Beschreibung</translation>
    </message>
    <message>
        <source>PROGRAM COPYRIGHT</source>
        <translation>Rechtlicher Hinweis</translation>
    </message>
    <message>
        <source>COPYRIGHT TEXT</source>
        <translation>Alle Rechte vorbehalten.</translation>
    </message>
    <message>
        <source>LICENSE INFO</source>
        <translation>Lizenzen der verwendeten Komponenten</translation>
    </message>
    <message>
        <source>LICENSE INFO 3RDPARTY</source>
        <translation>Dieses Programm verwendet Komponenten anderer Autoren unter deren eigenen Lizenzen.</translation>
    </message>
    <message>
        <source>LICENSES</source>
        <translation>Lizenzen</translation>
    </message>
    <message>
        <source>CLOSE</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>LICENSE TEXT</source>
        <translation>Lizenztext</translation>
    </message>
    <message>
        <source>USED 3RD PARTY</source>
        <translation>Verwendete Komponenten</translation>
    </message>
    <message>
        <source>EN</source>
        <translation>Englisch</translation>
    </message>
    <message>
        <source>DE</source>
        <translation>Deutsch</translation>
    </message>
    <message>
        <source>ACC DOWNLOAD</source>
        <translation>%1 %2 herunterladen</translation>
    </message>
    <message>
        <source>ACC REPAIR</source>
        <translation>%1 %2 reparieren</translation>
    </message>
    <message>
        <source>ACC CANCEL</source>
        <translation>Installation von %1 abbrechen</translation>
    </message>
    <message>
        <source>ACC VERSION</source>
        <translation>Zu installierende Version von %1</translation>
    </message>
    <message>
        <source>ACC AUTO UPDATE</source>
        <translation>Automatische Updates von %1</translation>
    </message>
    <message>
        <source>ACC INSTALLED</source>
        <translation>Installierte Version von %1: %2</translation>
    </message>
    <message>
        <source>ACC STATE</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>ACC PROGRESS</source>
        <translation>Download von %1</translation>
    </message>
    <message>
        <source>PROXY SYSTEM HINT</source>
        <translation>Der Proxy wird aus der Umgebung Ihrer Desktop-Sitzung übernommen (http_proxy, all_proxy und die Ausnahmen in no_proxy). Setzen Sie diese Variablen in den Einstellungen Ihrer Sitzung und melden Sie sich neu an, um ihn zu ändern.</translation>
    </message>
    <message>
        <source>DESCRIPTION</source>
        <translation>Beschreibung</translation>
    </message>
    <message>
        <source>SERVICE NOT ANSWERING</source>
        <translation>Der Dienst antwortet nicht; es wird auf ihn gewartet.</translation>
    </message>
    <message>
        <source>EULA READ TO END</source>
        <translation>Lesen Sie den Text bis zum Ende, um ihn zu akzeptieren.</translation>
    </message>
</context>
</TS>
