/*
 * Follows the binary message tables from source text to looked-up message. The builder tests fix
 * the byte layout and the sources that are refused, a reader test feeds in damaged data, and the
 * compiled-table tests walk the built-in bytes both by hand and through MessageTable. The fixture
 * tests then use the loaded global tables, where the locale source has to be set before
 * LoadErrorTables and both are undone after each test. Lookups by number alone use the selected
 * locale, while lookups that name a locale use just that one.
 */
#include "bootstrapper/errors/error_tables.h"
#include "bootstrapper/errors/message_table.h"
#include "bootstrapper/errors/message_table_data.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>
#include <vector>

#include "tools/msgtable/message_table_builder.h"

namespace {

using namespace Bootstrapper;

// Kept in directory order, which the layout test relies on by index: 1 and 2 are enGB and enUS, 9
// and 10 are ptBR and ptPT.
const char* const kLocales[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT",
                                "koKR", "plPL", "ptBR", "ptPT", "ruRU", "zhCN", "zhTW"};

// Reads a little-endian value byte by byte, so neither the host's byte order nor the pointer's
// alignment matters.
uint32_t U32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A copy would keep pointing at the original's selected block.
static_assert(!std::is_copy_constructible_v<Bootstrapper::MessageTable> &&
                  !std::is_copy_assignable_v<Bootstrapper::MessageTable>,
              "a message table must not be copied");

TEST(MessageTableBuilder, SmallTableBytes) {
    const std::string source =
        "# comment\n"
        "table ABC\n"
        "locales xxXX yyYY=xxXX zzZZ\n"
        "[zzZZ]\n"
        "7 Z7\n"
        "2 Z\n"
        "\n"
        "[xxXX]\n"
        "2 {a}\n"
        "7 q\\n\n";
    // Block offsets count from the start of the table: 12 header bytes, 2 * 4 for the numbers and
    // 3 * 8 for the directory put the first block at 44, and its 16 bytes put the next at 60. Text
    // offsets count from the start of their block, so the first is 8, just past the two offsets.
    const std::vector<uint8_t> expected = {
        'A', 'B', 'C', 0,  3, 0, 0, 0,  2, 0, 0, 0,   // tag, locales, messages
        2, 0, 0, 0,  7, 0, 0, 0,                      // numbers, ascending
        'x', 'x', 'X', 'X', 44, 0, 0, 0,              // directory
        'y', 'y', 'Y', 'Y', 44, 0, 0, 0,              // shares xxXX's block
        'z', 'z', 'Z', 'Z', 60, 0, 0, 0,
        8, 0, 0, 0,  12, 0, 0, 0,  '{', 'a', '}', 0,  'q', '\\', 'n', 0,   // block xxXX at 44
        8, 0, 0, 0,  10, 0, 0, 0,  'Z', 0,  'Z', '7', 0,                    // block zzZZ at 60
    };
    const std::vector<uint8_t> table = MsgTable::BuildTable(MsgTable::ParseSource(source));
    EXPECT_EQ(table, expected);

    MessageTable reader(table.data(), table.size());
    EXPECT_EQ(reader.GetText(2), nullptr);  // no enUS: no current block
    EXPECT_STREQ(reader.GetText(7, "yyYY"), "q\\n");
    EXPECT_TRUE(reader.SelectLocale("zzZZ"));
    EXPECT_STREQ(reader.GetText(7), "Z7");
    EXPECT_EQ(reader.GetText(3), nullptr);
}

TEST(MessageTableBuilder, RejectsIncompleteOrMalformedSources) {
    // The last two rows fail on a carriage return at the end of a line and on the missing table
    // line.
    const char* bad[] = {
        "table ABC\nlocales aaAA bbBB\n[aaAA]\n1 x\n[bbBB]\n2 y\n",    // numbers differ
        "table ABC\nlocales aaAA bbBB\n[aaAA]\n1 x\n",                // block missing
        "table ABC\nlocales aaAA\n[aaAA]\n1 x\n1 y\n",               // number twice
        "table ABC\nlocales aaAA bbBB=ccCC\n[aaAA]\n1 x\n",           // shares nothing
        "table ABC\nlocales aaAA bbBB=aaAA\n[aaAA]\n1 x\n[bbBB]\n1 y\n",  // shared has texts
        "table ABC\nlocales aaA\n[aaA]\n1 x\n",                       // not a locale
        "table ABC\nlocales aaAA\n[aaAA]\n1x\n",                      // no text
        "table ABC\nlocales aaAA\n[aaAA]\n1 x\r\n",
        "locales aaAA\n[aaAA]\n1 x\n",
    };
    for (const char* s : bad) EXPECT_THROW(MsgTable::ParseSource(s), MsgTable::SourceError) << s;
}

TEST(MessageTableReader, TruncatedOrCorruptDataHasNoTexts) {
    std::vector<uint8_t> table = MsgTable::BuildTable(
        MsgTable::ParseSource("table ABC\nlocales enUS\n[enUS]\n5 five\n"));
    // Every proper prefix must give no text, even the one that lacks just the terminator of
    // "five": the reader may not hand out a string that ends outside the data.
    for (size_t size = 0; size < table.size(); ++size) {
        MessageTable cut(table.data(), size);
        EXPECT_EQ(cut.GetText(5), nullptr) << size;
    }
    // With one number and one locale the block starts at 12 + 4 + 8 = 24, so this is the low byte
    // of the only text offset.
    table[24] = 0xF0;  // text offset far beyond the data
    EXPECT_EQ(MessageTable(table.data(), table.size()).GetText(5), nullptr);
    // Puts the valid offset back, so that only the message count is wrong in the next check.
    table[24] = 0x04;
    table[8] = 0xFF, table[9] = 0xFF, table[10] = 0xFF, table[11] = 0xFF;  // negative count
    EXPECT_EQ(MessageTable(table.data(), table.size()).GetText(5), nullptr);
}

TEST(CompiledTables, HeaderAndDirectoryLayout) {
    const struct {
        const unsigned char* data;
        size_t size;
        const char* tag;
        uint32_t messages;
        // The end of the directory, 12 + 4 * messages + 14 * 8: 12 + 156 + 112 = 280 and 12 + 388
        // + 112 = 512.
        uint32_t firstBlock;
    } tables[] = {
        {kBtsMessageTable, kBtsMessageTableSize, "BTS", 39, 280},
        {kAgtMessageTable, kAgtMessageTableSize, "AGT", 97, 512},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.tag);
        ASSERT_GT(t.size, t.firstBlock);
        // The tag field is four bytes including its terminator, so both strings are built with an
        // explicit length to keep the zero byte in the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data), 4), std::string(t.tag, 4));
        EXPECT_EQ(U32(t.data + 4), 14u);
        EXPECT_EQ(U32(t.data + 8), t.messages);
        const unsigned char* dir = t.data + 12 + 4 * t.messages;
        std::vector<uint32_t> blocks;
        for (int i = 0; i < 14; ++i) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir + 8 * i), 4), kLocales[i]);
            blocks.push_back(U32(dir + 8 * i + 4));
        }
        EXPECT_EQ(blocks[0], t.firstBlock);   // deDE
        EXPECT_EQ(blocks[1], blocks[2]);      // enGB uses enUS
        EXPECT_EQ(blocks[10], blocks[9]);     // ptPT uses ptBR
        // Fourteen locales less the two that borrow a block leave twelve, so no other pair may
        // share.
        EXPECT_EQ(std::set<uint32_t>(blocks.begin(), blocks.end()).size(), 12u);
        for (uint32_t i = 1; i < t.messages; ++i)
            EXPECT_LT(U32(t.data + 12 + 4 * (i - 1)), U32(t.data + 12 + 4 * i));
    }
}

// The "{...}" tokens of a text; `stray` counts braces outside a token whose
// name is lower-case letters and "_" (optionally with a ":suffix").
std::multiset<std::string> Placeholders(const std::string& text, size_t* stray = nullptr) {
    // A multiset ignores the order of tokens, which may differ between languages, but still
    // notices one that is dropped or used twice.
    std::multiset<std::string> found;
    size_t strayCount = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '}') ++strayCount;
        if (text[i] != '{') continue;
        size_t j = i + 1;
        while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || text[j] == '_' || text[j] == ':')) ++j;
        if (j < text.size() && text[j] == '}' && j > i + 1) {
            found.insert(text.substr(i, j - i + 1));
            // Moves to the closing brace, which the loop then steps past, so it is not counted as
            // stray. For "{Name}" this branch is not taken and both braces count, giving 2.
            i = j;
        } else {
            ++strayCount;
        }
    }
    if (stray != nullptr) *stray = strayCount;
    return found;
}

size_t LineBreaks(const std::string& text) {
    size_t n = 0;
    // The tables keep a line break as a backslash and an n, two characters, hence the step of 2.
    for (size_t p = text.find("\\n"); p != std::string::npos; p = text.find("\\n", p + 2)) ++n;
    return n;
}

TEST(CompiledTables, EveryLocaleHasEveryNumberWithTheSamePlaceholders) {
    const struct {
        const unsigned char* data;
        size_t size;
    } tables[] = {{kBtsMessageTable, kBtsMessageTableSize}, {kAgtMessageTable, kAgtMessageTableSize}};
    for (const auto& t : tables) {
        MessageTable table(t.data, t.size);
        ASSERT_EQ(table.Locales(), std::vector<std::string>(std::begin(kLocales), std::end(kLocales)));
        for (uint32_t number : table.Numbers()) {
            const char* en = table.GetText(number, "enUS");
            // Fatal, because a null pointer would be turned into a std::string below.
            ASSERT_NE(en, nullptr) << number;
            for (const char* locale : kLocales) {
                const char* text = table.GetText(number, locale);
                ASSERT_NE(text, nullptr) << locale << " " << number;
                EXPECT_NE(std::string(text), "") << locale << " " << number;
                EXPECT_EQ(Placeholders(text), Placeholders(en)) << locale << " " << number;
                EXPECT_EQ(LineBreaks(text), LineBreaks(en)) << locale << " " << number;
                // Every brace belongs to a placeholder, so none is mistyped.
                size_t stray = 0;
                Placeholders(text, &stray);
                EXPECT_EQ(stray, 0u) << locale << " " << number;
            }
        }
    }
}

class ErrorTables : public testing::Test {
protected:
    void Load(const std::string& locale) {
        // The lambda holds its own copy of the locale, so it stays valid after this call returns.
        // It is set first because loading picks the language from it.
        SetLocalizationLocaleSource([locale] { return locale; });
        LoadErrorTables();
    }
    void TearDown() override {
        FreeErrorTables();
        SetLocalizationLocaleSource({});
    }
};

TEST_F(ErrorTables, NoTablesGiveEmptyMessages) {
    EXPECT_EQ(GetBootstrapperErrorMessage(50, {}), "");
    EXPECT_EQ(GetAgentErrorMessage(2300, {}), "");
    // Nothing is loaded, so even the fallback for unknown agent numbers yields an empty string.
    EXPECT_EQ(GetAgentErrorMessage(9999, {}), "");
}

TEST_F(ErrorTables, EnglishTextsAndDetails) {
    LoadErrorTables();  // no language source: enUS
    EXPECT_EQ(GetErrorTablesLocale(), "enUS");
    EXPECT_EQ(GetBootstrapperErrorMessage(50, {{"directory", "/home/u/Halcyra"}, {"file", "unused"}}),
              "Something went wrong while trying to create a directory (\"/home/u/Halcyra\"). Please try "
              "again, or check for more solutions at the link below.");
    EXPECT_EQ(GetAgentErrorMessage(2300, {}),
              "Whoops! Looks like something broke. We'll try to fix it, so please try again later.");
    EXPECT_EQ(GetAgentErrorMessage(2201, {}),
              "We weren\u2019t able to contact the server. Please check your internet connection and try again.");
    EXPECT_EQ(GetAgentErrorMessage(2511, {{"game_name", "Cardhaven"}, {"current_spec", "A"}, {"min_spec", "B"}}),
              "We can't install Cardhaven because your operating system doesn't meet the minimum specs to "
              "run it.\\n\\nYour OS: A\\nMinimum: B");
    EXPECT_EQ(GetAgentErrorMessage(2501, {}), "(enUS) PH AGT_ERROR_PID_NOT_FOUND (2501)");
}

TEST_F(ErrorTables, NumbersWithoutText) {
    Load("deDE");
    const std::string fallback = GetBootstrapperErrorMessage(1001, {{"error_code", "9999"}});
    EXPECT_NE(fallback.find("9999"), std::string::npos);
    EXPECT_EQ(fallback.find("{error_code}"), std::string::npos);
    // 9999 has no agent text, so the lookup falls back to bootstrapper message 1001 with
    // error_code set to the number itself; the "1" given by the caller is overridden.
    EXPECT_EQ(GetAgentErrorMessage(9999, {{"error_code", "1"}}), fallback);
    EXPECT_EQ(GetAgentErrorMessage(0, {}), GetBootstrapperErrorMessage(1001, {{"error_code", "0"}}));
    EXPECT_EQ(GetAgentErrorMessage(-5, {}), GetBootstrapperErrorMessage(1001, {{"error_code", "-5"}}));
    // The "--error" option can raise any bootstrapper number: no text, empty message.
    for (int32_t number : {0, 1, 16, 999, 1000, 65535, -1}) EXPECT_EQ(GetBootstrapperErrorMessage(number, {}), "");
}

TEST_F(ErrorTables, LanguageSelectionAndFallbacks) {
    auto texts = [] {
        return std::vector<std::string>{GetBootstrapperErrorMessage(12, {}), GetAgentErrorMessage(801, {})};
    };
    LoadErrorTables();
    const auto enUS = texts();
    Load("ptBR");
    const auto ptBR = texts();
    EXPECT_NE(ptBR, enUS);
    const struct {
        const char* locale;
        const std::vector<std::string>* expected;
    } cases[] = {
        {"ptPT", &ptBR}, {"enGB", &enUS}, {"jaJP", &enUS}, {"", &enUS},
        {"ptBRx", &enUS},  // not a locale code: not given
        {"ptbr", &enUS},   // directory codes match exactly
        {"pt", &enUS},
    };
    // The tables are loaded again without being freed in between, so each load has to replace the
    // language of the one before.
    for (const auto& c : cases) {
        Load(c.locale);
        EXPECT_EQ(texts(), *c.expected) << c.locale;
    }
    Load("../x");
    EXPECT_EQ(GetErrorTablesLocale(), "enUS");
    Load("zhTW");
    EXPECT_EQ(GetErrorTablesLocale(), "zhTW");
    EXPECT_NE(texts(), enUS);
}

TEST_F(ErrorTables, ExplicitLocaleLookup) {
    LoadErrorTables();
    const MessageTable* bts = GetErrorTable("BTS");
    ASSERT_NE(bts, nullptr);
    EXPECT_EQ(GetErrorTable("XYZ"), nullptr);
    EXPECT_STREQ(bts->GetText(12, "enGB"), bts->GetText(12, "enUS"));
    // A named locale has no fallback, unlike the selection at load time, where jaJP ends up as
    // enUS.
    EXPECT_EQ(bts->GetText(12, "jaJP"), nullptr);
    EXPECT_EQ(bts->GetText(12, "enU"), nullptr);
    // Compares pointers, not characters: with enUS selected, both lookups must return the same
    // stored text.
    EXPECT_EQ(bts->GetText(13), bts->GetText(13, "enUS"));
}

}  // namespace
