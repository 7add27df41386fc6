// The program's --help text, printed before anything else starts (no display needed).
#pragma once

#include <cstdio>
#include <string_view>

namespace vks::gui {

// A raw string, so quotes, backslashes and line breaks stand as they are printed; the text must
// not contain the closing parenthesis followed by HELP and a quote. It starts right after the
// opening parenthesis, which avoids a blank first line, and ends with its own line break.
inline constexpr const char* kGuiHelp = R"HELP(NAME
    VKSUpdateServiceGUI - tray application of the VKS Update Service

SYNOPSIS
    VKSUpdateServiceGUI [/show=TNA] [/isDev=1] [/chkIntern=0|1]
    VKSUpdateServiceGUI /impersonate[=user|alluser] [OPTIONS]
    VKSUpdateServiceGUI --help

DESCRIPTION
    VKSUpdateServiceGUI runs once in every graphical session. It lists the Veskaro products
    with their installed and offered versions and the progress of their downloads and
    installations, and lets the user install, stop or repair a product, switch automatic
    updates, set the proxy and the language, answer licence questions and read the licence
    texts of the components it uses. Every action is a call to the VKS Update Service
    (XML-RPC on 127.0.0.1, port in the registry value
    SOFTWARE\Veskaro\VKSUpdateService\XmlRpc\Port); changes on the service's side arrive as
    named events. The autostart entry starts it hidden in the tray (/show=TNA).

    A second start in a session where it already runs only wakes the running copy.

OPTIONS
    Names ignore case; the prefix may be "/", "-" or none, a value follows "=".

    show=TNA
        Start with the window hidden in the tray.

    isDev=1
        Ask the service for developer mode (any other value: off).

    chkIntern=0|1
        Whether the service checks if this session is internal (default 1).

    impersonate[=user|alluser]
        Started by root: start the program as the user of the active session of seat0
        (user, the default) or of every graphical session (alluser), with the other options,
        and end.

    --help
        Print this help and exit.

ENVIRONMENT
    VKS_REGISTRY_ROOT
        Moves the registry (both trees) below one folder.
    VKS_EVENT_DIR
        Folder of the named events (default /dev/shm/vks-events).
    QT_QPA_PLATFORM
        Qt's platform plug-in, as for every Qt program.

EXIT STATUS
    0   this process ran the GUI (also after a crash report)
    1   it did not: another copy runs in the session, it was started in other sessions, or
        the process does not belong to an interactive user's session
)HELP";

// True (after printing the text) when the command line asks for help.
inline bool printHelpIfAsked(int argc, char** argv) {
    // Starts at 1 to skip the program name; an empty argument list simply gives false.
    for (int i = 1; i < argc; ++i) {
        // Building a string_view from a null pointer is undefined, so null becomes an empty
        // argument, which matches none of the spellings.
        const std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        // Compares the whole argument with case respected, so "--HELP" is not taken as a help
        // request. The position does not matter: help wins even after other options.
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            // fputs adds no line break of its own, unlike puts.
            std::fputs(kGuiHelp, stdout);
            return true;
        }
    }
    // main() then goes on to arm the crash guard and start the program.
    return false;
}

}  // namespace vks::gui
