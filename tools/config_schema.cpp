// Reads the XML Schema compiled into the tool into element types, attribute rules and value kinds.
// Built once on the main thread; read-only afterwards.
#include "config_schema.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "schema_text.h"

namespace host {
namespace {

using tinyxml2::XMLElement;

// Inclusive: closest_name accepts 2 edits and rejects 3.
constexpr int kMaxSuggestionEdits = 2;

// A missing attribute reads as an empty string, so callers cannot tell it from an empty one; it
// also avoids building a std::string from a null pointer.
std::string text_of(const XMLElement* e, const char* attribute) {
    const char* text = e->Attribute(attribute);
    return text != nullptr ? text : "";
}

// Every element named name below e, in document order, depth first.
template <typename F>
void each_below(const XMLElement* e, const char* name, F&& visit) {
    for (const XMLElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
        // Names are compared with their prefix, as tinyxml2 does not resolve namespaces. The
        // search goes on below a match too, so nested elements of the same name are visited after
        // their parent.
        if (std::string(c->Name()) == name) visit(c);
        each_below(c, name, visit);
    }
}

// Compares the literal "xs:" spelling; any other type, including an empty name, counts as Text.
ValueKind kind_of_base(const std::string& base) {
    if (base == "xs:int") return ValueKind::Int;
    if (base == "xs:unsignedInt") return ValueKind::Unsigned;
    if (base == "xs:float") return ValueKind::Float;
    return ValueKind::Text;
}

// The value rules of the named simple types; a type named "Number" is read like atoi.
std::map<std::string, AttributeRule> simple_types(const XMLElement* schema) {
    // Keyed by type name. The rule's own name stays unset here, because add_attributes fills in
    // that of the attribute using the type. Only direct children of the schema are collected, so
    // anonymous types inside other elements are not.
    std::map<std::string, AttributeRule> types;
    for (const XMLElement* t = schema->FirstChildElement("xs:simpleType"); t != nullptr;
         t = t->NextSiblingElement("xs:simpleType")) {
        AttributeRule rule;
        const std::string name = text_of(t, "name");
        if (const XMLElement* r = t->FirstChildElement("xs:restriction")) {
            rule.kind = name == "Number" ? ValueKind::Number : kind_of_base(text_of(r, "base"));
            if (const XMLElement* m = r->FirstChildElement("xs:maxLength")) {
                rule.maxLength = m->IntAttribute("value", 0);
            }
            each_below(r, "xs:enumeration",
                       [&](const XMLElement* e) { rule.choices.push_back(text_of(e, "value")); });
        }
        types[name] = rule;
    }
    return types;
}

// Appends the owner's attributes in document order and expands each group at the place of its
// reference, through recursion, so groups may contain groups. They must not refer to each other in
// a circle, as nothing else ends the recursion. Only direct children of the owner are looked at.
void add_attributes(const XMLElement* owner, const XMLElement* schema,
                    const std::map<std::string, AttributeRule>& simple, ElementType& type) {
    for (const XMLElement* c = owner->FirstChildElement(); c != nullptr;
         c = c->NextSiblingElement()) {
        const std::string tag = c->Name();
        if (tag == "xs:attribute") {
            AttributeRule rule;
            // The schema's own simple types come first; a type not found there is taken as a
            // built-in one.
            const auto known = simple.find(text_of(c, "type"));
            if (known != simple.end()) {
                rule = known->second;
            } else {
                rule.kind = kind_of_base(text_of(c, "type"));
            }
            // Set after the copy, which would overwrite it. Since each attribute has its own copy,
            // several can share one simple type.
            rule.name = text_of(c, "name");
            type.attributes.push_back(rule);
        } else if (tag == "xs:attributeGroup") {
            const std::string ref = text_of(c, "ref");
            for (const XMLElement* g = schema->FirstChildElement("xs:attributeGroup"); g != nullptr;
                 g = g->NextSiblingElement("xs:attributeGroup")) {
                if (text_of(g, "name") == ref) add_attributes(g, schema, simple, type);
            }
        }
    }
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Levenshtein distance in bytes, keeping one row of the table. A swap of neighbours costs two
// edits: "tga" to "tag" is 2, while "prt" to "port" is 1.
int edit_distance(const std::string& a, const std::string& b) {
    std::vector<int> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            // At this point row[j] is still the value from the row above, row[j - 1] is already
            // the new one on the left, and diagonal holds the old row[j - 1]. The comparison adds
            // 1 when the characters differ.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// The match is case-sensitive, null when there is none. The pointer leads into the attributes
// vector and is valid only while that is unchanged.
const AttributeRule* ElementType::attribute(const std::string& attributeName) const {
    for (const AttributeRule& rule : attributes) {
        if (rule.name == attributeName) return &rule;
    }
    return nullptr;
}

const ChildRule* ElementType::child(const std::string& elementName) const {
    for (const ChildRule& rule : children) {
        if (rule.name == elementName) return &rule;
    }
    return nullptr;
}

const ConfigSchema& ConfigSchema::shipped() {
    // Parsed on the first call and kept until the program ends. If the constructor throws, the
    // static stays unbuilt and the next call tries again.
    static const ConfigSchema schema(kSchemaText);
    return schema;
}

const ElementType* ConfigSchema::type(const std::string& name) const {
    for (const ElementType& t : types_) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

// Copies everything out as strings, since the document and its elements are gone when the
// constructor returns. Children keep the name of their type and not a pointer, so a type may refer
// to itself or to one declared later.
ConfigSchema::ConfigSchema(const char* text) {
    tinyxml2::XMLDocument document;
    if (document.Parse(text) != tinyxml2::XML_SUCCESS) {
        throw std::runtime_error("the built-in configuration schema does not parse");
    }
    const XMLElement* schema = document.FirstChildElement("xs:schema");
    // The first top-level xs:element is taken as the root of a configuration.
    const XMLElement* root = schema != nullptr ? schema->FirstChildElement("xs:element") : nullptr;
    if (root == nullptr) throw std::runtime_error("the built-in configuration schema has no root");
    rootName_ = text_of(root, "name");
    rootType_ = text_of(root, "type");
    // Must come before the loop, which copies the rules of these types into the attributes.
    const auto simple = simple_types(schema);
    for (const XMLElement* t = schema->FirstChildElement("xs:complexType"); t != nullptr;
         t = t->NextSiblingElement("xs:complexType")) {
        ElementType type;
        type.name = text_of(t, "name");
        add_attributes(t, schema, simple, type);
        // Searches at any depth, because child elements sit inside groupings such as xs:sequence
        // and not directly under the type.
        each_below(t, "xs:element", [&](const XMLElement* e) {
            type.children.push_back(
                {text_of(e, "name"), text_of(e, "type"), text_of(e, "maxOccurs") == "unbounded"});
        });
        types_.push_back(type);
    }
}

// Returns the known name in its own spelling, or an empty string when none is within two edits.
// Names of one or two letters are always within reach of each other, so "ab" can suggest "Id".
std::string closest_name(const std::string& name, const std::vector<std::string>& known) {
    for (const std::string& k : known) {
        if (lower(k) == lower(name)) return k;
    }
    std::string best;
    int bestEdits = kMaxSuggestionEdits + 1;
    for (const std::string& k : known) {
        const int edits = edit_distance(lower(k), lower(name));
        // Strictly less, so of equally close names the first in known wins.
        if (edits < bestEdits) {
            best = k;
            bestEdits = edits;
        }
    }
    return best;
}

}  // namespace host
