// Walks the configuration against the schema compiled into the tool: element and attribute
// names, repeated sections, and whether each number is wholly a number. Main thread only.
#include "check_structure.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "config_schema.h"
#include "text_format.h"

namespace host {
namespace {

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;

std::string trimmed(const char* text) {
    std::string s = text;
    const std::size_t first = s.find_first_not_of(" \t\r\n");
    // Text of whitespace only must leave here, since the length below is computed from first. For
    // " 502\n" first is 1 and the last kept index is 3, so 3 characters remain.
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Accepts an optional sign followed by decimal digits alone, with the value inside min and max,
// both included. Empty text and a lone sign are refused.
bool whole_number(const std::string& text, long long min, long long max) {
    if (text.empty()) return false;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size()) return false;
    // Every character is checked before strtoll runs, because strtoll would skip leading blanks
    // and stop quietly at the first other character, taking "12ab" as 12.
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
    }
    // strtoll reports overflow through errno and never clears it, so a value left by an earlier
    // call would make a good number fail.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0 && value >= min && value <= max;
}

bool whole_float(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    std::strtod(text.c_str(), &end);
    // The end pointer must have reached the terminator, so "1.5V" fails at the V; errno catches a
    // value outside the range of double, such as 1e999.
    return errno == 0 && *end == '\0';
}

// What the driver makes of the attribute, as text.
std::string driver_reading(const XMLElement& e, const AttributeRule& rule) {
    // Each kind is converted with the call named in its case, so a finding can quote the resulting
    // value and not just reject the text. The element must carry the attribute: atoi cannot take
    // the null pointer that Attribute returns for an absent one.
    switch (rule.kind) {
        case ValueKind::Number:
            return std::to_string(std::atoi(e.Attribute(rule.name.c_str())));
        case ValueKind::Int: {
            // QueryIntAttribute leaves value alone when it cannot convert the text, so this 0 is
            // what gets reported then.
            int value = 0;
            e.QueryIntAttribute(rule.name.c_str(), &value);
            return std::to_string(value);
        }
        case ValueKind::Unsigned:
            return std::to_string(e.UnsignedAttribute(rule.name.c_str(), 0));
        case ValueKind::Float:
            return format("%g", static_cast<double>(e.FloatAttribute(rule.name.c_str(), 0.0f)));
        case ValueKind::Text:
            break;
    }
    return "";
}

std::string joined(const std::vector<std::string>& names) {
    std::string all;
    for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
    return all;
}

// Recursive walk over one element tree and its schema types. All levels append to the same vector,
// which keeps the findings in the order the walk meets them; the caller's vector must outlive the
// object.
class StructureWalk {
  public:
    explicit StructureWalk(std::vector<Finding>& out) : out_(out) {}

    // Checks the attributes of e first, then its children from top to bottom, going into each
    // accepted child before its next sibling.
    void element(const XMLElement& e, const ElementType& type) {
        for (const XMLAttribute* a = e.FirstAttribute(); a != nullptr; a = a->Next()) {
            attribute(e, type, *a);
        }
        // Local to this call, so repeats are counted per parent: the same name under two different
        // parents is no repetition.
        std::map<std::string, int> firstLine;
        for (const XMLElement* c = e.FirstChildElement(); c != nullptr;
             c = c->NextSiblingElement()) {
            const std::string name = c->Name();
            const ChildRule* rule = type.child(name);
            if (rule == nullptr) {
                unknown_element(e, type, *c);
                // An unknown element is not descended into, so it gives one finding however much
                // it contains.
                continue;
            }
            const auto seen = firstLine.find(name);
            // Only names the schema does not mark repeatable are refused the second time. The
            // skipped element's own content is not checked either, in line with the message that
            // it is ignored.
            if (seen != firstLine.end() && !rule->repeatable) {
                error(*c, format("a second <%s> in <%s> (the first is on line %d): the driver "
                                 "reads only the first and ignores this one",
                                 name.c_str(), e.Name(), seen->second));
                continue;
            }
            firstLine.emplace(name, c->GetLineNum());
            // When the schema has no type for this child, its name is accepted and its content
            // stays unchecked.
            if (const ElementType* childType = ConfigSchema::shipped().type(rule->type)) {
                element(*c, *childType);
            }
        }
    }

  private:
    void error(const XMLElement& at, const std::string& text) {
        // The text is appended after formatting, not passed as a format string, because it quotes
        // the configuration and may contain percent signs.
        out_.push_back({true, format("line %d: ", at.GetLineNum()) + text});
    }
    void warning(const XMLElement& at, const std::string& text) {
        out_.push_back({false, format("line %d: ", at.GetLineNum()) + text});
    }

    void unknown_element(const XMLElement& parent, const ElementType& type, const XMLElement& e) {
        std::vector<std::string> known;
        for (const ChildRule& c : type.children) known.push_back(c.name);
        const std::string near = closest_name(e.Name(), known);
        const std::string hint = near.empty()
                                     ? std::string()
                                     : " (did you mean <" + near + ">? names are case-sensitive)";
        error(e,
              format("unknown element <%s> in <%s>%s: the driver ignores it and everything in it",
                     e.Name(), parent.Name(), hint.c_str()));
    }

    void attribute(const XMLElement& e, const ElementType& type, const XMLAttribute& a) {
        const AttributeRule* rule = type.attribute(a.Name());
        if (rule == nullptr) {
            std::vector<std::string> known;
            for (const AttributeRule& r : type.attributes) known.push_back(r.name);
            const std::string near = closest_name(a.Name(), known);
            std::string hint;
            if (!near.empty()) {
                hint = " (did you mean " + near + "? names are case-sensitive)";
                // The consequence is added only when the probable name is absent from the element.
                // If both spellings are present, the right one supplies the value and "stays
                // empty" or "stays 0" would be false.
                if (e.Attribute(near.c_str()) == nullptr) {
                    // Relies on closest_name returning one of the known names unchanged; with any
                    // other spelling the lookup could give null, which the next line dereferences.
                    const AttributeRule* meant = type.attribute(near);
                    hint += meant->kind == ValueKind::Text ? ", so " + near + " stays empty"
                                                           : ", so " + near + " stays 0";
                }
            }
            error(e, format("<%s>: unknown attribute %s, which the driver ignores%s", e.Name(),
                            a.Name(), hint.c_str()));
            return;
        }
        value(e, *rule, a.Value());
    }

    // Tests the trimmed text, so blanks around a number are no finding, but quotes the raw text so
    // that the user can recognise it in the file. A return means the value is settled; a break
    // leads to the shared message at the end.
    void value(const XMLElement& e, const AttributeRule& rule, const char* raw) {
        const std::string text = trimmed(raw);
        const char* name = rule.name.c_str();
        switch (rule.kind) {
            case ValueKind::Number:
            case ValueKind::Int:
                if (whole_number(text, INT_MIN, INT_MAX)) return;
                break;
            case ValueKind::Unsigned:
                if (whole_number(text, 0, UINT_MAX)) return;
                // Tried only after the unsigned range has failed, to give negative numbers their
                // own message: "-1" ends up here, while "-0" has already passed above as 0.
                if (whole_number(text, LLONG_MIN, -1)) {
                    error(e, format("<%s> %s=\"%s\" is negative: the driver reads it as %s",
                                    e.Name(), name, raw, driver_reading(e, rule).c_str()));
                    return;
                }
                break;
            case ValueKind::Float:
                if (whole_float(text)) return;
                error(e, format("<%s> %s=\"%s\" is not a number: the driver reads %s", e.Name(),
                                name, raw, driver_reading(e, rule).c_str()));
                return;
            case ValueKind::Text:
                text_value(e, rule, raw);
                return;
        }
        error(e, format("<%s> %s=\"%s\" is not a whole number: the driver reads %s", e.Name(), name,
                        raw, driver_reading(e, rule).c_str()));
    }

    void text_value(const XMLElement& e, const AttributeRule& rule, const char* raw) {
        const std::size_t length = std::strlen(raw);
        // A maxLength of 0 means no limit. There is no return after this warning, so a text that
        // is too long is still compared with the choices and can give two findings.
        if (rule.maxLength > 0 && length > static_cast<std::size_t>(rule.maxLength)) {
            warning(e, format("<%s> %s is %zu characters long: the driver keeps the first %d",
                              e.Name(), rule.name.c_str(), length, rule.maxLength));
        }
        // No listed choices means free text. Otherwise the raw value must equal a choice exactly,
        // so case and surrounding blanks count here, unlike for numbers.
        if (rule.choices.empty()) return;
        for (const std::string& choice : rule.choices) {
            if (choice == raw) return;
        }
        const std::string near = closest_name(raw, rule.choices);
        warning(e, format("<%s> %s=\"%s\" is none of %s%s", e.Name(), rule.name.c_str(), raw,
                          joined(rule.choices).c_str(),
                          near.empty() ? "" : (" (did you mean \"" + near + "\"?)").c_str()));
    }

    std::vector<Finding>& out_;
};

}  // namespace

std::vector<Finding> check_structure(const XMLElement& options) {
    std::vector<Finding> out;
    const ConfigSchema& schema = ConfigSchema::shipped();
    // A schema without a root type gives an empty result, not an error.
    if (const ElementType* root = schema.root_type()) StructureWalk(out).element(options, *root);
    return out;
}

}  // namespace host
