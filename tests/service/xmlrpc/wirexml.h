// An XML-RPC answer read with a second, independent XML parser (tinyxml2), which keeps every
// character the XML carries: text with CR survives, unlike the xmlrpc-c readers, which turn
// all line ends into LF. Used to check that strings travel byte for byte.
#pragma once

#include <tinyxml2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vks::testing_support {

struct WireValue {
    enum class Kind { String, Int, Bool, Double, Array, Struct, Other };
    Kind kind = Kind::Other;
    std::string text;  // String: the decoded bytes; otherwise the element's text
    long long number = 0;
    std::vector<WireValue> items;
    std::map<std::string, WireValue> members;

    bool operator==(const WireValue&) const = default;
};

inline std::optional<WireValue> decodeWireValue(const tinyxml2::XMLElement* value) {
    if (value == nullptr || std::string(value->Name()) != "value") return std::nullopt;
    WireValue out;
    const tinyxml2::XMLElement* typed = value->FirstChildElement();
    if (typed == nullptr) {  // untyped: a string
        out.kind = WireValue::Kind::String;
        out.text = value->GetText() != nullptr ? value->GetText() : "";
        return out;
    }
    const std::string type = typed->Name();
    const char* text = typed->GetText();
    out.text = text != nullptr ? text : "";
    if (type == "string") {
        out.kind = WireValue::Kind::String;
    } else if (type == "int" || type == "i4") {
        out.kind = WireValue::Kind::Int;
        out.number = std::stoll(out.text);
    } else if (type == "boolean") {
        out.kind = WireValue::Kind::Bool;
        out.number = std::stoll(out.text);
    } else if (type == "double") {
        out.kind = WireValue::Kind::Double;
    } else if (type == "array") {
        out.kind = WireValue::Kind::Array;
        const tinyxml2::XMLElement* data = typed->FirstChildElement("data");
        if (data == nullptr) return std::nullopt;
        for (const tinyxml2::XMLElement* v = data->FirstChildElement(); v != nullptr;
             v = v->NextSiblingElement()) {
            std::optional<WireValue> item = decodeWireValue(v);
            if (!item) return std::nullopt;
            out.items.push_back(std::move(*item));
        }
    } else if (type == "struct") {
        out.kind = WireValue::Kind::Struct;
        for (const tinyxml2::XMLElement* m = typed->FirstChildElement(); m != nullptr;
             m = m->NextSiblingElement()) {
            const tinyxml2::XMLElement* name = m->FirstChildElement("name");
            if (std::string(m->Name()) != "member" || name == nullptr) return std::nullopt;
            std::optional<WireValue> v = decodeWireValue(m->FirstChildElement("value"));
            if (!v) return std::nullopt;
            out.members[name->GetText() != nullptr ? name->GetText() : ""] = std::move(*v);
        }
    }
    return out;
}

// The result of a methodResponse; nothing for a fault or XML that is not well-formed.
inline std::optional<WireValue> decodeWireResult(const std::string& xml) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
    const tinyxml2::XMLElement* response = doc.FirstChildElement("methodResponse");
    if (response == nullptr) return std::nullopt;
    const tinyxml2::XMLElement* params = response->FirstChildElement("params");
    if (params == nullptr || params->FirstChildElement("param") == nullptr) return std::nullopt;
    return decodeWireValue(params->FirstChildElement("param")->FirstChildElement("value"));
}

}  // namespace vks::testing_support
