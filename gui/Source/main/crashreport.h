// The crash report of the GUI's main thread: a plain-text protocol file in the current folder,
// opened for the user with xdg-open, after which the process ends with exit code 0.
//
// Everything that runs after a crash (building the text, choosing the file name, writing it,
// starting the viewer) is async-signal-safe: fixed buffers, no allocation, no locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vks::gui {

// Exception codes printed as the report's "Error:" line.
enum CrashCode : uint32_t {
    kCrashGuardPage = 0x80000001,
    kCrashDatatypeMisalignment = 0x80000002,
    kCrashBreakpoint = 0x80000003,
    kCrashSingleStep = 0x80000004,
    kCrashAccessViolation = 0xC0000005,
    kCrashInPageError = 0xC0000006,
    kCrashInvalidHandle = 0xC0000008,
    kCrashIllegalInstruction = 0xC000001D,
    kCrashNoncontinuable = 0xC0000025,
    kCrashInvalidDisposition = 0xC0000026,
    kCrashArrayBoundsExceeded = 0xC000008C,
    kCrashFltDenormalOperand = 0xC000008D,
    kCrashFltDivideByZero = 0xC000008E,
    kCrashFltInexactResult = 0xC000008F,
    kCrashFltInvalidOperation = 0xC0000090,
    kCrashFltOverflow = 0xC0000091,
    kCrashFltStackCheck = 0xC0000092,
    kCrashFltUnderflow = 0xC0000093,
    kCrashIntDivideByZero = 0xC0000094,
    kCrashIntOverflow = 0xC0000095,
    kCrashPrivilegedInstruction = 0xC0000096,
    kCrashStackOverflow = 0xC00000FD,
    kCrashUserDefined = 0xC000034E,
    // An exception thrown by the program that nothing caught.
    kCrashProgramException = 0xE06D7363,
};

// The error line of a code, without line end ("Error:            Unknown" for any other).
const char* crashErrorLine(uint32_t code);
// The code for a signal and its si_code; stackOverflow marks a fault next to the main stack.
uint32_t crashCodeForSignal(int signal, int siCode, bool stackOverflow);

// A bounded text buffer; output that does not fit is cut.
class CrashText {
public:
    static constexpr std::size_t kCapacity = 32 * 1024;
    void clear() {
        m_length = 0;
        m_data[0] = '\0';
    }
    void append(const char* text);
    // Decimal, at least `width` digits zero-padded when zeroPad, else blank-padded.
    void appendInt(int64_t value, int width = 0, bool zeroPad = false);
    // 16 upper-case hexadecimal digits.
    void appendHex16(uint64_t value);
    const char* data() const { return m_data; }
    std::size_t length() const { return m_length; }

private:
    char m_data[kCapacity + 1] = {};
    std::size_t m_length = 0;
};

struct CrashTime {
    int day = 1, month = 1, year = 1970, hour = 0, minute = 0, second = 0;
};

// The trace state a report prints. Nothing in the GUI records into it today, so reports show
// the reset values; recordCrashPosition() exists for code that wants to leave a mark.
struct CrashTraceEntry {
    char file[260];
    char function[128];
    int32_t line;
};
struct CrashTraceState {
    CrashTraceEntry position;
    int32_t valueA;
    int32_t valueB;
    char lastString[260];
    CrashTraceEntry ring[32];
    uint32_t next;  // index of the next ring entry to write
};

// Receives the finished report text. A writer that is destroyed while registered unregisters
// itself: a signal during the static destruction at exit then finds no writer.
class ICrashReportWriter {
public:
    virtual ~ICrashReportWriter();
    // Called once, possibly inside a signal handler: must be async-signal-safe.
    virtual void writeReport(const CrashText& text) = 0;
};

// Writes ./CrashReport_Protocol_NNN.txt and opens it.
class VKUSCrashReport : public ICrashReportWriter {
public:
    void writeReport(const CrashText& text) override;
};

// Remembers the process-wide writer (not owned) and resets the trace state. Without a writer
// the guard writes no report and the signal ends the process as it would unguarded.
void registerCrashReport(ICrashReportWriter* writer);
CrashTraceState& crashTraceState();
ICrashReportWriter* registeredCrashReport();
// The 32 trace lines, newest first, each "function in file (line)".
void appendCrashTraceLines(CrashText& text);
// Sets the last position and appends it to the trace ring.
void recordCrashPosition(const char* file, int32_t line, const char* function);

// Builds the report text: time, error line, the eight fixed lines; the trace lines follow in
// writeCrashFile().
void buildCrashText(uint32_t code, uint64_t address, const CrashTime& time, const char* osName,
                    CrashText& out);
// Appends the 32 trace lines (newest first), writes the text to the first free
// "<prefix>Protocol_NNN.txt" (never overwriting an existing report) and starts the viewer
// with that name, also when the file could not be written. `nameOut` receives the name.
// Returns whether the file was written.
bool writeCrashFile(CrashText& text, const char* prefix, char* nameOut, std::size_t nameSize);

// Arms the guard for the calling (main) thread: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE
// and SIGABRT on an alternate stack, and a terminate handler. Resolves the viewer (xdg-open
// on PATH) and the operating-system name now, because neither can be looked up after a crash.
void installCrashGuard();
// Reports an exception the program entry caught: writes the report with the "Unknown" line.
// The caller then ends the process with exit code 0.
void reportUncaughtException();
// Local time now, from the UTC offset taken when the guard was armed.
CrashTime crashTimeNow();

}  // namespace vks::gui
