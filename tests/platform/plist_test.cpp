/*
 * Exercises the property list reader and writer in both directions. Text goes through ParsePlist
 * into a PlistValue tree that is checked by type, key and position; trees built in code go through
 * WritePlist and are read back. Wrap supplies the fixed prologue, so most inputs differ only in
 * the body under test. On failure the caller's value or output text has to stay as it was, and the
 * last test repeats the round trip through a real file.
 */
#include "platform/plist.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using Platform::ParsePlist;
using Platform::PlistValue;

// Puts the XML declaration, the DOCTYPE and the plist element around a body. The refusal cases
// that need a damaged or absent prologue spell out their own text or cut this one short.
std::string Wrap(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

TEST(Plist, ReadsInfoPlistWithOnlyBundleVersion) {
    PlistValue info;
    std::string error;
    ASSERT_TRUE(ParsePlist(Wrap("<dict>\n\t<key>CFBundleVersion</key>\n\t<string>1.10.2.2254</string>\n</dict>"), &info,
                           &error))
        << error;
    ASSERT_EQ(info.type(), PlistValue::Type::Dict);
    ASSERT_EQ(info.Entries().size(), 1u);
    ASSERT_NE(info.FindString("CFBundleVersion"), nullptr);
    EXPECT_EQ(*info.FindString("CFBundleVersion"), "1.10.2.2254");
    // A key that is absent gives a null pointer, so callers have to test the result of Find before
    // using it.
    EXPECT_EQ(info.Find("CFBundleShortVersionString"), nullptr);
}

TEST(Plist, ReadsNestedValuesOfEveryKind) {
    // Besides covering each kind of value, the text holds blanks around a number, base64 split
    // over lines, empty containers and an empty key, all of which have to be accepted.
    const std::string xml = Wrap(R"(<dict>
  <key>CFBundleExecutable</key><string> Cardhaven &amp; Setup </string>
  <key>Port</key><integer> -1119 </integer>
  <key>Hex</key><integer>0x1F</integer>
  <key>Enabled</key><true/>
  <key>Off</key><false/>
  <key>Ratio</key><real>0.5</real>
  <key>When</key><date>2024-01-02T03:04:05Z</date>
  <key>Blob</key><data>
    SGVs
    bG8=
  </data>
  <key>List</key>
  <array>
    <string>a</string>
    <dict><key>inner</key><array><integer>7</integer></array></dict>
    <array/>
  </array>
  <key>Empty</key><dict/>
  <key></key><string></string>
</dict>)");
    PlistValue v;
    std::string error;
    ASSERT_TRUE(ParsePlist(xml, &v, &error)) << error;
    EXPECT_EQ(*v.FindString("CFBundleExecutable"), " Cardhaven & Setup ");  // strings keep their blanks
    // Unlike strings, integers drop the blanks around them: " -1119 " reads as -1119.
    EXPECT_EQ(v.Find("Port")->AsInteger(), -1119);
    // The 0x prefix selects base 16, so 0x1F is 31.
    EXPECT_EQ(v.Find("Hex")->AsInteger(), 31);
    EXPECT_EQ(v.Find("Enabled")->AsBool(), true);
    EXPECT_EQ(v.Find("Off")->AsBool(), false);
    EXPECT_EQ(*v.Find("Ratio")->AsText(PlistValue::Type::Real), "0.5");
    EXPECT_EQ(*v.Find("When")->AsText(PlistValue::Type::Date), "2024-01-02T03:04:05Z");
    // Data stays as base64 text and is not decoded, but the line breaks and indentation inside it
    // are removed: "SGVs" and "bG8=" join into one run.
    EXPECT_EQ(*v.Find("Blob")->AsText(PlistValue::Type::Data), "SGVsbG8=");
    const PlistValue& list = *v.Find("List");
    ASSERT_EQ(list.Items().size(), 3u);
    EXPECT_EQ(*list.Items()[0].AsString(), "a");
    EXPECT_EQ(list.Items()[1].Find("inner")->Items().at(0).AsInteger(), 7);
    EXPECT_EQ(list.Items()[2].type(), PlistValue::Type::Array);
    EXPECT_TRUE(v.Find("Empty")->Entries().empty());
    // An empty key is a real key, and its empty string is found, not reported as absent.
    EXPECT_EQ(*v.FindString(""), "");
    EXPECT_EQ(v.FindString("Port"), nullptr);  // not a string
    // File order is kept.
    EXPECT_EQ(v.Entries().front().first, "CFBundleExecutable");
    EXPECT_EQ(v.Entries().back().first, "");
}

TEST(Plist, RefusesMalformedInput) {
    std::string nested;
    // The loop includes its bound, so it opens kPlistMaxDepth + 1 arrays, one more than the limit.
    // The second loop closes them all, which leaves depth as the only thing wrong with the text.
    for (int i = 0; i <= Platform::kPlistMaxDepth; ++i) nested += "<array>";
    for (int i = 0; i <= Platform::kPlistMaxDepth; ++i) nested += "</array>";
    // Each input is meant to have a single fault. The overflow cases sit just outside the range:
    // 18446744073709551616 is 2^64, and -9223372036854775809 is one below INT64_MIN. The truncated
    // case keeps 120 characters, which ends inside the DOCTYPE line, before any value. "AAE" has
    // three base64 characters where groups of four are needed.
    const struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"empty input", ""},
        {"not xml", "CFBundleVersion = 1"},
        {"truncated", Wrap("<dict><key>a</key><string>b</string>").substr(0, 120)},
        {"mismatched tags", Wrap("<dict><key>a</key><string>b</dict></string>")},
        {"wrong root", "<dict><key>a</key><string>b</string></dict>"},
        {"empty plist", "<plist version=\"1.0\"></plist>"},
        {"two values", Wrap("<string>a</string><string>b</string>")},
        {"key without value", Wrap("<dict><key>a</key></dict>")},
        {"two keys in a row", Wrap("<dict><key>a</key><key>b</key><string>c</string></dict>")},
        {"value without key", Wrap("<dict><string>a</string></dict>")},
        {"unknown element", Wrap("<dict><key>a</key><str>b</str></dict>")},
        {"element inside a string", Wrap("<string>a<b/></string>")},
        {"text inside a dict", Wrap("<dict>stray<key>a</key><string>b</string></dict>")},
        {"bad integer", Wrap("<integer>12abc</integer>")},
        {"integer overflow", Wrap("<integer>18446744073709551616</integer>")},
        {"hexadecimal overflow", Wrap("<integer>0x10000000000000000</integer>")},
        {"negative overflow", Wrap("<integer>-9223372036854775809</integer>")},
        {"empty integer", Wrap("<integer></integer>")},
        {"bad data", Wrap("<data>#$%</data>")},
        {"bad real", Wrap("<real>abc</real>")},
        {"real with trailing text", Wrap("<real>1.5x</real>")},
        {"empty real", Wrap("<real/>")},
        {"empty date", Wrap("<date/>")},
        {"bad date", Wrap("<date>not a date</date>")},
        {"date out of range", Wrap("<date>2024-13-02T03:04:05Z</date>")},
        {"data of a bad length", Wrap("<data>AAE</data>")},
        {"data padded inside", Wrap("<data>AA==AAAA</data>")},
        {"data padded thrice", Wrap("<data>A===</data>")},
        {"entity declaration", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;</string></plist>"},
        {"undefined entity", Wrap("<string>&nope;</string>")},
        {"bad utf-8", Wrap("<string>\xff\xfe</string>")},
        {"nesting too deep", Wrap(nested)},
    };
    for (const auto& c : cases) {
        // Starts as a string so that a reader which stored a partial tree before failing would
        // show up as a changed type.
        PlistValue out = PlistValue::String("unchanged");
        std::string error;
        EXPECT_FALSE(ParsePlist(c.xml, &out, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(out.type(), PlistValue::Type::String) << c.name;
    }
}

// Keys are indexed while reading; a repeated key still replaces the earlier
// value in its place, and many keys all arrive in file order.
TEST(Plist, DictionaryKeysKeepOrderAndRepeatedKeysReplaceInPlace) {
    PlistValue v;
    std::string error;
    ASSERT_TRUE(ParsePlist(Wrap("<dict><key>a</key><integer>1</integer><key>b</key><true/>"
                                "<key>a</key><string>again</string></dict>"),
                           &v, &error))
        << error;
    // Three pairs were read but two entries remain: the second "a" takes over slot 0 with a new
    // value of another type, and "b" stays in slot 1.
    ASSERT_EQ(v.Entries().size(), 2u);
    EXPECT_EQ(v.Entries()[0].first, "a");
    ASSERT_NE(v.FindString("a"), nullptr);
    EXPECT_EQ(*v.FindString("a"), "again");
    EXPECT_EQ(v.Entries()[1].first, "b");

    std::string body = "<dict>";
    // Large enough to make a slow key lookup felt: scanning all earlier keys for each new one
    // would take about 200 million comparisons.
    constexpr int kKeys = 20000;
    for (int i = 0; i < kKeys; ++i) body += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
    body += "</dict>";
    ASSERT_TRUE(ParsePlist(Wrap(body), &v, &error)) << error;
    ASSERT_EQ(v.Entries().size(), static_cast<size_t>(kKeys));
    // Samples 21 entries, from 0 to 19940, instead of comparing all 20000. Key and value both
    // carry the index, so a shifted entry would be noticed.
    for (int i = 0; i < kKeys; i += 997) {
        EXPECT_EQ(v.Entries()[static_cast<size_t>(i)].first, "k" + std::to_string(i));
        EXPECT_EQ(v.Entries()[static_cast<size_t>(i)].second.AsInteger(), i);
    }
}

TEST(Plist, IntegerLimits) {
    PlistValue v;
    // INT64_MIN has a magnitude of 2^63, one more than int64_t can hold as a positive number, so
    // it cannot be read as a positive value and then negated. The upper limit also shows that a
    // leading plus is accepted, and the null argument that the error text is optional.
    ASSERT_TRUE(ParsePlist(Wrap("<array><integer>-9223372036854775808</integer><integer>+9223372036854775807</integer>"
                                "</array>"),
                           &v, nullptr));
    EXPECT_EQ(v.Items()[0].AsInteger(), INT64_MIN);
    EXPECT_EQ(v.Items()[1].AsInteger(), INT64_MAX);
}

// Other writers store unsigned 64-bit values above INT64_MAX as they are;
// they read as unsigned and never as a wrapped negative number.
TEST(Plist, IntegersUpTo64BitsUnsigned) {
    // An integer answers as signed, as unsigned or as both, depending on where it fits: -1 is
    // signed only, 0 is both, and 2^63 is unsigned only. The last field is how the writer prints
    // it, in plain decimal, so the hexadecimal form and the leading plus do not survive.
    const struct {
        const char* text;
        std::optional<int64_t> asSigned;
        std::optional<uint64_t> asUnsigned;
        const char* written;
    } cases[] = {
        {"9223372036854775808", std::nullopt, 9223372036854775808u, "9223372036854775808"},
        {"18446744073709551615", std::nullopt, UINT64_MAX, "18446744073709551615"},
        {"0xFFFFFFFFFFFFFFFF", std::nullopt, UINT64_MAX, "18446744073709551615"},
        {"+9223372036854775807", INT64_MAX, 9223372036854775807u, "9223372036854775807"},
        {"0", 0, 0u, "0"},
        {"-1", -1, std::nullopt, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PlistValue v;
        std::string error;
        ASSERT_TRUE(ParsePlist(Wrap(std::string("<integer>") + c.text + "</integer>"), &v, &error)) << error;
        EXPECT_EQ(v.type(), PlistValue::Type::Integer);
        EXPECT_EQ(v.AsInteger(), c.asSigned);
        EXPECT_EQ(v.AsUnsigned(), c.asUnsigned);
        std::string xml;
        ASSERT_TRUE(Platform::WritePlist(v, &xml, &error)) << error;
        // Looks for the complete element, tags included, so extra digits or a stray sign around
        // the number would not match.
        EXPECT_NE(xml.find(std::string("<integer>") + c.written + "</integer>"), std::string::npos) << xml;
    }
    // Made in code, a value in the signed range is the same as Integer's.
    EXPECT_EQ(PlistValue::UnsignedInteger(5).AsInteger(), 5);
    // A value too large for the signed range keeps all its bits when made in code, just as when it
    // is read from text.
    EXPECT_EQ(PlistValue::UnsignedInteger(UINT64_MAX).AsUnsigned(), UINT64_MAX);
    EXPECT_EQ(PlistValue::Integer(-5).AsUnsigned(), std::nullopt);
}

TEST(Plist, WellFormedRealsDatesAndDataAreKept) {
    // The counterpart of the refusal table, with forms that must not be turned down: exponents, a
    // leading plus, nan and infinity, and base64 with a line break between groups. Empty data is
    // accepted, although an empty real or date is refused.
    const struct {
        const char* element;
        const char* text;
    } cases[] = {
        {"real", " -1.5e3 "}, {"real", "+2"}, {"real", "0.25"}, {"real", "nan"}, {"real", "-inf"},
        {"date", "2024-01-02T03:04:05Z"}, {"data", "AAEC"}, {"data", "AAEC\n AQ=="}, {"data", ""},
    };
    for (const auto& c : cases) {
        const std::string tag = c.element;
        PlistValue v;
        std::string error;
        EXPECT_TRUE(ParsePlist(Wrap("<" + tag + ">" + c.text + "</" + tag + ">"), &v, &error)) << tag << " " << c.text
                                                                                              << ": " << error;
    }
}

TEST(Plist, WrittenTreeReadsBackTheSame) {
    PlistValue root = PlistValue::Dict();
    // Holds the characters that have to be escaped in XML, along with a carriage return. XML
    // readers turn a literal CR LF into a single LF, so the carriage return survives only if it is
    // written as a character reference.
    root.Set("UserUUID", PlistValue::String("A <b> & \"c\" 'd'\r\n\tend"));
    root.Set("Count", PlistValue::Integer(-42));
    root.Set("Yes", PlistValue::Bool(true));
    root.Set("Real", PlistValue::Real("1.5e3"));
    root.Set("Data", PlistValue::Data("AAEC"));
    root.Set("Date", PlistValue::Date("2024-01-02T03:04:05Z"));
    PlistValue list = PlistValue::Array();
    // Empty containers and an empty string are easily lost or confused with one another when
    // written, so the list holds one of each.
    list.Append(PlistValue::Dict());
    list.Append(PlistValue::Array());
    list.Append(PlistValue::String(""));
    root.Set("List", list);
    root.Set("Count", PlistValue::Integer(7));  // replaces in place

    std::string xml;
    std::string error;
    ASSERT_TRUE(Platform::WritePlist(root, &xml, &error)) << error;
    PlistValue back;
    ASSERT_TRUE(ParsePlist(xml, &back, &error)) << error << "\n" << xml;
    std::string again;
    ASSERT_TRUE(Platform::WritePlist(back, &again, &error));
    // Comparing the two texts covers the entire tree at once, including the order of keys and the
    // kinds of value that are not looked up one by one below.
    EXPECT_EQ(xml, again);
    EXPECT_EQ(*back.FindString("UserUUID"), "A <b> & \"c\" 'd'\r\n\tend");
    // Eight calls to Set leave seven entries, because the second "Count" replaced the first. It
    // stays at index 1 and has the later value, 7.
    ASSERT_EQ(back.Entries().size(), 7u);
    EXPECT_EQ(back.Entries()[1].first, "Count");
    EXPECT_EQ(back.Find("Count")->AsInteger(), 7);
}

TEST(Plist, WriterRefusesTextXmlCannotCarry) {
    std::string xml = "kept";
    PlistValue root = PlistValue::Dict();
    // XML 1.0 allows no control characters below 0x20 except tab, line feed and carriage return,
    // not even as character references, so the writer can only refuse this one.
    root.Set("bell", PlistValue::String("a\x07"));
    EXPECT_FALSE(Platform::WritePlist(root, &xml, nullptr));
    PlistValue keyed = PlistValue::Dict();
    // The length is given because the string would otherwise end at the null character and become
    // the harmless key "k". Keys have to pass the same check as values.
    keyed.Set(std::string("k\0y", 3), PlistValue::String("v"));
    EXPECT_FALSE(Platform::WritePlist(keyed, &xml, nullptr));
    EXPECT_EQ(xml, "kept");
}

TEST(Plist, FileWriteReplacesAtomicallyAndKeepsMode) {
    Testing::TempDir dir;
    const std::string path = dir.Write("prefs.plist", "old");
    // Sets a mode that a newly created file would not normally get, so the later check can tell
    // whether the old file's permissions were carried over to the new contents.
    chmod(path.c_str(), 0640);
    PlistValue root = PlistValue::Dict();
    root.Set("UserUUID", PlistValue::String("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
    std::string error;
    ASSERT_TRUE(Platform::WritePlistFile(path, root, &error)) << error;

    PlistValue back;
    ASSERT_TRUE(Platform::ReadPlistFile(path, &back, &error)) << error;
    EXPECT_EQ(*back.FindString("UserUUID"), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Counts what is in the folder after the write: the preferences file should be alone there.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);  // no temporary file left behind

    // The writer does not create a missing parent folder; it reports failure.
    EXPECT_FALSE(Platform::WritePlistFile(dir.path() + "/missing/prefs.plist", root, &error));
    EXPECT_FALSE(Platform::ReadPlistFile(dir.path() + "/missing.plist", &back, &error));
    // The error has to name the file, since the caller may pass the message on without the path.
    EXPECT_NE(error.find("missing.plist"), std::string::npos);
}

}  // namespace
