/*
 * Converts between XML property lists and a tree of values. Reading runs expat over the whole
 * text: the start handler pushes a frame for an element, the text handler fills it, and the end
 * handler pops it, checks its text and hands the finished value to the frame below, until the one
 * value under the root becomes the result. The handlers share one state object, and the first
 * error recorded there stops the parser and silences later callbacks. Writing is a recursive walk
 * into a string, and the file version puts that string in a temporary file which then replaces the
 * target.
 */
#include "platform/plist.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace Platform {

// ---- PlistValue -----------------------------------------------------------

PlistValue PlistValue::String(std::string text) {
    PlistValue v;
    v.type_ = Type::String;
    v.text_ = std::move(text);
    return v;
}

PlistValue PlistValue::Integer(int64_t value) {
    PlistValue v;
    v.type_ = Type::Integer;
    v.integer_ = value;
    return v;
}

PlistValue PlistValue::UnsignedInteger(uint64_t value) {
    // Values that fit in int64_t take the signed form, so a number has a single representation and
    // `aboveInt64_` is set just for 2^63 and up.
    if (value <= static_cast<uint64_t>(INT64_MAX)) return Integer(static_cast<int64_t>(value));
    PlistValue v;
    v.type_ = Type::Integer;
    // Keeps the 64 bits unchanged: 2^63 is held as INT64_MIN beside the flag, and AsUnsigned casts
    // it back to 2^63.
    v.integer_ = static_cast<int64_t>(value);
    v.aboveInt64_ = true;
    return v;
}

PlistValue PlistValue::Bool(bool value) {
    PlistValue v;
    v.type_ = Type::Bool;
    v.bool_ = value;
    return v;
}

PlistValue PlistValue::Array() {
    PlistValue v;
    v.type_ = Type::Array;
    return v;
}

// A default-constructed value serves as the empty dictionary, so the class's default type has to
// remain Dict.
PlistValue PlistValue::Dict() { return PlistValue(); }

PlistValue PlistValue::Real(std::string text) {
    // Reals, dates and base64 data keep their text unconverted, so writing gives back the same
    // spelling. The form is checked by the reader, not here.
    PlistValue v = String(std::move(text));
    v.type_ = Type::Real;
    return v;
}

PlistValue PlistValue::Date(std::string text) {
    PlistValue v = String(std::move(text));
    v.type_ = Type::Date;
    return v;
}

PlistValue PlistValue::Data(std::string base64) {
    PlistValue v = String(std::move(base64));
    v.type_ = Type::Data;
    return v;
}

const std::string* PlistValue::AsText(Type expected) const {
    // The type must match exactly: asking for String on a Date gives null. The pointer leads into
    // this value and lives no longer than it.
    if (type_ != expected) return nullptr;
    switch (type_) {
        case Type::String:
        case Type::Real:
        case Type::Date:
        case Type::Data:
            return &text_;
        default:
            return nullptr;
    }
}

std::optional<int64_t> PlistValue::AsInteger() const {
    // The flagged values would read as negative here, so they are refused and left to AsUnsigned.
    if (type_ != Type::Integer || aboveInt64_) return std::nullopt;
    return integer_;
}

std::optional<uint64_t> PlistValue::AsUnsigned() const {
    // A negative `integer_` is a true negative unless the flag is set, in which case it is the bit
    // pattern of a large number.
    if (type_ != Type::Integer || (!aboveInt64_ && integer_ < 0)) return std::nullopt;
    return static_cast<uint64_t>(integer_);
}

std::optional<bool> PlistValue::AsBool() const {
    if (type_ != Type::Bool) return std::nullopt;
    return bool_;
}

void PlistValue::Append(PlistValue value) {
    if (type_ == Type::Array) items_.push_back(std::move(value));
}

const PlistValue* PlistValue::Find(const std::string& key) const {
    // Gives null both for a missing key and for a value that is not a dictionary. The pointer is
    // into the entry vector, so a later Set that adds a key may leave it dangling.
    if (type_ != Type::Dict) return nullptr;
    for (const Entry& e : entries_) {
        if (e.first == key) return &e.second;
    }
    return nullptr;
}

const std::string* PlistValue::FindString(const std::string& key) const {
    const PlistValue* v = Find(key);
    return v != nullptr ? v->AsString() : nullptr;
}

void PlistValue::Set(const std::string& key, PlistValue value) {
    if (type_ != Type::Dict) return;
    // A known key keeps its place and gets the new value; a new one goes to the end, so entries
    // stay in order of first insertion.
    for (Entry& e : entries_) {
        if (e.first == key) {
            e.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

// ---- Reader ---------------------------------------------------------------

// The reader fills dictionaries through a key index: Set looks keys up one
// by one, which a file with many keys would turn into quadratic time.
struct PlistReaderAccess {
    // Code that appends through this must keep keys unique, since Find stops at the first match.
    static std::vector<PlistValue::Entry>& Entries(PlistValue& dict) { return dict.entries_; }
};

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsXmlSpace(s[b])) ++b;
    while (e > b && IsXmlSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Decimal with an optional sign, or hexadecimal after "0x"; from -2^63 to
// 2^64-1.
bool ParseInteger(const std::string& raw, PlistValue* out) {
    const std::string text = Trim(raw);
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int base = 10;
    // Needs something after the prefix: a bare "0x" stays decimal, stops at the "x" and fails.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // A second sign fails, as in "--5" or "0x-1". The sign belongs before the prefix, so "-0x10"
    // is -16.
    if (p == end || *p == '+' || *p == '-') return false;
    uint64_t magnitude = 0;
    auto [last, ec] = std::from_chars(p, end, magnitude, base);
    if (ec != std::errc() || last != end) return false;
    if (negative) {
        // The negative range reaches one further than the positive: 2^63 is allowed with a minus,
        // but it is mapped to INT64_MIN directly, because int64_t has no positive 2^63 to negate.
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        *out = PlistValue::Integer(magnitude == static_cast<uint64_t>(INT64_MAX) + 1
                                       ? INT64_MIN
                                       : -static_cast<int64_t>(magnitude));
    } else {
        *out = PlistValue::UnsignedInteger(magnitude);
    }
    return true;
}

// A real in the "C" locale: decimal or exponent form, "inf", "nan".
bool IsReal(const std::string& raw) {
    const std::string text = Trim(raw);
    const char* p = text.data();
    const char* end = p + text.size();
    // from_chars accepts a leading minus but no plus, so one plus is stepped over.
    if (p < end && *p == '+') ++p;
    if (p == end || *p == '+') return false;
    double value = 0;
    auto [last, ec] = std::from_chars(p, end, value);
    // Out of range still names a real (it reads as infinity or zero).
    return (ec == std::errc() || ec == std::errc::result_out_of_range) && last == end;
}

// The one date form property lists use: "YYYY-MM-DDTHH:MM:SSZ".
bool IsDate(const std::string& raw) {
    const std::string text = Trim(raw);
    static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
    // sizeof counts the closing zero byte, so the wanted length is 20, not 21. The equal length
    // lets the loop and the field offsets index without further checks.
    if (text.size() != sizeof kShape - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
    }
    auto field = [&](size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    const int month = field(5), day = field(8), hour = field(11), minute = field(14), second = field(17);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
}

// Base64 in whole groups of four, "=" only as the padding of the last one.
bool IsBase64Text(const std::string& compact) {
    // Empty text passes, so an empty data element is valid.
    if (compact.size() % 4 != 0) return false;
    const size_t pad = compact.find('=');
    if (pad == std::string::npos) return true;
    // Padding may begin at one of the last two places: "QQ==" has it at 2 and passes, "Q===" has
    // it at 1 and fails. The second test refuses other characters after it.
    return pad + 2 >= compact.size() && compact.find_first_not_of('=', pad) == std::string::npos;
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

enum class FrameKind { Plist, Dict, Array, Key, String, Integer, Real, Date, Data, True, False };

struct Frame {
    FrameKind kind;
    PlistValue value;  // dict or array being built
    std::string text;  // text of a key or scalar
    std::string key;   // dict: key waiting for its value
    bool hasKey = false;
    bool hasValue = false;  // plist: its one value was seen
    // The stored positions stay right because entries are appended or overwritten while the
    // dictionary is open, never moved or removed.
    std::unordered_map<std::string, size_t> keyIndex;  // dict: entry of each key
};

struct ReadState {
    XML_Parser parser = nullptr;
    std::vector<Frame> frames;
    std::optional<PlistValue> result;
    bool sawRoot = false;
    int depth = 0;
    std::string error;

    void Fail(const std::string& message) {
        if (!error.empty()) return;
        error = message + " (line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ")";
        // Expat may still deliver a few callbacks after a stop, such as the end of an empty
        // element, which is why the element and text handlers test `error` first.
        XML_StopParser(parser, XML_FALSE);
    }
};

bool IsTextFrame(FrameKind k) {
    return k == FrameKind::Key || k == FrameKind::String || k == FrameKind::Integer || k == FrameKind::Real ||
           k == FrameKind::Date || k == FrameKind::Data;
}

std::optional<FrameKind> ValueKind(const std::string& name) {
    static const std::pair<const char*, FrameKind> kNames[] = {
        {"dict", FrameKind::Dict},       {"array", FrameKind::Array}, {"string", FrameKind::String},
        {"integer", FrameKind::Integer}, {"real", FrameKind::Real},   {"date", FrameKind::Date},
        {"data", FrameKind::Data},       {"true", FrameKind::True},   {"false", FrameKind::False},
    };
    for (const auto& n : kNames) {
        if (name == n.first) return n.second;
    }
    return std::nullopt;
}

void XMLCALL OnStart(void* user, const XML_Char* nameRaw, const XML_Char** /*attributes*/) {
    auto* st = static_cast<ReadState*>(user);
    if (!st->error.empty()) return;
    const std::string name(nameRaw);
    if (st->frames.empty()) {
        if (name != "plist" || st->sawRoot) return st->Fail("the root element must be <plist>, not <" + name + ">");
        st->sawRoot = true;
        st->frames.push_back(Frame{FrameKind::Plist, PlistValue(), {}, {}, false, false, {}});
        return;
    }
    // `top` refers into the vector and is invalid once a frame is pushed, so it is read before the
    // push and not after.
    Frame& top = st->frames.back();
    if (top.kind != FrameKind::Plist && top.kind != FrameKind::Dict && top.kind != FrameKind::Array) {
        return st->Fail("element <" + name + "> inside a value");
    }
    if (top.kind == FrameKind::Plist && top.hasValue) return st->Fail("<plist> holds more than one value");
    if (top.kind == FrameKind::Dict) {
        if (name == "key") {
            if (top.hasKey) return st->Fail("key \"" + top.key + "\" has no value");
            st->frames.push_back(Frame{FrameKind::Key, PlistValue(), {}, {}, false, false, {}});
            return;
        }
        if (!top.hasKey) return st->Fail("<" + name + "> in a dictionary without a key");
    }
    const std::optional<FrameKind> kind = ValueKind(name);
    if (!kind) return st->Fail("unknown element <" + name + ">");
    Frame frame{*kind, PlistValue(), {}, {}, false, false, {}};
    if (*kind == FrameKind::Dict || *kind == FrameKind::Array) {
        // The count goes up before the test, so exactly kPlistMaxDepth nested containers are
        // accepted.
        if (++st->depth > kPlistMaxDepth) return st->Fail("nesting deeper than " + std::to_string(kPlistMaxDepth));
        frame.value = *kind == FrameKind::Dict ? PlistValue::Dict() : PlistValue::Array();
    }
    st->frames.push_back(std::move(frame));
}

void XMLCALL OnText(void* user, const XML_Char* s, int len) {
    auto* st = static_cast<ReadState*>(user);
    if (!st->error.empty() || st->frames.empty()) return;
    Frame& top = st->frames.back();
    if (IsTextFrame(top.kind)) {
        // Expat may hand over one text in several pieces, for instance around a line break or a
        // character reference, so the pieces are appended.
        top.text.append(s, static_cast<size_t>(len));
        return;
    }
    for (int i = 0; i < len; ++i) {
        // Space between elements is layout and is ignored; other text there, or inside a true or
        // false element, is an error.
        if (!IsXmlSpace(s[i])) return st->Fail("text outside a value");
    }
}

void Deliver(ReadState* st, PlistValue value) {
    Frame& parent = st->frames.back();
    switch (parent.kind) {
        case FrameKind::Plist:
            parent.hasValue = true;
            st->result = std::move(value);
            break;
        case FrameKind::Array:
            parent.value.Append(std::move(value));
            break;
        case FrameKind::Dict: {
            // A repeated key replaces the earlier value in place, as Set does.
            std::vector<PlistValue::Entry>& entries = PlistReaderAccess::Entries(parent.value);
            // entries.size() is the index the new entry is about to take. If the key is known,
            // emplace changes nothing and `at` points to the earlier index.
            const auto [at, added] = parent.keyIndex.emplace(parent.key, entries.size());
            if (added) {
                entries.emplace_back(parent.key, std::move(value));
            } else {
                entries[at->second].second = std::move(value);
            }
            // Frees the dictionary for its next key; without this OnStart would report the next
            // key as following one with no value.
            parent.hasKey = false;
            parent.key.clear();
            break;
        }
        default:
            break;
    }
}

void XMLCALL OnEnd(void* user, const XML_Char* /*name*/) {
    auto* st = static_cast<ReadState*>(user);
    if (!st->error.empty() || st->frames.empty()) return;
    // Moved out before the pop, which destroys the stored frame, and popped before Deliver looks
    // for the parent.
    Frame frame = std::move(st->frames.back());
    st->frames.pop_back();
    if (frame.kind == FrameKind::Plist) {
        if (!frame.hasValue) st->Fail("<plist> holds no value");
        return;
    }
    PlistValue value;
    switch (frame.kind) {
        case FrameKind::Key:
            // The frame below is a dictionary, because OnStart opens a key frame nowhere else.
            st->frames.back().key = std::move(frame.text);
            st->frames.back().hasKey = true;
            return;
        case FrameKind::Dict:
            if (frame.hasKey) return st->Fail("key \"" + frame.key + "\" has no value");
            --st->depth;
            value = std::move(frame.value);
            break;
        case FrameKind::Array:
            --st->depth;
            value = std::move(frame.value);
            break;
        case FrameKind::String:
            // Strings keep their outer space as part of the value, unlike the scalars below.
            value = PlistValue::String(std::move(frame.text));
            break;
        case FrameKind::Integer: {
            if (!ParseInteger(frame.text, &value)) return st->Fail("bad integer \"" + Trim(frame.text) + "\"");
            break;
        }
        case FrameKind::Real:
            if (!IsReal(frame.text)) return st->Fail("bad real \"" + Trim(frame.text) + "\"");
            value = PlistValue::Real(Trim(frame.text));
            break;
        case FrameKind::Date:
            if (!IsDate(frame.text)) return st->Fail("bad date \"" + Trim(frame.text) + "\"");
            value = PlistValue::Date(Trim(frame.text));
            break;
        case FrameKind::Data: {
            std::string compact;
            for (char c : frame.text) {
                // Data is often wrapped over lines and indented. The stored text is without that
                // space, so it is written back on one line.
                if (IsXmlSpace(c)) continue;
                if (!IsBase64Char(c)) return st->Fail("bad character in <data>");
                compact.push_back(c);
            }
            if (!IsBase64Text(compact)) return st->Fail("bad base64 length or padding in <data>");
            value = PlistValue::Data(std::move(compact));
            break;
        }
        case FrameKind::True:
        case FrameKind::False:
            value = PlistValue::Bool(frame.kind == FrameKind::True);
            break;
        case FrameKind::Plist:
            break;
    }
    Deliver(st, std::move(value));
}

// Entity declarations have no place in a property list; refusing them keeps
// expansion tricks out of the parser.
void XMLCALL OnEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
    static_cast<ReadState*>(user)->Fail("entity declarations are not accepted");
}

// With a DOCTYPE naming an external DTD, expat skips entities it does not
// know instead of failing; a skipped entity would silently lose text.
void XMLCALL OnSkippedEntity(void* user, const XML_Char* name, int /*isParameter*/) {
    static_cast<ReadState*>(user)->Fail(std::string("unknown entity &") + name + ";");
}

}  // namespace

bool ParsePlist(const std::string& xml, PlistValue* out, std::string* error) {
    auto fail = [error](const std::string& message) {
        if (error != nullptr) *error = message;
        return false;
    };
    if (xml.size() > kPlistMaxFileSize) return fail("property list too large");
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return fail("cannot create the XML parser");
    ReadState st;
    st.parser = parser;
    XML_SetUserData(parser, &st);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    XML_SetEntityDeclHandler(parser, OnEntityDecl);
    XML_SetSkippedEntityHandler(parser, OnSkippedEntity);
    // The whole text goes in as the final piece, so an unclosed element is an error. The cast
    // relies on kPlistMaxFileSize fitting in an int.
    const XML_Status status = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // When a handler stopped the parser, expat knows just that parsing was aborted, so the
    // handler's own message is kept.
    if (status != XML_STATUS_OK && st.error.empty()) {
        st.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " (line " +
                   std::to_string(XML_GetCurrentLineNumber(parser)) + ")";
    }
    XML_ParserFree(parser);
    if (!st.error.empty()) return fail(st.error);
    if (!st.result) return fail("<plist> holds no value");
    // `out` is written on success alone, and a null `out` merely checks the text.
    if (out != nullptr) *out = std::move(*st.result);
    return true;
}

bool ReadPlistFile(const std::string& path, PlistValue* out, std::string* error) {
    auto fail = [error](const std::string& message) {
        if (error != nullptr) *error = message;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path + ": " + std::strerror(errno));
    std::string text;
    char buffer[8192];
    // The last read usually comes up short and fails, but gcount still tells how many bytes it
    // brought; without that test the tail would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > kPlistMaxFileSize) return fail(path + ": property list too large");
    }
    if (in.bad()) return fail("cannot read " + path);
    std::string why;
    if (!ParsePlist(text, out, &why)) return fail(path + ": " + why);
    return true;
}

// ---- Writer ---------------------------------------------------------------

namespace {

bool AppendEscaped(const std::string& text, std::string* xml) {
    for (char c : text) {
        switch (c) {
            case '&': *xml += "&amp;"; break;
            case '<': *xml += "&lt;"; break;
            case '>': *xml += "&gt;"; break;
            case '\r': *xml += "&#13;"; break;  // a raw CR would read back as LF
            default:
                // XML 1.0 has no way to write the other control characters. The cast keeps UTF-8
                // bytes from 0x80 up from comparing as negative where char is signed.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return false;
                xml->push_back(c);
        }
    }
    return true;
}

// Appends `v` and what it holds, indented by depth. On failure `*xml` is left with a partial text,
// which WritePlist discards, and `error` must not be null.
bool WriteValue(const PlistValue& v, int depth, std::string* xml, std::string* error) {
    if (depth > kPlistMaxDepth) {
        *error = "nesting deeper than " + std::to_string(kPlistMaxDepth);
        return false;
    }
    const std::string indent(static_cast<size_t>(depth), '\t');
    auto scalar = [&](const char* tag, const std::string& text) {
        *xml += indent + "<" + tag + ">";
        if (!AppendEscaped(text, xml)) {
            *error = "a text holds a control character";
            return false;
        }
        *xml += std::string("</") + tag + ">\n";
        return true;
    };
    switch (v.type()) {
        case PlistValue::Type::String: return scalar("string", *v.AsText(v.type()));
        case PlistValue::Type::Real: return scalar("real", *v.AsText(v.type()));
        case PlistValue::Type::Date: return scalar("date", *v.AsText(v.type()));
        case PlistValue::Type::Data: return scalar("data", *v.AsText(v.type()));
        case PlistValue::Type::Integer: {
            const std::optional<int64_t> n = v.AsInteger();
            // AsInteger is empty just for numbers above INT64_MAX, and for those AsUnsigned has a
            // value.
            return scalar("integer", n ? std::to_string(*n) : std::to_string(*v.AsUnsigned()));
        }
        case PlistValue::Type::Bool:
            *xml += indent + (*v.AsBool() ? "<true/>\n" : "<false/>\n");
            return true;
        case PlistValue::Type::Array:
            if (v.Items().empty()) {
                *xml += indent + "<array/>\n";
                return true;
            }
            *xml += indent + "<array>\n";
            for (const PlistValue& item : v.Items()) {
                if (!WriteValue(item, depth + 1, xml, error)) return false;
            }
            *xml += indent + "</array>\n";
            return true;
        case PlistValue::Type::Dict:
            if (v.Entries().empty()) {
                *xml += indent + "<dict/>\n";
                return true;
            }
            *xml += indent + "<dict>\n";
            for (const PlistValue::Entry& e : v.Entries()) {
                *xml += indent + "\t<key>";
                if (!AppendEscaped(e.first, xml)) {
                    *error = "a key holds a control character";
                    return false;
                }
                *xml += "</key>\n";
                if (!WriteValue(e.second, depth + 1, xml, error)) return false;
            }
            *xml += indent + "</dict>\n";
            return true;
    }
    return false;
}

}  // namespace

bool WritePlist(const PlistValue& value, std::string* xml, std::string* error) {
    std::string why;
    // The text is built apart and moved over at the end, so a failure leaves `*xml` unchanged.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    if (!WriteValue(value, 0, &text, &why)) {
        if (error != nullptr) *error = why;
        return false;
    }
    text += "</plist>\n";
    *xml = std::move(text);
    return true;
}

bool WritePlistFile(const std::string& path, const PlistValue& value, std::string* error) {
    auto fail = [error](const std::string& message) {
        if (error != nullptr) *error = message;
        return false;
    };
    std::string xml;
    std::string why;
    if (!WritePlist(value, &xml, &why)) return fail(path + ": " + why);

    // Beside the target, so the rename stays within one file system and can replace the file in
    // one step.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return fail("cannot create a file beside " + path + ": " + std::strerror(errno));
    struct stat existing {};
    // The temporary file starts as 0600; a replaced file's permission bits are carried over, and a
    // new file stays 0600.
    if (stat(path.c_str(), &existing) == 0) fchmod(fd, existing.st_mode & 07777);
    size_t done = 0;
    while (done < xml.size()) {
        const ssize_t n = write(fd, xml.data() + done, xml.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close and unlink may change errno.
            const std::string reason = std::strerror(errno);
            close(fd);
            unlink(temp.c_str());
            return fail("cannot write " + temp + ": " + reason);
        }
        done += static_cast<size_t>(n);
    }
    // The bytes are forced to disk before the rename, so that after a crash the name does not lead
    // to an empty or partial file.
    const bool synced = fsync(fd) == 0;
    const int syncErrno = errno;
    // close stands first so that it runs even when fsync failed; the reason then comes from the
    // saved errno.
    if (close(fd) != 0 || !synced) {
        const std::string reason = std::strerror(synced ? errno : syncErrno);
        unlink(temp.c_str());
        return fail("cannot write " + temp + ": " + reason);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        unlink(temp.c_str());
        return fail("cannot replace " + path + ": " + reason);
    }
    return true;
}

}  // namespace Platform
