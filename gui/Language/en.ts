<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message>
        <source>DLG TITLE CRITICAL</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>DLG TITLE INFORMATION</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>DLG TITLE WARNING</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>DLG TITLE DEFAULT</source>
        <translation>VKS Update Service</translation>
    </message>
    <message>
        <source>PROXY ADMINSET</source>
        <translation>Set by the administrator</translation>
    </message>
    <message>
        <source>PROXY SYSTEM</source>
        <translation>System settings</translation>
    </message>
    <message>
        <source>REFRESH</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>INFO</source>
        <translation>About</translation>
    </message>
    <message>
        <source>CANCEL</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>APPLY</source>
        <translation>Apply</translation>
    </message>
    <message>
        <source>ACCEPT</source>
        <translation>Accept</translation>
    </message>
    <message>
        <source>DECLINE</source>
        <translation>Decline</translation>
    </message>
    <message>
        <source>PROXY</source>
        <translation>Proxy</translation>
    </message>
    <message>
        <source>LANGUAGE</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>EULAINFO</source>
        <translation>A licence agreement is waiting for your answer.</translation>
    </message>
    <message>
        <source>STATE QUEUE DOWNLOAD</source>
        <translation>Waiting for download</translation>
    </message>
    <message>
        <source>STATE QUEUE SETUP</source>
        <translation>Waiting for installation</translation>
    </message>
    <message>
        <source>STATE SETUP</source>
        <translation>Installing</translation>
    </message>
    <message>
        <source>STATE CANCELED</source>
        <translation>Canceled</translation>
    </message>
    <message>
        <source>STATE CHECKING</source>
        <translation>Checking</translation>
    </message>
    <message>
        <source>STATE ERROR</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>STATE SIGNATURE ERROR</source>
        <translation>Signature refused</translation>
    </message>
    <message>
        <source>NO VERSION AVAILABLE</source>
        <translation>No version available</translation>
    </message>
    <message>
        <source>NAME</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>CURRENT VERSION</source>
        <translation>Installed version</translation>
    </message>
    <message>
        <source>INSTALLABLE VERSION</source>
        <translation>Available version</translation>
    </message>
    <message>
        <source>INSTALL</source>
        <translation>Install</translation>
    </message>
    <message>
        <source>AUTO UPDATE</source>
        <translation>Automatic update</translation>
    </message>
    <message>
        <source>INSTALL SUCCESSFULL</source>
        <translation>The installation has finished successfully.</translation>
    </message>
    <message>
        <source>INSTALL ERROR</source>
        <translation>The installation has failed.</translation>
    </message>
    <message>
        <source>SIGNATURE ERROR</source>
        <translation>The update was refused: its signature is missing, invalid or from an unknown key, or its files do not match it.</translation>
    </message>
    <message>
        <source>CONNECTION FAIL</source>
        <translation>The VKS Update Service cannot be reached.</translation>
    </message>
    <message>
        <source>SOFTWARE LIST</source>
        <translation>Software</translation>
    </message>
    <message>
        <source>SETTINGS</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>ABOUT TEXT</source>
        <translation>About</translation>
    </message>
    <message>
        <source>PROGRAM INFORMATION</source>
        <translation>Program information</translation>
    </message>
    <message>
        <source>PRODUCT VERSION</source>
        <translation>Product version</translation>
    </message>
    <message>
        <source>FILE VERSION</source>
        <translation>File version</translation>
    </message>
    <message>
        <source>FILE DATE</source>
        <translation>File date</translation>
    </message>
    <message>
        <source>PROGRAM DESCRIPTION</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>PROGRAM COPYRIGHT</source>
        <translation>Legal notice</translation>
    </message>
    <message>
        <source>COPYRIGHT TEXT</source>
        <translation>All rights reserved.</translation>
    </message>
    <message>
        <source>LICENSE INFO</source>
        <translation>Licences of the components used</translation>
    </message>
    <message>
        <source>LICENSE INFO 3RDPARTY</source>
        <translation>This program uses components of other authors under their own licences.</translation>
    </message>
    <message>
        <source>LICENSES</source>
        <translation>Licences</translation>
    </message>
    <message>
        <source>CLOSE</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>LICENSE TEXT</source>
        <translation>Licence text</translation>
    </message>
    <message>
        <source>USED 3RD PARTY</source>
        <translation>Components used</translation>
    </message>
    <message>
        <source>EN</source>
        <translation>English</translation>
    </message>
    <message>
        <source>DE</source>
        <translation>German</translation>
    </message>
    <message>
        <source>ACC DOWNLOAD</source>
        <translation>Download %1 %2</translation>
    </message>
    <message>
        <source>ACC REPAIR</source>
        <translation>Repair %1 %2</translation>
    </message>
    <message>
        <source>ACC CANCEL</source>
        <translation>Cancel the installation of %1</translation>
    </message>
    <message>
        <source>ACC VERSION</source>
        <translation>Version of %1 to install</translation>
    </message>
    <message>
        <source>ACC AUTO UPDATE</source>
        <translation>Automatic updates of %1</translation>
    </message>
    <message>
        <source>ACC INSTALLED</source>
        <translation>Installed version of %1: %2</translation>
    </message>
    <message>
        <source>ACC STATE</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>ACC PROGRESS</source>
        <translation>Download of %1</translation>
    </message>
    <message>
        <source>PROXY SYSTEM HINT</source>
        <translation>The proxy is taken from the environment of your desktop session (http_proxy, all_proxy and the exceptions in no_proxy). Set these variables in your session settings and log in again to change it.</translation>
    </message>
    <message>
        <source>DESCRIPTION</source>
        <translation>Description</translation>
    </message>
    <message>
        <source>SERVICE NOT ANSWERING</source>
        <translation>The service is not answering; waiting for it.</translation>
    </message>
    <message>
        <source>EULA READ TO END</source>
        <translation>Read the text to its end to accept it.</translation>
    </message>
</context>
</TS>
