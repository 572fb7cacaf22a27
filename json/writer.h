// json::Writer turns a json::Object into indented JSON text: one member or
// element per line, a tab per level, numbers in fixed notation with six
// decimals. Peers compare the text byte for byte, so the form never varies.
#pragma once

#include "json/elements.h"
#include "json/visitor.h"

#include <string>

namespace json {

class Writer : public ConstVisitor {
public:
    // Appends the document to what the output holds.
    static void Write(const Object& object, std::string& output);

private:
    explicit Writer(std::string& output) : output_(&output) {}

    void Visit(const Array& value) override { WriteArray(value); }
    void Visit(const Object& value) override { WriteObject(value); }
    void Visit(const Number& value) override { WriteNumber(value); }
    void Visit(const String& value) override { WriteString(value); }
    void Visit(const Boolean& value) override;
    void Visit(const Null& value) override;

    void WriteArray(const Array& value);
    void WriteObject(const Object& value);
    void WriteNumber(const Number& value);
    void WriteString(const std::string& value);
    void WriteIndent();

    std::string* output_;
    int depth_ = 0;
};

}  // namespace json
