// Starting the programs an installation runs (scripts, installer packages) and the programs the
// installed-software search asks. No shell ever sees a name or a path: arguments go to the
// program as they are.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vks::pipeline_internal {

// Splits a parameter text into arguments: blanks and tabs separate, double quotes group (and
// are dropped), a backslash before a double quote makes the quote literal. An empty pair of
// quotes is an empty argument.
std::vector<std::string> splitArguments(std::string_view text);

struct ProcessRequest {
    // argv[0] names the program: a path, or a bare name looked up on PATH.
    std::vector<std::string> argv;
    // Working folder of the child; empty: the caller's.
    std::string workDir;
    // Wait for the child's end. A child that is not waited for is reaped later by
    // reapChildren(), which logs its exit status.
    bool wait = true;
    // When set (only with wait): the child's standard output is collected here; otherwise the
    // child writes to the caller's standard output. Standard input is always /dev/null.
    std::string* output = nullptr;
    // Standard error goes to /dev/null instead of the caller's.
    bool quietErrors = false;
    // The child starts a session of its own: signals meant for the caller's process group
    // (a terminal's Ctrl-C) do not reach it, and it outlives the caller.
    bool newSession = false;
    // When not -1 (only with wait): the wait ends early once this descriptor is readable,
    // leaving the child running (ProcessResult::left).
    int stopFd = -1;
    // When not -1: handed to the child as its descriptor 3.
    int passFd = -1;
};

struct ProcessResult {
    bool started = false;
    int error = 0;  // errno of a failed start or wait
    pid_t pid = -1;
    bool ended = false;   // waited for and ended
    bool exited = false;  // ended through exit(): exitStatus holds its status
    int exitStatus = -1;  // 0..255
    int signal = 0;       // the signal that ended it, when it did not exit
    bool left = false;    // the wait was given up through stopFd; the child still runs
    bool succeeded() const { return ended && exited && exitStatus == 0; }
};

// Starts the program with a clean environment (see childEnvironment()).
ProcessResult runProcess(const ProcessRequest& request);

// The environment every child gets: a fixed PATH, the caller's locale (LANG, LANGUAGE,
// LC_*), and the registry location (VKS_REGISTRY_ROOT) when the caller has moved it, so that
// an installer records its product where the service reads it. Nothing else of the caller's
// passes on (no NOTIFY_SOCKET, no credentials, no TMPDIR).
std::vector<std::string> childEnvironment();

// Collects the children that were started without waiting and have ended since, logging their
// exit statuses. Never blocks.
void reapChildren();

// The program `name` names: itself when it holds a "/", else the first executable file of that
// name on the caller's PATH; empty when there is none.
std::string findProgram(const std::string& name);

// "exit status N" or "signal N", for log lines.
std::string describeEnd(const ProcessResult& result);

}  // namespace vks::pipeline_internal
