/*
 * Builds the text by walking the element tree: objects and arrays write their own frame and send
 * each child back to the writer through Accept, which picks the matching Visit, so nesting is
 * plain recursion. The calls append to one output string and share the current depth, which a
 * non-empty container raises for its children and restores before its closing bracket.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

namespace json {

namespace {

const std::string kLineBreak = "\n";

}  // namespace

void Writer::Write(const Object& object, std::string& output) {
    Writer writer(output);
    writer.WriteObject(object);
}

void Writer::WriteIndent() { output_->append(static_cast<std::size_t>(depth_), '\t'); }

void Writer::WriteObject(const Object& value) {
    if (value.Empty()) {
        output_->append("{}");
        return;
    }
    output_->append("{").append(kLineBreak);
    ++depth_;
    // Counts down so that a comma follows each member but the last. A single member a of value 1
    // gives a line with {, a line with a tab and "a" : 1.000000, then } with no line break after
    // it.
    std::size_t left = value.Size();
    for (const Object::Member& member : value) {
        WriteIndent();
        WriteString(member.name);
        output_->append(" : ");
        member.element.Accept(*this);
        if (--left > 0) {
            output_->append(",");
        }
        output_->append(kLineBreak);
    }
    --depth_;
    WriteIndent();
    output_->append("}");
}

void Writer::WriteArray(const Array& value) {
    if (value.Empty()) {
        output_->append("[]");
        return;
    }
    output_->append("[").append(kLineBreak);
    ++depth_;
    std::size_t left = value.Size();
    for (const UnknownElement& element : value) {
        WriteIndent();
        element.Accept(*this);
        if (--left > 0) {
            output_->append(",");
        }
        output_->append(kLineBreak);
    }
    --depth_;
    WriteIndent();
    output_->append("]");
}

void Writer::WriteNumber(const Number& value) {
    const double number = value.Value();
    // Infinity and NaN have no JSON form; null keeps the document readable.
    if (!std::isfinite(number)) {
        output_->append("null");
        return;
    }
    // The "%f" form, always with a point: the largest double needs 309
    // digits before it and 6 after.
    char buffer[400];
    // Sign, 309 digits, point and 6 decimals make at most 317 characters, so the buffer suffices
    // and the error code needs no check. Unlike printf, to_chars ignores the locale.
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed, 6);
    output_->append(buffer, result.ptr);
}

void Writer::WriteString(const std::string& value) {
    output_->push_back('"');
    for (const char c : value) {
        switch (c) {
        case '\b': output_->append("\\b"); break;
        case '\t': output_->append("\\t"); break;
        case '\n': output_->append("\\n"); break;
        case '\f': output_->append("\\f"); break;
        case '\r': output_->append("\\r"); break;
        case '"': output_->append("\\\""); break;
        case '\\': output_->append("\\\\"); break;
        default: output_->push_back(c); break;
        }
    }
    output_->push_back('"');
}

void Writer::Visit(const Boolean& value) { output_->append(value.Value() ? "true" : "false"); }

void Writer::Visit(const Null&) { output_->append("null"); }

}  // namespace json
