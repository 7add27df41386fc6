/*
 * Turns UTF-16 strings into UTF-8 that an XML answer can carry. Both public functions walk the
 * text by its length and share the handling of non-ASCII characters and of control characters.
 * toWireText() leaves markup characters alone for a later encoder, while appendXmlText() escapes
 * them and adds straight to an answer being built.
 */
#include "service/xmlrpc/internal/xmltext.h"

namespace vks::xmlrpc {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool isSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A character of the BMP.
void appendUtf8(std::string& out, char16_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Appends the non-ASCII character at text[i] (advancing i past a surrogate pair).
void appendWide(std::string& out, const char16_t* text, std::size_t n, std::size_t& i) {
    const char16_t c = text[i];
    if (!isSurrogate(c)) {
        if (c == 0xFFFE || c == 0xFFFF)
            out += kReplacement;
        else
            appendUtf8(out, c);
        return;
    }
    // A pair stands for one character outside the BMP, which xmlrpc-c refuses both to
    // encode and to read: one replacement for the pair.
    if (isHighSurrogate(c) && i + 1 < n && isLowSurrogate(text[i + 1])) ++i;
    out += kReplacement;
}

bool isXmlControl(char16_t c) { return c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r'; }

}  // namespace

std::string toWireText(const VKString& text) {
    const char16_t* p = text.c_str();
    const std::size_t n = text.length();
    std::string out;
    // Exact for plain ASCII; other text makes the string grow.
    out.reserve(n);
    // Counting by length means that a NUL inside the text does not end it but is replaced like
    // other control characters.
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c >= 0x80)
            appendWide(out, p, n, i);
        else if (isXmlControl(c))
            out += kReplacement;
        else
            out += static_cast<char>(c);
    }
    return out;
}

void appendXmlText(std::string& out, const VKString& text) {
    const char16_t* p = text.c_str();
    const std::size_t n = text.length();
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = p[i];
        if (c >= 0x80) {
            appendWide(out, p, n, i);
            continue;
        }
        switch (c) {
            case u'<':
                out += "&lt;";
                break;
            case u'>':
                out += "&gt;";
                break;
            case u'&':
                out += "&amp;";
                break;
            case u'\'':
                out += "&apos;";
                break;
            case u'"':
                out += "&quot;";
                break;
            case u'\r':
                // Written as a reference so that it survives the reader's line-end handling, as in
                // toWireXml().
                out += "&#13;";
                break;
            default:
                if (isXmlControl(c))
                    out += kReplacement;
                else
                    out += static_cast<char>(c);
        }
    }
}

}  // namespace vks::xmlrpc
