// The JSON document tree: the element handle UnknownElement over the six
// kinds (Object, Array, Number, String, Boolean, Null), the ordered object
// and the array containers. Every node owns its subtree; copies are deep.
#pragma once

#include "json/exception.h"
#include "json/visitor.h"

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>

namespace json {

class Reader;

// One value of a scalar kind. A Number is always a double.
template <typename T>
class TrivialType_T {
public:
    TrivialType_T(T value = T()) : value_(std::move(value)) {}

    T& Value() { return value_; }
    const T& Value() const { return value_; }
    operator T&() { return value_; }
    operator const T&() const { return value_; }

    bool operator==(const TrivialType_T& other) const { return value_ == other.value_; }
    bool operator!=(const TrivialType_T& other) const { return !(*this == other); }

private:
    T value_;
};

class Null {
public:
    bool operator==(const Null&) const { return true; }
    bool operator!=(const Null&) const { return false; }
};

// The handle of one element; never empty (a default handle holds Null).
class UnknownElement {
public:
    UnknownElement();
    UnknownElement(const Object& value);
    UnknownElement(const Array& value);
    UnknownElement(const Number& value);
    UnknownElement(const String& value);
    UnknownElement(const Boolean& value);
    UnknownElement(const Null& value);

    UnknownElement(const UnknownElement& other);
    // Leaves the source holding Null, so that it stays a valid element.
    UnknownElement(UnknownElement&& other);
    UnknownElement& operator=(const UnknownElement& other);
    UnknownElement& operator=(UnknownElement&& other) noexcept;
    ~UnknownElement();

    // Strict access: the value when the element is of that kind, otherwise
    // json::Exception "Bad cast" and the element is unchanged.
    const Object& CastToObject() const;
    const Array& CastToArray() const;
    const Number& CastToNumber() const;
    const String& CastToString() const;
    const Boolean& CastToBoolean() const;
    const Null& CastToNull() const;

    // Converting access: an element of another kind is first replaced by the
    // kind's default value (empty, 0, false or Null).
    Object& CastToObject();
    Array& CastToArray();
    Number& CastToNumber();
    String& CastToString();
    Boolean& CastToBoolean();
    Null& CastToNull();

    // Same kind and equal value; numbers compare exactly, objects in order.
    bool operator==(const UnknownElement& other) const;
    bool operator!=(const UnknownElement& other) const { return !(*this == other); }

    void Accept(ConstVisitor& visitor) const;
    void Accept(Visitor& visitor);

    // The polymorphic value behind the handle, one implementation per kind.
    class Imp {
    public:
        virtual ~Imp() = default;
        virtual Imp* Clone() const = 0;
        virtual bool Compare(const UnknownElement& other) const = 0;
        virtual void Accept(ConstVisitor& visitor) const = 0;
        virtual void Accept(Visitor& visitor) = 0;
    };
    template <typename T>
    class Imp_T;

    // Accepting a cast visitor of kind T records the address of the value
    // when the element is of kind T, and nothing otherwise.
    class ConstCastVisitor : public ConstVisitor {
    public:
        void Visit(const Array&) override {}
        void Visit(const Object&) override {}
        void Visit(const Number&) override {}
        void Visit(const String&) override {}
        void Visit(const Boolean&) override {}
        void Visit(const Null&) override {}
    };
    template <typename T>
    class ConstCastVisitor_T : public ConstCastVisitor {
    public:
        using ConstCastVisitor::Visit;
        void Visit(const T& value) override { value_ = &value; }
        const T* value_ = nullptr;
    };

    class CastVisitor : public Visitor {
    public:
        void Visit(Array&) override {}
        void Visit(Object&) override {}
        void Visit(Number&) override {}
        void Visit(String&) override {}
        void Visit(Boolean&) override {}
        void Visit(Null&) override {}
    };
    template <typename T>
    class CastVisitor_T : public CastVisitor {
    public:
        using CastVisitor::Visit;
        void Visit(T& value) override { value_ = &value; }
        T* value_ = nullptr;
    };

private:
    template <typename T>
    const T& StrictCast() const;
    template <typename T>
    T& ConvertingCast();

    std::unique_ptr<Imp> imp_;
};

// An ordered sequence of elements.
class Array {
public:
    using Elements = std::deque<UnknownElement>;
    using iterator = Elements::iterator;
    using const_iterator = Elements::const_iterator;

    iterator begin() { return elements_.begin(); }
    iterator end() { return elements_.end(); }
    const_iterator begin() const { return elements_.begin(); }
    const_iterator end() const { return elements_.end(); }
    std::size_t Size() const { return elements_.size(); }
    bool Empty() const { return elements_.empty(); }

    // Inserts before the position; end() appends.
    iterator InsertAt(const_iterator position, const UnknownElement& element);
    iterator InsertAt(const_iterator position, UnknownElement&& element);
    // Deletes every element; the array is then empty.
    void DestroyElements();
    void Clear() { DestroyElements(); }

    bool operator==(const Array& other) const { return elements_ == other.elements_; }
    bool operator!=(const Array& other) const { return !(*this == other); }

private:
    Elements elements_;
};

// Members in insertion order with unique names. Lookup is linear: the
// documents are small and their order is significant (layouts rely on it).
class Object {
public:
    struct Member {
        explicit Member(std::string memberName, UnknownElement memberElement = UnknownElement());
        bool operator==(const Member& other) const;
        bool operator!=(const Member& other) const { return !(*this == other); }

        std::string name;
        UnknownElement element;
    };
    // A list keeps references to members valid while others are added.
    using Members = std::list<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object() = default;
    Object(const Object& other) { CopyFrom(other); }
    Object(Object&&) noexcept = default;
    Object& operator=(const Object& other);
    Object& operator=(Object&&) noexcept = default;
    ~Object() { DestroyMembers(); }

    // Replaces the members with a deep copy of `other`'s, in order.
    void CopyFrom(const Object& other);
    // Deletes every member, its name and element; the object is then empty.
    void DestroyMembers();

    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }
    std::size_t Size() const { return members_.size(); }
    bool Empty() const { return members_.empty(); }

    // The member of that exact name, or end().
    iterator FindMember(const std::string& name);
    const_iterator FindMemberConst(const std::string& name) const;

    // The named member's element, appending a Null member when there is none.
    UnknownElement& GetOrAddMember(const std::string& name);

    // Appends a member; json::Exception "Object member already exists: "
    // and the name, with the object unchanged, when the name is taken.
    iterator Insert(const std::string& name, const UnknownElement& element);
    iterator Insert(const std::string& name, UnknownElement&& element);

    void Clear() { DestroyMembers(); }

    bool operator==(const Object& other) const { return members_ == other.members_; }
    bool operator!=(const Object& other) const { return !(*this == other); }

private:
    // The reader tests for duplicates itself.
    friend class Reader;
    iterator AppendUnchecked(std::string name, UnknownElement&& element);
    void CheckNewName(const std::string& name) const;

    Members members_;
};

}  // namespace json
