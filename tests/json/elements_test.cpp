/*
 * Pins down the JSON value types: strict and converting casts, equality, member order and unique
 * names in objects, insertion into arrays, and copies that share nothing. Most values are built by
 * parsing text, so these tests also lean on the reader. The same cast names behave in two ways: on
 * a const element they throw for another kind, on a non-const element they replace the value in
 * place.
 */
#include "json/elements.h"
#include "json/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// The text is wrapped in an object because the reader takes nothing else at the top level. The
// element is returned by value, since the parsed document is a temporary that ends with this
// statement.
json::UnknownElement ValueOf(const std::string& valueText) {
    return Parse("{\"v\":" + valueText + "}").FindMemberConst("v")->element;
}

// Returns the message of the JSON exception that the call throws, or an empty string when it
// throws none, so one comparison covers both outcomes.
std::string BadCastOf(const std::function<void()>& cast) {
    try {
        cast();
    } catch (const json::Exception& e) {
        return e.what();
    }
    return "";
}

TEST(JsonElement, StrictCastsSucceedOnlyForTheElementsKind) {
    const std::vector<std::string> kinds = {"{}", "[]", "1", "\"s\"", "true", "null"};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        // The const matters: it selects the strict casts, while a non-const element would be
        // converted instead of throwing.
        const json::UnknownElement element = ValueOf(kinds[k]);
        const std::vector<std::function<void()>> casts = {
            [&] { element.CastToObject(); },  [&] { element.CastToArray(); },
            [&] { element.CastToNumber(); },  [&] { element.CastToString(); },
            [&] { element.CastToBoolean(); }, [&] { element.CastToNull(); },
        };
        for (std::size_t c = 0; c < casts.size(); ++c) {
            // kinds and casts are listed in the same order, so only the cast at index k may
            // succeed; for "1" (k = 2) that is CastToNumber.
            EXPECT_EQ(BadCastOf(casts[c]), c == k ? "" : "Bad cast") << kinds[k] << " cast " << c;
        }
        EXPECT_EQ(element, ValueOf(kinds[k])) << "a failed strict cast changed " << kinds[k];
    }
}

TEST(JsonElement, ConvertingCastReplacesAnotherKindByItsDefault) {
    json::UnknownElement element = json::Number(5);
    EXPECT_EQ(element.CastToString().Value(), "");
    EXPECT_EQ(element, json::UnknownElement(json::String("")));

    // The cast returns a reference into the element, so this assignment changes the stored string.
    element.CastToString().Value() = "kept";
    EXPECT_EQ(element.CastToString().Value(), "kept") << "same kind must keep the value";

    // Each cast from here on meets the kind left by the one before it, so each one has to replace
    // the value.
    EXPECT_EQ(element.CastToNumber().Value(), 0.0);
    EXPECT_FALSE(element.CastToBoolean().Value());
    EXPECT_TRUE(element.CastToArray().Empty());
    EXPECT_TRUE(element.CastToObject().Empty());
    element.CastToNull();
    EXPECT_EQ(element, json::UnknownElement());
}

TEST(JsonElement, Equality) {
    struct Case {
        const char* left;
        const char* right;
        bool equal;
    };
    // Order counts for members and array items, names are case-sensitive, and numbers compare by
    // value, so 1 equals 1.0. Values of different kinds are unequal, even true and 1.
    const Case cases[] = {
        {"{\"a\":1,\"b\":2}", "{\"a\":1,\"b\":2}", true},
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", false},
        {"[1,2]", "[1,2,3]", false},
        {"[1,2]", "[2,1]", false},
        {"1", "1.0", true},
        {"1", "\"1\"", false},
        {"true", "1", false},
        {"null", "null", true},
        {"null", "false", false},
        {"{}", "[]", false},
        {"{\"Key\":1}", "{\"key\":1}", false},
        {"{\"a\":[{\"b\":\"x\"}]}", "{\"a\":[{\"b\":\"x\"}]}", true},
        {"{\"a\":[{\"b\":\"x\"}]}", "{\"a\":[{\"b\":\"y\"}]}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValueOf(c.left) == ValueOf(c.right), c.equal) << c.left << " vs " << c.right;
        EXPECT_EQ(ValueOf(c.right) == ValueOf(c.left), c.equal) << c.right << " vs " << c.left;
    }
}

TEST(JsonObject, MembersKeepInsertionOrderAndExactNames) {
    json::Object object = Parse("{\"Key\":1,\"b\":2}");
    object.GetOrAddMember("key") = json::String("lower");
    object.Insert("a", json::Boolean(true));

    std::vector<std::string> names;
    for (const json::Object::Member& member : object) {
        names.push_back(member.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Key", "b", "key", "a"}));
    EXPECT_EQ(object.FindMemberConst("KEY"), object.end());
    EXPECT_EQ(object.FindMember("key")->element.CastToString().Value(), "lower");
}

TEST(JsonObject, GetOrAddMember) {
    json::Object object = Parse("{\"a\":1}");
    EXPECT_EQ(object.GetOrAddMember("a"), json::UnknownElement(json::Number(1)));
    EXPECT_EQ(object.Size(), 1u);

    json::UnknownElement& added = object.GetOrAddMember("b");
    EXPECT_EQ(added, json::UnknownElement());
    ASSERT_EQ(object.Size(), 2u);
    EXPECT_EQ(std::prev(object.end())->name, "b");

    // References stay valid while more members are added.
    for (int i = 0; i < 100; ++i) {
        object.GetOrAddMember("m" + std::to_string(i));
    }
    // Writes through the reference taken before the 100 additions; it would dangle if growing the
    // object moved its members.
    added = json::String("late");
    EXPECT_EQ(object.FindMemberConst("b")->element.CastToString().Value(), "late");
}

TEST(JsonObject, InsertOfATakenNameThrowsAndChangesNothing) {
    json::Object object = Parse("{\"a\":1}");
    EXPECT_EQ(BadCastOf([&] { object.Insert("a", json::Number(2)); }),
              "Object member already exists: a");
    // Comparing the whole object catches a value that was overwritten before the exception was
    // thrown.
    EXPECT_EQ(object, Parse("{\"a\":1}"));
}

TEST(JsonDocument, CopiesAreIndependent) {
    const json::Object original = Parse("{\"list\":[1,{\"x\":\"y\"}],\"n\":null}");
    json::Object copy = original;
    json::UnknownElement& list = copy.FindMember("list")->element;
    list.CastToArray().InsertAt(list.CastToArray().end(), json::Number(3));
    // Changes an object nested inside the array, so a copy that shared its inner values would
    // alter the original as well.
    std::next(list.CastToArray().begin())->CastToObject().GetOrAddMember("x") = json::Null();
    EXPECT_EQ(original, Parse("{\"list\":[1,{\"x\":\"y\"}],\"n\":null}"));
    EXPECT_NE(copy, original);

    json::UnknownElement element = original;
    json::UnknownElement& self = element;
    element = self;  // self-assignment keeps the value
    EXPECT_EQ(element.CastToObject(), original);
    json::UnknownElement assigned;
    assigned = element;
    // Emptying the source after the assignment shows that the target holds an object of its own.
    element.CastToObject().Clear();
    EXPECT_EQ(assigned.CastToObject(), original);

    json::UnknownElement moved(std::move(assigned));
    EXPECT_EQ(moved.CastToObject(), original);
    EXPECT_EQ(assigned, json::UnknownElement()) << "a moved-from element holds Null";
}

TEST(JsonArray, InsertAtFrontMiddleAndBack) {
    json::Array array;
    array.InsertAt(array.end(), json::Number(2));
    // InsertAt puts the value before the given position, so the array grows as [2], [0,2],
    // [0,1,2], [0,1,2,3]. Iterators are fetched anew for each call, so none is used after an
    // insertion.
    array.InsertAt(array.begin(), json::Number(0));
    array.InsertAt(std::next(array.begin()), json::Number(1));
    array.InsertAt(array.end(), json::Number(3));
    EXPECT_EQ(json::UnknownElement(array), ValueOf("[0,1,2,3]"));
    EXPECT_EQ(array.Size(), 4u);
}

}  // namespace
