/*
 * Builds the element handle on double dispatch: a handle owns one Imp_T, whose Accept passes the
 * stored value to a visitor, and a cast visitor that records its address shows whether the kind
 * matched. Comparison and both families of casts rest on that test, without a kind tag. Cloning a
 * container copies the handles in it, so a copy runs down the whole subtree. Objects keep names
 * unique by checking before they append.
 */
#include "json/elements.h"

#include <utility>

namespace json {

template <typename T>
class UnknownElement::Imp_T : public UnknownElement::Imp {
public:
    explicit Imp_T(const T& value) : value_(value) {}

    Imp* Clone() const override { return new Imp_T(value_); }

    // Visiting an element of another kind leaves the visitor's pointer null, so the number 0 and
    // the boolean false compare unequal.
    bool Compare(const UnknownElement& other) const override {
        ConstCastVisitor_T<T> visitor;
        other.Accept(visitor);
        return visitor.value_ != nullptr && *visitor.value_ == value_;
    }

    void Accept(ConstVisitor& visitor) const override { visitor.Visit(value_); }
    void Accept(Visitor& visitor) override { visitor.Visit(value_); }

private:
    T value_;
};

UnknownElement::UnknownElement() : imp_(new Imp_T<Null>(Null())) {}
UnknownElement::UnknownElement(const Object& value) : imp_(new Imp_T<Object>(value)) {}
UnknownElement::UnknownElement(const Array& value) : imp_(new Imp_T<Array>(value)) {}
UnknownElement::UnknownElement(const Number& value) : imp_(new Imp_T<Number>(value)) {}
UnknownElement::UnknownElement(const String& value) : imp_(new Imp_T<String>(value)) {}
UnknownElement::UnknownElement(const Boolean& value) : imp_(new Imp_T<Boolean>(value)) {}
UnknownElement::UnknownElement(const Null& value) : imp_(new Imp_T<Null>(value)) {}

UnknownElement::UnknownElement(const UnknownElement& other) : imp_(other.imp_->Clone()) {}

// The default constructor supplies the Null that the swap hands to the source. It allocates, so
// this move can throw.
UnknownElement::UnknownElement(UnknownElement&& other) : UnknownElement() {
    std::swap(imp_, other.imp_);
}

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        // Clone finishes before reset deletes the old value, so a throwing copy changes nothing
        // and the source may lie inside this element's own subtree.
        imp_.reset(other.imp_->Clone());
    }
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
    // Unlike the move constructor, this leaves the source holding the target's former value, not
    // Null.
    std::swap(imp_, other.imp_);
    return *this;
}

UnknownElement::~UnknownElement() = default;

template <typename T>
const T& UnknownElement::StrictCast() const {
    ConstCastVisitor_T<T> visitor;
    imp_->Accept(visitor);
    if (visitor.value_ == nullptr) {
        throw Exception("Bad cast");
    }
    return *visitor.value_;
}

template <typename T>
T& UnknownElement::ConvertingCast() {
    CastVisitor_T<T> visitor;
    imp_->Accept(visitor);
    if (visitor.value_ == nullptr) {
        // The old value is deleted here, so references into it dangle; the second visit then finds
        // the new T. An element holding the number 5 becomes an empty string on CastToString().
        imp_.reset(new Imp_T<T>(T()));
        imp_->Accept(visitor);
    }
    return *visitor.value_;
}

const Object& UnknownElement::CastToObject() const { return StrictCast<Object>(); }
const Array& UnknownElement::CastToArray() const { return StrictCast<Array>(); }
const Number& UnknownElement::CastToNumber() const { return StrictCast<Number>(); }
const String& UnknownElement::CastToString() const { return StrictCast<String>(); }
const Boolean& UnknownElement::CastToBoolean() const { return StrictCast<Boolean>(); }
const Null& UnknownElement::CastToNull() const { return StrictCast<Null>(); }

// Overload resolution picks these for a non-const element, so even a read through one can replace
// its value; go through a const reference for the strict casts.
Object& UnknownElement::CastToObject() { return ConvertingCast<Object>(); }
Array& UnknownElement::CastToArray() { return ConvertingCast<Array>(); }
Number& UnknownElement::CastToNumber() { return ConvertingCast<Number>(); }
String& UnknownElement::CastToString() { return ConvertingCast<String>(); }
Boolean& UnknownElement::CastToBoolean() { return ConvertingCast<Boolean>(); }
Null& UnknownElement::CastToNull() { return ConvertingCast<Null>(); }

bool UnknownElement::operator==(const UnknownElement& other) const {
    return imp_->Compare(other);
}

void UnknownElement::Accept(ConstVisitor& visitor) const { imp_->Accept(visitor); }
void UnknownElement::Accept(Visitor& visitor) { imp_->Accept(visitor); }

// Insertion into a deque invalidates its iterators; references to the other elements survive only
// when inserting at either end.
Array::iterator Array::InsertAt(const_iterator position, const UnknownElement& element) {
    return elements_.insert(position, element);
}

Array::iterator Array::InsertAt(const_iterator position, UnknownElement&& element) {
    return elements_.insert(position, std::move(element));
}

void Array::DestroyElements() {
    elements_.clear();
}

Object& Object::operator=(const Object& other) {
    if (this != &other) CopyFrom(other);
    return *this;
}

// Copying before DestroyMembers also lets the source be an object nested inside this one, which
// the clearing destroys.
void Object::CopyFrom(const Object& other) {
    if (this == &other) return;
    Members copy(other.members_);  // built whole first: a throwing copy leaves this unchanged
    DestroyMembers();
    members_.swap(copy);
}

void Object::DestroyMembers() {
    members_.clear();
}

Object::Member::Member(std::string memberName, UnknownElement memberElement)
    : name(std::move(memberName)), element(std::move(memberElement)) {}

bool Object::Member::operator==(const Member& other) const {
    return name == other.name && element == other.element;
}

Object::iterator Object::FindMember(const std::string& name) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->name == name) {
            return it;
        }
    }
    return members_.end();
}

Object::const_iterator Object::FindMemberConst(const std::string& name) const {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->name == name) {
            return it;
        }
    }
    return members_.end();
}

UnknownElement& Object::GetOrAddMember(const std::string& name) {
    auto it = FindMember(name);
    if (it == members_.end()) {
        // The element argument is left to its default, Null, which a converting cast on the result
        // can turn into the wanted kind.
        it = members_.emplace(members_.end(), name);
    }
    return it->element;
}

void Object::CheckNewName(const std::string& name) const {
    if (FindMemberConst(name) != members_.end()) {
        throw Exception("Object member already exists: " + name);
    }
}

Object::iterator Object::Insert(const std::string& name, const UnknownElement& element) {
    CheckNewName(name);
    return members_.emplace(members_.end(), name, element);
}

Object::iterator Object::Insert(const std::string& name, UnknownElement&& element) {
    CheckNewName(name);
    return AppendUnchecked(name, std::move(element));
}

// The caller must have ruled out a duplicate name. The move assignment swaps, so the caller's
// element is left with the new member's Null.
Object::iterator Object::AppendUnchecked(std::string name, UnknownElement&& element) {
    auto it = members_.emplace(members_.end(), std::move(name));
    it->element = std::move(element);
    return it;
}

}  // namespace json
