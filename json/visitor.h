// Visitor interfaces over the six JSON element kinds: ConstVisitor reads a
// value, Visitor may change it. An element's Accept calls the operation for
// its own kind, so callers learn the kind without inspecting types.
#pragma once

#include <string>

namespace json {

class Array;
class Object;
class Null;
template <typename T>
class TrivialType_T;

using Number = TrivialType_T<double>;
using String = TrivialType_T<std::string>;
using Boolean = TrivialType_T<bool>;

class ConstVisitor {
public:
    virtual ~ConstVisitor() = default;
    virtual void Visit(const Array& value) = 0;
    virtual void Visit(const Object& value) = 0;
    virtual void Visit(const Number& value) = 0;
    virtual void Visit(const String& value) = 0;
    virtual void Visit(const Boolean& value) = 0;
    virtual void Visit(const Null& value) = 0;
};

class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void Visit(Array& value) = 0;
    virtual void Visit(Object& value) = 0;
    virtual void Visit(Number& value) = 0;
    virtual void Visit(String& value) = 0;
    virtual void Visit(Boolean& value) = 0;
    virtual void Visit(Null& value) = 0;
};

}  // namespace json
