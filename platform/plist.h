// XML property lists: the format of a bundle's Info.plist and of the
// preference files. A PlistValue tree is read with expat and can be written
// back (atomically to a file) without losing keys, order or value kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

class PlistValue {
public:
    enum class Type { String, Integer, Real, Bool, Date, Data, Array, Dict };
    using Entry = std::pair<std::string, PlistValue>;

    PlistValue() = default;  // an empty dictionary
    static PlistValue String(std::string text);
    static PlistValue Integer(int64_t value);
    // Integers from 2^63 to 2^64-1, which other writers produce for
    // unsigned 64-bit values; smaller ones are stored as Integer.
    static PlistValue UnsignedInteger(uint64_t value);
    static PlistValue Bool(bool value);
    static PlistValue Array();
    static PlistValue Dict();
    // Reals, dates and data keep their text as read (data: base64 without
    // white space) so that a file written back holds the same values.
    static PlistValue Real(std::string text);
    static PlistValue Date(std::string text);
    static PlistValue Data(std::string base64);

    Type type() const { return type_; }

    // The text of a string, real, date or data value; nullptr otherwise.
    const std::string* AsText(Type expected) const;
    const std::string* AsString() const { return AsText(Type::String); }
    // An integer as signed 64 bits; nullopt for one above INT64_MAX rather
    // than a wrapped negative value.
    std::optional<int64_t> AsInteger() const;
    // An integer as unsigned 64 bits; nullopt for a negative one.
    std::optional<uint64_t> AsUnsigned() const;
    std::optional<bool> AsBool() const;

    // Array elements; empty for other kinds.
    const std::vector<PlistValue>& Items() const { return items_; }
    void Append(PlistValue value);

    // Dictionary entries in file order; empty for other kinds.
    const std::vector<Entry>& Entries() const { return entries_; }
    // The value under `key` of a dictionary; nullptr when absent.
    const PlistValue* Find(const std::string& key) const;
    // The string under `key`; nullptr when absent or not a string.
    const std::string* FindString(const std::string& key) const;
    // Sets `key` of a dictionary, replacing an existing value in place.
    void Set(const std::string& key, PlistValue value);

private:
    friend struct PlistReaderAccess;
    Type type_ = Type::Dict;
    std::string text_;
    int64_t integer_ = 0;
    bool aboveInt64_ = false;  // integer_ holds the bits of a value above INT64_MAX
    bool bool_ = false;
    std::vector<PlistValue> items_;
    std::vector<Entry> entries_;
};

// Deepest nesting of arrays and dictionaries accepted when reading.
constexpr int kPlistMaxDepth = 256;
// Largest property-list file read from disk.
constexpr uint64_t kPlistMaxFileSize = 16u * 1024 * 1024;

// Parses an XML property list. Integers are decimal with an optional sign
// or hexadecimal after "0x", from -2^63 to 2^64-1. On failure returns false and says why in
// `error` (when given); `out` is then unchanged.
bool ParsePlist(const std::string& xml, PlistValue* out, std::string* error);

// Reads and parses the file at `path`.
bool ReadPlistFile(const std::string& path, PlistValue* out, std::string* error);

// The XML text of `value`; false when a text holds a character XML cannot
// carry (a control character other than tab, line feed, carriage return).
bool WritePlist(const PlistValue& value, std::string* xml, std::string* error);

// Writes `value` to `path` through a temporary file beside it and a rename,
// so readers see the old file or the new one, never a part.
bool WritePlistFile(const std::string& path, const PlistValue& value, std::string* error);

}  // namespace Platform
