// The communication library's log lines and error reports, written into the service's log.
#pragma once

namespace vks {

// Installs the library's log receiver and error-report receiver; call before PelInit so that
// its start-up failures are logged too. Library levels map to Error, Warning, Info and
// DebugFine; error reports ("PEL report <module>/<code>: <text>: <detail>") at Warning.
void connectPelLog();
// Removes both receivers (after PelExit, before the logger goes).
void disconnectPelLog();

}  // namespace vks
