// Small XML text reader: elements, attributes and text, decoded; no recursion.
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pel/internal/guard.h"
#include "pel/internal/support.h"
#include "pel/pel.h"

// text collects the element's own character data, without that of its children:
// "<a>x<b>y</b>z</a>" gives "xz" for a and "y" for b. Names are kept as written, prefix included.
struct PelXmlElement {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
};

// A flat list without parent links; nesting is known just while parsing. Element pointers handed
// out point into this vector and are valid until PelXmlRelease.
struct PelXmlDoc {
    std::vector<PelXmlElement> elements;  // document order; [0] is the root
};

namespace {

// Characters between "&" and ";" of the longest entity or character reference taken.
constexpr size_t kMaxEntity = 12;

// Expects a code point up to 0x10FFFF that is no surrogate, which charRef ensures. Example: 0x20AC
// takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A character reference "#123" or "#x7B" (without & and ;) as a code point, or false.
bool charRef(std::string_view ref, uint32_t& cp) {
    if (ref.size() < 2 || ref[0] != '#') return false;
    size_t i = 1;
    int base = 10;
    if (ref[1] == 'x' || ref[1] == 'X') {
        base = 16;
        i = 2;
    }
    // "#x" without a digit is refused here; without this check it would go on with the value 0.
    if (i >= ref.size()) return false;
    uint64_t v = 0;
    for (; i < ref.size(); ++i) {
        char c = ref[i];
        int d = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return false;
        // The range check inside the loop keeps v at 0x10FFFF or below before each multiplication,
        // so a long row of digits cannot overflow. "#x7B" runs 7, then 7 * 16 + 11 = 123.
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0x10FFFF) return false;
    }
    // Zero would end the text early for C callers, and surrogates have no valid UTF-8 form. decode
    // leaves such a reference in the text as written.
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return false;
    cp = static_cast<uint32_t>(v);
    return true;
}

// Used for text and attribute values alike. The output is never longer than the input, since each
// reference takes more characters than the bytes it yields, so the one reserve is enough.
std::string decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // This concerns literal line breaks; one written as "&#10;" goes through charRef below and
        // is kept.
        if (c == '\r' || c == '\n') {
            // A CR LF pair is kept; a lone CR or LF is dropped.
            if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
                out += "\r\n";
                ++i;
            }
            continue;
        }
        if (c != '&') {
            out += c;
            continue;
        }
        // An entity is short: look for its ";" only that far, so that a text full of "&"
        // is read in one pass.
        const size_t near = in.substr(i + 1, kMaxEntity).find(';');
        // near counts from the character after the "&". In "x&lt;" i is 1 and near is 2, so semi
        // is 4; setting i to semi then lets the loop step past the ";".
        const size_t semi = near == std::string_view::npos ? near : i + 1 + near;
        if (semi != std::string_view::npos) {
            std::string_view ent = in.substr(i + 1, semi - i - 1);
            uint32_t cp = 0;
            const char* lit = ent == "amp"    ? "&"
                              : ent == "apos" ? "'"
                              : ent == "lt"   ? "<"
                              : ent == "gt"   ? ">"
                              : ent == "quot" ? "\""
                                              : nullptr;
            if (lit) {
                out += lit;
                i = semi;
                continue;
            }
            if (charRef(ent, cp)) {
                appendUtf8(out, cp);
                i = semi;
                continue;
            }
        }
        // i stays on the "&", so the characters after it are read as ordinary text: "&foo;" comes
        // out unchanged.
        out += '&';  // unknown entity: a literal ampersand
    }
    return out;
}

// Deliberately wide: each byte not listed here counts, so prefixes with ":" and UTF-8 names pass
// without a check against the XML name rules.
bool nameChar(char c) {
    return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>' || c == '=' ||
             c == '<' || c == '"' || c == '\'');
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// False when the text holds no complete element.
bool parseInto(std::string_view s, PelXmlDoc* doc) {
    // The open elements (index and name), and how many are open under each name, so that an
    // end tag without an open element of its name is passed over at once.
    std::vector<std::pair<size_t, std::string_view>> open;
    // The keys are views into the source text, not into the stored names, because those strings
    // move when the elements vector grows.
    std::unordered_map<std::string_view, size_t> openByName;
    bool rootClosed = false;
    size_t i = 0;
    // Reading ends when the root closes, so anything behind it is ignored. Each break below leaves
    // rootClosed false and thereby refuses the whole text.
    while (i < s.size() && !rootClosed) {
        if (s[i] != '<') {
            size_t lt = s.find('<', i);
            if (lt == std::string_view::npos) lt = s.size();
            // Open elements are remembered by index, since a pointer would dangle once the vector
            // reallocates. Text outside the root is dropped.
            if (!open.empty()) doc->elements[open.back().first].text += decode(s.substr(i, lt - i));
            i = lt;
            continue;
        }
        std::string_view rest = s.substr(i);
        // Comments and CDATA must be tested before the general "<!" case, which would end them at
        // the first ">" inside them.
        if (rest.substr(0, 4) == "<!--") {
            size_t e = s.find("-->", i + 4);
            if (e == std::string_view::npos) break;
            i = e + 3;
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            size_t e = s.find("]]>", i + 9);
            if (e == std::string_view::npos) break;
            // CDATA content is appended without decode, so "&lt;" and line breaks in it stay as
            // they are.
            if (!open.empty())
                doc->elements[open.back().first].text.append(s.substr(i + 9, e - i - 9));
            i = e + 3;
        } else if (rest.substr(0, 2) == "<?") {
            size_t e = s.find("?>", i + 2);
            if (e == std::string_view::npos) break;
            i = e + 2;
        } else if (rest.substr(0, 2) == "<!") {
            size_t e = s.find('>', i + 2);
            if (e == std::string_view::npos) break;
            i = e + 1;
        } else if (rest.substr(0, 2) == "</") {
            size_t e = s.find('>', i + 2);
            if (e == std::string_view::npos) break;
            std::string_view name = s.substr(i + 2, e - i - 2);
            while (!name.empty() && blank(name.back())) name.remove_suffix(1);
            // Close up to the matching open element; a stray end tag is ignored.
            auto count = openByName.find(name);
            // Closes inner elements left open as well: in "<a><b></a>" the end tag closes b, then
            // a. The count has to be tested too, because names stay in the map with 0 after
            // closing; a count above 0 guarantees that the loop meets the name before open runs
            // empty.
            if (count != openByName.end() && count->second > 0) {
                for (;;) {
                    const std::string_view closed = open.back().second;
                    open.pop_back();
                    --openByName[closed];
                    if (closed == name) break;
                }
                if (open.empty()) rootClosed = true;
            }
            i = e + 1;
        } else {
            size_t p = i + 1;
            while (p < s.size() && nameChar(s[p])) ++p;
            // A "<" with no name behind it ends the parse, so "<a>1 < 2</a>" is refused as a
            // whole.
            if (p == i + 1 || (doc->elements.size() > 0 && open.empty())) break;
            PelXmlElement el;
            const std::string_view elementName = s.substr(i + 1, p - i - 1);
            el.name.assign(elementName);
            bool closedTag = false, selfClosing = false, bad = false;
            // Reads attributes until ">" or "/>". Running out of text leaves closedTag false,
            // which is treated below like a malformed tag.
            while (p < s.size()) {
                while (p < s.size() && blank(s[p])) ++p;
                if (p >= s.size()) break;
                if (s[p] == '>') {
                    closedTag = true;
                    ++p;
                    break;
                }
                if (s[p] == '/' && p + 1 < s.size() && s[p + 1] == '>') {
                    closedTag = selfClosing = true;
                    p += 2;
                    break;
                }
                size_t n0 = p;
                while (p < s.size() && nameChar(s[p])) ++p;
                // Also catches a "/" that is not followed by ">", since "/" cannot start a name.
                if (p == n0) {
                    bad = true;
                    break;
                }
                std::string an(s.substr(n0, p - n0));
                while (p < s.size() && blank(s[p])) ++p;
                if (p >= s.size() || s[p] != '=') {
                    bad = true;
                    break;
                }
                ++p;
                while (p < s.size() && blank(s[p])) ++p;
                if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) {
                    bad = true;
                    break;
                }
                // The value runs to the same kind of quote that opened it, so the other kind and
                // ">" may appear inside. It is decoded after the end is found, so "&quot;" does
                // not end it.
                char q = s[p++];
                size_t e = s.find(q, p);
                if (e == std::string_view::npos) {
                    bad = true;
                    break;
                }
                el.attributes.emplace_back(an, decode(s.substr(p, e - p)));
                p = e + 1;
            }
            // Nothing has been stored for this tag yet; el is dropped with the refused text.
            if (bad || !closedTag) break;
            doc->elements.push_back(std::move(el));
            // A self-closing element gets no entry in open, so text after it goes to its parent.
            // As the root, "<a/>" is a complete document.
            if (selfClosing) {
                if (open.empty()) rootClosed = true;
            } else {
                open.emplace_back(doc->elements.size() - 1, elementName);
                ++openByName[elementName];
            }
            i = p;
        }
    }
    return rootClosed;
}

}  // namespace

extern "C" {

// The text needs no terminator, as length bounds it. The caller owns the result and frees it with
// PelXmlRelease; null comes back for null text, lack of memory, or a root that does not close.
PelXmlDoc* PelXmlParse(const char* text, size_t length) {
    if (!text) return nullptr;
    auto* doc = new (std::nothrow) PelXmlDoc();
    if (!doc) return nullptr;
    // No memory for the elements: no document.
    const bool complete = pel::guard(
        "PelXmlParse", false, [&] { return parseInto(std::string_view(text, length), doc); });
    if (!complete) {
        delete doc;
        return nullptr;
    }
    return doc;
}

const PelXmlElement* PelXmlRoot(const PelXmlDoc* doc) {
    return doc && !doc->elements.empty() ? &doc->elements[0] : nullptr;
}

// Searches in document order at any depth, the root included, and returns the first element whose
// name matches exactly, prefix and case included.
const PelXmlElement* PelXmlFindElement(const PelXmlDoc* doc, const char* name) {
    if (!doc || !name) return nullptr;
    for (const auto& e : doc->elements) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Returns the full text length whatever the buffer holds, so a call with nullptr and 0 measures
// first, as errorInfo does. A 10-byte text needs a size of 11.
size_t PelXmlElementText(const PelXmlElement* element, char* dest, size_t size) {
    if (!element) {
        if (dest && size) dest[0] = '\0';
        return 0;
    }
    if (dest && size) pel::copyText(dest, size, element->text);
    return element->text.size();
}

// Returns presence, not length, so an empty attribute (1) differs from a missing one (0). On 0
// dest is left untouched, unlike in PelXmlElementText. With duplicate names the first one wins.
int PelXmlElementAttribute(const PelXmlElement* element, const char* name, char* dest,
                           size_t size) {
    if (!element || !name) return 0;
    for (const auto& a : element->attributes) {
        if (a.first == name) {
            if (dest && size) pel::copyText(dest, size, a.second);
            return 1;
        }
    }
    return 0;
}

void PelXmlRelease(PelXmlDoc* doc) { delete doc; }

}  // extern "C"
