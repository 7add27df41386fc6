#include "gui/Source/main/crashreport.h"

#include <atomic>
#include <csignal>
#include <cstring>

namespace vks::gui {

namespace {

// Read by the signal handler, hence lock-free.
std::atomic<ICrashReportWriter*> g_writer{nullptr};
static_assert(std::atomic<ICrashReportWriter*>::is_always_lock_free);
CrashTraceState g_trace;

constexpr const char* kCrLf = "\r\n";

}  // namespace

// Returns string literals, so nothing is allocated and the pointer stays valid. Labels are padded
// to 18 columns to line up with the other report lines. kCrashProgramException has no case here
// and prints as "Unknown".
const char* crashErrorLine(uint32_t code) {
    switch (code) {
        case kCrashGuardPage:
            return "Error:            Guard Page";
        case kCrashDatatypeMisalignment:
            return "Error:            Datatype Misalignment";
        case kCrashBreakpoint:
            return "Error:            Breakpoint";
        case kCrashSingleStep:
            return "Error:            Single Step";
        case kCrashAccessViolation:
            return "Error:            Access Violation";
        case kCrashInPageError:
            return "Error:            In Page Error";
        case kCrashInvalidHandle:
            return "Error:            Invalid Handle";
        case kCrashIllegalInstruction:
            return "Error:            Illegal Instruction";
        case kCrashNoncontinuable:
            return "Error:            Noncontinuable Exception";
        case kCrashInvalidDisposition:
            return "Error:            Invalid Disposition";
        case kCrashArrayBoundsExceeded:
            return "Error:            Array Bounds Exceeded";
        case kCrashFltDenormalOperand:
            return "Error(float):     Denormal Operand";
        case kCrashFltDivideByZero:
            return "Error(float):     Divide By Zero";
        case kCrashFltInexactResult:
            return "Error(float):     Inexact Result";
        case kCrashFltInvalidOperation:
            return "Error(float):     Invalid Operation";
        case kCrashFltOverflow:
            return "Error(float):     Overflow";
        case kCrashFltStackCheck:
            return "Error(float):     Stack Check";
        case kCrashFltUnderflow:
            return "Error(float):     Underflow";
        case kCrashIntDivideByZero:
            return "Error(int):       Divide By Zero";
        case kCrashIntOverflow:
            return "Error(int):       Overflow";
        case kCrashPrivilegedInstruction:
            return "Error:            Privileged Instruction";
        case kCrashStackOverflow:
            return "Error:            Stack Overflow";
        case kCrashUserDefined:
            return "Error:            User Defined";
        default:
            return "Error:            Unknown";
    }
}

// si_code refines the signal where it can. SIGABRT has no case, so it ends up as
// kCrashProgramException, just like an uncaught exception.
uint32_t crashCodeForSignal(int signal, int siCode, bool stackOverflow) {
    switch (signal) {
        case SIGSEGV:
            return stackOverflow ? kCrashStackOverflow : kCrashAccessViolation;
        case SIGBUS:
            return siCode == BUS_ADRALN ? kCrashDatatypeMisalignment : kCrashInPageError;
        case SIGILL:
            return siCode == ILL_PRVOPC || siCode == ILL_PRVREG ? kCrashPrivilegedInstruction
                                                                : kCrashIllegalInstruction;
        case SIGFPE:
            switch (siCode) {
                case FPE_INTDIV:
                    return kCrashIntDivideByZero;
                case FPE_INTOVF:
                    return kCrashIntOverflow;
                case FPE_FLTDIV:
                    return kCrashFltDivideByZero;
                case FPE_FLTOVF:
                    return kCrashFltOverflow;
                case FPE_FLTUND:
                    return kCrashFltUnderflow;
                case FPE_FLTRES:
                    return kCrashFltInexactResult;
                case FPE_FLTINV:
                    return kCrashFltInvalidOperation;
                // FPE_FLTSUB means a subscript out of range, hence the array bounds code although
                // it arrives as SIGFPE.
                case FPE_FLTSUB:
                    return kCrashArrayBoundsExceeded;
                default:
                    return kCrashProgramException;
            }
        case SIGTRAP:
            return kCrashBreakpoint;
        default:
            return kCrashProgramException;
    }
}

void CrashText::append(const char* text) {
    while (*text != '\0' && m_length < kCapacity) m_data[m_length++] = *text++;
    // At full capacity this index is kCapacity, which is why m_data has one extra byte.
    m_data[m_length] = '\0';
}

// Digits are produced lowest first and then copied out in reverse. The sign counts towards the
// width: -5 with width 4 gives "-005" zero-padded and "  -5" blank-padded.
void CrashText::appendInt(int64_t value, int width, bool zeroPad) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined; its magnitude does not fit in
    // int64_t.
    uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 20);
    // Padding stops at 24 characters, so with a sign, at most 20 digits and the terminator the
    // text needs no more than 46 bytes, whatever the width.
    char out[48];
    int len = 0;
    const int used = n + (negative ? 1 : 0);
    if (!zeroPad)
        for (int i = used; i < width && len < 24; ++i) out[len++] = ' ';
    if (negative) out[len++] = '-';
    if (zeroPad)
        for (int i = used; i < width && len < 24; ++i) out[len++] = '0';
    while (n > 0) out[len++] = digits[--n];
    out[len] = '\0';
    append(out);
}

void CrashText::appendHex16(uint64_t value) {
    char out[17];
    // Filled from the right because the lowest four bits come off first; 0x2A becomes fourteen
    // zeros and "2A".
    for (int i = 15; i >= 0; --i) {
        out[i] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    }
    out[16] = '\0';
    append(out);
}

ICrashReportWriter::~ICrashReportWriter() {
    ICrashReportWriter* self = this;
    g_writer.compare_exchange_strong(self, nullptr);
}

void registerCrashReport(ICrashReportWriter* writer) {
    g_writer = writer;
    std::memset(&g_trace, 0, sizeof g_trace);
}

CrashTraceState& crashTraceState() { return g_trace; }

ICrashReportWriter* registeredCrashReport() { return g_writer.load(); }

namespace {

// Cuts text that is too long and turns null into an empty string. The terminator is written
// unconditionally, so size must be at least 1.
void copyBounded(char* to, std::size_t size, const char* from) {
    std::size_t i = 0;
    for (; from != nullptr && from[i] != '\0' && i + 1 < size; ++i) to[i] = from[i];
    to[i] = '\0';
}

}  // namespace

void recordCrashPosition(const char* file, int32_t line, const char* function) {
    CrashTraceEntry& p = g_trace.position;
    copyBounded(p.file, sizeof p.file, file);
    copyBounded(p.function, sizeof p.function, function);
    p.line = line;
    // The ring keeps the last 32 marks: the 33rd call after a reset overwrites slot 0. Wrapping
    // next as well keeps it between 0 and 31.
    g_trace.ring[g_trace.next % 32] = p;
    g_trace.next = (g_trace.next + 1) % 32;
}

void buildCrashText(uint32_t code, uint64_t address, const CrashTime& t, const char* osName,
                    CrashText& out) {
    // The caller's buffer may hold earlier text, and append() only adds to the end.
    out.clear();
    out.append("Time: ");
    out.appendInt(t.day, 2, true);
    out.append(".");
    out.appendInt(t.month, 2, true);
    out.append(".");
    out.appendInt(t.year, 4, true);
    out.append(" at ");
    out.appendInt(t.hour, 2, true);
    out.append(":");
    out.appendInt(t.minute, 2, true);
    out.append(":");
    out.appendInt(t.second, 2, true);
    out.append(kCrLf);
    out.append(crashErrorLine(code));
    out.append(kCrLf);

    out.append("Position:         ");
    // An empty file name stands for no recorded position, which is the state after registration.
    if (g_trace.position.file[0] == '\0') {
        out.append("Unknown");
    } else {
        out.append(g_trace.position.file);
        out.append("(");
        out.appendInt(g_trace.position.line);
        out.append("), ");
        out.append(g_trace.position.function);
    }
    out.append(kCrLf);
    out.append("Last value A:     ");
    out.appendInt(g_trace.valueA);
    out.append(kCrLf);
    out.append("Last value B:     ");
    out.appendInt(g_trace.valueB);
    out.append(kCrLf);
    out.append("Last string:      ");
    out.append(g_trace.lastString);
    out.append(kCrLf);
    out.append("Address:          0x");
    out.appendHex16(address);
    out.append(kCrLf);
    out.append("Operating system: ");
    // append() dereferences its argument at once, so a null name has to be replaced here.
    out.append(osName != nullptr ? osName : "");
    out.append(kCrLf);
    out.append("Vista product:    An unknown product");
    out.append(kCrLf);
    // Linux releases have no service packs.
    out.append("Service Pack:     0");
    out.append(kCrLf);
}

void appendCrashTraceLines(CrashText& text) {
    for (int k = 31; k >= 0; --k) {
        const CrashTraceEntry& e = g_trace.ring[(g_trace.next + static_cast<uint32_t>(k)) % 32];
        text.append(e.function);
        text.append(" in ");
        text.append(e.file);
        text.append(" (");
        text.appendInt(e.line);
        text.append(")");
        text.append(kCrLf);
    }
}

}  // namespace vks::gui
