// What the configuration may hold, read from the shipped XML Schema compiled into the tool: the
// elements under each element, their attributes and how the driver reads each value.
// Built once on first use (main thread); read-only afterwards.
#pragma once

#include <string>
#include <vector>

namespace host {

// How the driver reads an attribute's text.
enum class ValueKind {
    Text,      // copied, cut at maxLength
    Number,    // atoi: leading digits, 0 when there are none
    Int,       // tinyxml2's signed query: 0 when not convertible
    Unsigned,  // tinyxml2's unsigned query
    Float,     // tinyxml2's float query
};

struct AttributeRule {
    std::string name;
    ValueKind kind = ValueKind::Text;
    int maxLength = 0;                 // 0: no limit
    std::vector<std::string> choices;  // the enumeration, empty when any text goes
};

struct ChildRule {
    std::string name;
    std::string type;
    bool repeatable = false;  // false: the driver reads only the first
};

struct ElementType {
    std::string name;
    std::vector<AttributeRule> attributes;
    std::vector<ChildRule> children;

    const AttributeRule* attribute(const std::string& attributeName) const;
    const ChildRule* child(const std::string& elementName) const;
};

class ConfigSchema {
  public:
    // The schema compiled into the tool. Throws std::runtime_error when it cannot be read, which
    // only a broken build can cause.
    static const ConfigSchema& shipped();

    const std::string& root_name() const { return rootName_; }
    const ElementType* root_type() const { return type(rootType_); }
    const ElementType* type(const std::string& name) const;

  private:
    explicit ConfigSchema(const char* text);

    std::string rootName_;
    std::string rootType_;
    std::vector<ElementType> types_;
};

// The known name closest to name: the same name in another case first, else one at most two
// edits away; empty when none is that close.
std::string closest_name(const std::string& name, const std::vector<std::string>& known);

}  // namespace host
