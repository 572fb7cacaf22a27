/*
 * Turns JSON text into an Object in two passes. Scanner first splits the whole text into tokens
 * that carry decoded text and locations; Parser then walks them by recursive descent with one
 * cursor and one token of lookahead, filling the target in place. A scan error is therefore thrown
 * before the target is touched, while a parse error can leave it partly filled. Members are added
 * to those the target already holds, and a name already there counts as a duplicate.
 */
#include "json/reader.h"

#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace json {

namespace {

using Location = Reader::Location;
using ScanException = Reader::ScanException;
using ParseException = Reader::ParseException;

enum class TokenKind {
    ObjectBegin,
    ObjectEnd,
    ArrayBegin,
    ArrayEnd,
    NextElement,
    MemberAssign,
    String,
    Number,
    Boolean,
    Null,
};

// For a string, value is the content without quotes and with escapes decoded; for the other kinds
// it is the source text, which the parser also quotes in its errors. The range runs from the first
// character to just past the last.
struct Token {
    TokenKind kind;
    std::string value;
    Location start;
    Location end;
};

// Counts in 64 bits; a location beyond the 32-bit range is reported as the
// largest one rather than wrapping.
std::int32_t Clamp(std::int64_t count) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(count < kMax ? count : kMax);
}

// Keeps a reference to the text, which must outlive the stream. Lines, columns and positions count
// from 0, and a column is a number of bytes, not of characters.
class InputStream {
public:
    explicit InputStream(const std::string& text) : text_(text) {}

    bool AtEnd() const { return position_ >= text_.size(); }
    char Peek() const { return text_[position_]; }

    char Get() {
        const char c = text_[position_++];
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        return c;
    }

    Location Where() const {
        Location where;
        where.line = Clamp(line_);
        where.column = Clamp(column_);
        where.position = Clamp(static_cast<std::int64_t>(position_));
        return where;
    }

private:
    const std::string& text_;
    std::size_t position_ = 0;
    std::int64_t line_ = 0;
    std::int64_t column_ = 0;
};

// Wider than the JSON standard, which allows only space, tab, line feed and carriage return
// between tokens.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
}

class Scanner {
public:
    explicit Scanner(const std::string& text) : stream_(text) {}

    std::vector<Token> Scan() {
        std::vector<Token> tokens;
        for (;;) {
            while (!stream_.AtEnd() && IsSpace(stream_.Peek())) {
                stream_.Get();
            }
            // The text may end only here, between tokens. Empty text gives an empty list, which
            // the parser then rejects for lack of an opening brace.
            if (stream_.AtEnd()) {
                return tokens;
            }
            Token token;
            token.start = stream_.Where();
            // The character is only peeked at, since each reader below consumes its token from the
            // first character on.
            const char c = stream_.Peek();
            switch (c) {
            case '{': token.kind = TokenKind::ObjectBegin; Single(token); break;
            case '}': token.kind = TokenKind::ObjectEnd; Single(token); break;
            case '[': token.kind = TokenKind::ArrayBegin; Single(token); break;
            case ']': token.kind = TokenKind::ArrayEnd; Single(token); break;
            case ',': token.kind = TokenKind::NextElement; Single(token); break;
            case ':': token.kind = TokenKind::MemberAssign; Single(token); break;
            case '"':
                token.kind = TokenKind::String;
                token.value = ReadString();
                break;
            case 't':
                token.kind = TokenKind::Boolean;
                token.value = Expect("true");
                break;
            case 'f':
                token.kind = TokenKind::Boolean;
                token.value = Expect("false");
                break;
            case 'n':
                token.kind = TokenKind::Null;
                token.value = Expect("null");
                break;
            default:
                // A number must start with a digit or a minus; "+1" and ".5" fail below although
                // IsNumberChar accepts those characters further on.
                if (c == '-' || (c >= '0' && c <= '9')) {
                    token.kind = TokenKind::Number;
                    token.value = ReadNumber();
                    break;
                }
                throw ScanException(std::string("Unexpected character in stream: ") + c,
                                    stream_.Where());
            }
            // Taken after the token was consumed: "true" at the very start runs from position 0 to
            // 4.
            token.end = stream_.Where();
            tokens.push_back(std::move(token));
        }
    }

private:
    void Single(Token& token) { token.value.assign(1, stream_.Get()); }

    // Consumes as it compares, so the reported location lies just after a mismatching character.
    // What follows the word is not looked at: "truex" gives a Boolean token, and the next round of
    // Scan fails at the x.
    std::string Expect(const char* expected) {
        for (const char* p = expected; *p != '\0'; ++p) {
            if (stream_.AtEnd() || stream_.Get() != *p) {
                throw ScanException(std::string("Expected string: ") + expected, stream_.Where());
            }
        }
        return expected;
    }

    std::string ReadString() {
        Expect("\"");
        std::string value;
        // The loop also stops at the end of the text; the closing Expect then reports the
        // unterminated string. A lone backslash as the last character is kept as it is and ends in
        // the same error.
        while (!stream_.AtEnd() && stream_.Peek() != '"') {
            char c = stream_.Get();
            if (c == '\\' && !stream_.AtEnd()) {
                const char escaped = stream_.Get();
                switch (escaped) {
                case '"': c = '"'; break;
                case '/': c = '/'; break;
                case '\\': c = '\\'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                // AppendCodePoint has already appended the bytes, so continue skips the append
                // below, which would add the backslash still in c.
                case 'u': AppendCodePoint(value); continue;
                default:
                    throw ScanException(
                        std::string("Unrecognized escape sequence found in string: \\") + escaped,
                        stream_.Where());
                }
            }
            value += c;
        }
        Expect("\"");
        return value;
    }

    // The four hex digits after "\u"; the location names the escape's start.
    std::uint32_t ReadHex4(const Location& escape) {
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (stream_.AtEnd() || stream_.Peek() == '"') {
                throw ScanException("Incomplete unicode escape sequence found in string", escape);
            }
            const char h = stream_.Get();
            std::uint32_t digit = 0;
            if (h >= '0' && h <= '9') digit = static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') digit = static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') digit = static_cast<std::uint32_t>(h - 'A' + 10);
            else throw ScanException(std::string("Invalid unicode escape sequence found in string: ") + h, escape);
            // Each digit moves the earlier ones up four bits: "00e9" goes through 0, 0, 0xE to
            // 0xE9.
            unit = unit << 4 | digit;
        }
        return unit;
    }

    // "\u" has been read: one code unit, or a surrogate pair written as two
    // escapes; appended as UTF-8. A lone surrogate has no UTF-8 form.
    void AppendCodePoint(std::string& value) {
        Location escape = stream_.Where();
        // The stream is already past the backslash and the u, which stand on the same line, so
        // stepping back two gives the start of the escape.
        escape.column = escape.column >= 2 ? escape.column - 2 : 0;
        escape.position = escape.position >= 2 ? escape.position - 2 : 0;
        std::uint32_t code = ReadHex4(escape);
        if (code >= 0xDC00 && code <= 0xDFFF) {
            throw ScanException("Unpaired low surrogate found in string", escape);
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (stream_.AtEnd() || stream_.Get() != '\\' || stream_.AtEnd() || stream_.Get() != 'u') {
                throw ScanException("Unpaired high surrogate found in string", escape);
            }
            const std::uint32_t low = ReadHex4(escape);
            if (low < 0xDC00 || low > 0xDFFF) {
                throw ScanException("Unpaired high surrogate found in string", escape);
            }
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        // The code's size picks one to four UTF-8 bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes
        // F0 9F 98 80. Surrogates were dealt with above, so the three-byte form never encodes one.
        if (code < 0x80) {
            value += static_cast<char>(code);
        } else if (code < 0x800) {
            value += static_cast<char>(0xC0 | (code >> 6));
            value += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            value += static_cast<char>(0xE0 | (code >> 12));
            value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            value += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            value += static_cast<char>(0xF0 | (code >> 18));
            value += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            value += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::string ReadNumber() {
        std::string value;
        while (!stream_.AtEnd() && IsNumberChar(stream_.Peek())) {
            value += stream_.Get();
        }
        return value;
    }

    InputStream stream_;
};

// Number text is always read with a point as the decimal separator, whatever
// locale the process has set.
locale_t ClassicLocale() {
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return classic;
}

// uselocale switches the calling thread only, and the former locale is put back before returning.
// Success needs strtod to consume the whole text: "1.5e" stops after 1.5 and gives false, though
// value has been written by then.
bool ToDouble(const std::string& text, double& value) {
    const locale_t classic = ClassicLocale();
    const locale_t previous = classic != nullptr ? uselocale(classic) : nullptr;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (previous != nullptr) {
        uselocale(previous);
    }
    return !text.empty() && end == text.c_str() + text.size();
}

}  // namespace

// Works on the caller's tokens by reference and moves string texts out of them, so a token list
// can be parsed only once.
class Reader::Parser {
public:
    explicit Parser(std::vector<Token>& tokens) : tokens_(tokens) {}

    void ParseDocument(Object& target) {
        // The top level must be an object, at depth 1; an array or a bare value fails on its first
        // token.
        ParseObject(target, 1);
        if (!AtEnd()) {
            const Token& next = tokens_[cursor_];
            throw ParseException("Expected End of token stream; found " + next.value, next.start,
                                 next.end);
        }
    }

private:
    bool AtEnd() const { return cursor_ >= tokens_.size(); }
    bool NextIs(TokenKind kind) const { return !AtEnd() && tokens_[cursor_].kind == kind; }

    // The only place that advances the cursor. At the end there is no token to point at, so the
    // error carries default locations.
    Token& Match(TokenKind kind) {
        if (AtEnd()) {
            throw ParseException("Unexpected End of token stream", Location(), Location());
        }
        Token& token = tokens_[cursor_++];
        if (token.kind != kind) {
            throw ParseException("Unexpected token: " + token.value, token.start, token.end);
        }
        return token;
    }

    // The next token's kind decides, and the converting casts turn the element into that kind. The
    // depth passed in is that of the enclosing container: in {"a":[1]} the object is at 1 and the
    // array at 2.
    void ParseValue(UnknownElement& element, int depth) {
        if (AtEnd()) {
            throw ParseException("Unexpected end of token stream", Location(), Location());
        }
        const Token& next = tokens_[cursor_];
        switch (next.kind) {
        case TokenKind::ObjectBegin:
            // Checked before recursing, so that deeply nested text ends in an exception instead of
            // exhausting the call stack. A container exactly at kMaxDepth is still accepted.
            CheckDepth(next, depth + 1);
            ParseObject(element.CastToObject(), depth + 1);
            break;
        case TokenKind::ArrayBegin:
            CheckDepth(next, depth + 1);
            ParseArray(element.CastToArray(), depth + 1);
            break;
        case TokenKind::String:
            element.CastToString().Value() = std::move(Match(TokenKind::String).value);
            break;
        case TokenKind::Number:
            ParseNumber(element.CastToNumber());
            break;
        case TokenKind::Boolean:
            element.CastToBoolean().Value() = Match(TokenKind::Boolean).value == "true";
            break;
        case TokenKind::Null:
            element.CastToNull();
            Match(TokenKind::Null);
            break;
        default:
            throw ParseException("Unexpected token: " + next.value, next.start, next.end);
        }
    }

    static void CheckDepth(const Token& opening, int depth) {
        if (depth > Reader::kMaxDepth) {
            throw ParseException("Maximum nesting depth exceeded", opening.start, opening.end);
        }
    }

    void ParseObject(Object& object, int depth) {
        Match(TokenKind::ObjectBegin);
        // An empty object skips the loop. When the tokens have run out, the final Match reports
        // it.
        if (!AtEnd() && !NextIs(TokenKind::ObjectEnd)) {
            // The object's own lookup is linear; a set keeps the duplicate test
            // of large objects from making the parse quadratic.
            std::unordered_set<std::string_view> names;
            for (;;) {
                // A name is required after each comma, so a trailing comma as in {"a":1,} fails
                // here on the closing brace.
                Token& nameToken = Match(TokenKind::String);
                Match(TokenKind::MemberAssign);
                UnknownElement element;
                ParseValue(element, depth);
                // The name is still in the token here; it is moved out only after this test. An
                // error inside the value is thrown before a duplicate is noticed.
                if (IsDuplicate(object, names, nameToken.value)) {
                    throw ParseException("Duplicate object member token: " + nameToken.value,
                                         nameToken.start, nameToken.end);
                }
                auto it = object.AppendUnchecked(std::move(nameToken.value), std::move(element));
                if (!names.empty()) {
                    // The view must refer to the name stored in the member, as the token's string
                    // has been moved from. List nodes stay put, so it remains valid while members
                    // are added.
                    names.insert(it->name);
                }
                if (!NextIs(TokenKind::NextElement)) {
                    break;
                }
                Match(TokenKind::NextElement);
            }
        }
        Match(TokenKind::ObjectEnd);
    }

    static bool IsDuplicate(const Object& object, std::unordered_set<std::string_view>& names,
                            const std::string& name) {
        constexpr std::size_t kLinearLimit = 16;
        // An empty set means the switch has not happened yet. With fewer than 16 members the list
        // is searched; at 16 their names are loaded, and from then on ParseObject adds each new
        // name itself.
        if (names.empty()) {
            if (object.Size() < kLinearLimit) {
                return object.FindMemberConst(name) != object.end();
            }
            for (const Object::Member& member : object) {
                names.insert(member.name);
            }
        }
        return names.count(name) != 0;
    }

    void ParseArray(Array& array, int depth) {
        Match(TokenKind::ArrayBegin);
        if (!AtEnd() && !NextIs(TokenKind::ArrayEnd)) {
            for (;;) {
                // The element is added first and parsed in place. The iterator holds because
                // nested values go into containers of their own, and this array grows again only
                // in the next round.
                auto slot = array.InsertAt(array.end(), UnknownElement());
                ParseValue(*slot, depth);
                if (!NextIs(TokenKind::NextElement)) {
                    break;
                }
                Match(TokenKind::NextElement);
            }
        }
        Match(TokenKind::ArrayEnd);
    }

    void ParseNumber(Number& number) {
        const Token& token = Match(TokenKind::Number);
        if (!ToDouble(token.value, number.Value())) {
            throw ParseException("Unexpected character in NUMBER token: " + token.value,
                                 token.start, token.end);
        }
    }

    std::vector<Token>& tokens_;
    std::size_t cursor_ = 0;
};

// The token list is a local because the parser only refers to it, and scanning completes before
// parsing starts.
void Reader::Read(Object& target, const std::string& text) {
    std::vector<Token> tokens = Scanner(text).Scan();
    Parser(tokens).ParseDocument(target);
}

}  // namespace json
