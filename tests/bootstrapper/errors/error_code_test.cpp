/*
 * Checks how error numbers become code texts, help addresses and stream output. A code text is a
 * fixed prefix, two fields of three places and the number as eight hex digits, and the later tests
 * expect that same form in URLs and printed exceptions. The help address depends on a setting
 * override shared by the whole process, which its test installs first and clears last.
 */
#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/errors/error_printers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "platform/settings.h"

namespace {

using namespace Bootstrapper;

TEST(ErrorCode, Texts) {
    const struct {
        bool agent;
        int32_t number;
        // The number is printed as 32-bit two's complement in upper-case hex, so 1000 gives
        // 000003E8 and -1 gives FFFFFFFF instead of a minus sign.
        const char* text;
    } cases[] = {
        {false, 50, "VDXHLCBTS00000032"},  {false, 0, "VDXHLCBTS00000000"},
        {false, 1000, "VDXHLCBTS000003E8"}, {true, 2300, "VDXHLCAGT000008FC"},
        {true, 9999, "VDXHLCAGT0000270F"}, {true, -1, "VDXHLCAGTFFFFFFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.agent ? FormatAgentErrorCode(c.number) : FormatBootstrapperErrorCode(c.number), c.text);
}

TEST(ErrorCode, BufferBounds) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    // The text takes 3 + 3 + 3 + 8 = 17 characters plus the terminator, so 18 is the smallest size
    // that works; 17 fails and leaves an empty string, not a cut one.
    EXPECT_FALSE(FormatErrorCode("HLC", "BTS", 50, buf, 17));
    EXPECT_EQ(buf[0], '\0');
    ASSERT_TRUE(FormatErrorCode("HLC", "BTS", 50, buf, 18));
    EXPECT_STREQ(buf, "VDXHLCBTS00000032");
    // Short codes are padded to three places; long ones would overrun the
    // 18 bytes and fail instead of writing past the text's room.
    ASSERT_TRUE(FormatErrorCode("H", "", 1, buf, 18));
    EXPECT_STREQ(buf, "VDX  H   00000001");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_FALSE(FormatErrorCode("HLCX", "BTS", 1, buf, 18));
    EXPECT_EQ(buf[0], '\0');
    // Byte 18 is the first one past the size passed in, so the fill character must survive there.
    EXPECT_EQ(buf[18], 'x');
    EXPECT_TRUE(FormatErrorCode("HLCX", "BTS", 1, buf, sizeof buf));
    EXPECT_FALSE(FormatErrorCode("HLC", "BTS", 1, nullptr, 18));
}

TEST(ErrorCode, HelpUrl) {
    Platform::SetSettingOverride([](const std::string& name) -> std::optional<std::string> {
        if (name == "RedirectServiceHost") return std::string("redirect.test");
        return std::nullopt;
    });
    EXPECT_EQ(GetErrorHelpUrl("deDE", "VDXHLCBTS00000032"),
              "http://redirect.test/App/deDE/setup/error/VDXHLCBTS00000032");
    // A locale that is not four letters is not given; odd code texts are encoded.
    EXPECT_EQ(GetErrorHelpUrl("../../x", "VDXHLCBTS00000032"),
              "http://redirect.test/App/enUS/setup/error/VDXHLCBTS00000032");
    EXPECT_EQ(GetErrorHelpUrl("", "a/b?c#d e"), "http://redirect.test/App/enUS/setup/error/a%2Fb%3Fc%23d%20e");
    // The override would outlast this test if it were not cleared, and later tests would see
    // redirect.test.
    Platform::SetSettingOverride({});
}

std::string Print(const BootstrapperException& e) {
    std::ostringstream os;
    os << e;
    return os.str();
}

TEST(ErrorPrinters, NumbersDetailsAndExceptions) {
    std::ostringstream os;
    // Details print in key order, so directory comes before file although it is given second.
    os << BootstrapperErrorNumber{50} << ' ' << AgentErrorNumber{2300} << ' ' << ErrorDetails{}
       << ErrorDetails{{"file", "/a"}, {"directory", "/b"}};
    EXPECT_EQ(os.str(), "VDXHLCBTS00000032 VDXHLCAGT000008FC {}{directory=/b,file=/a}");

    EXPECT_EQ(Print(AgentException(2602, {{"filename", "x"}})),
              "AgentException(code=VDXHLCAGT00000A2A, details={filename=x}");
    EXPECT_EQ(Print(BootstrapperException(15, 0, {{"directory", "/p"}})),
              "BootstrapperException(code=VDXHLCBTS0000000F, details={directory=/p}");
    // Code 1000 without an agent number prints the bootstrapper form.
    EXPECT_EQ(Print(BootstrapperException(1000, 0)), "BootstrapperException(code=VDXHLCBTS000003E8, details={}");
    // An agent number with another code is not an agent error.
    EXPECT_EQ(Print(BootstrapperException(13, 2602)), "BootstrapperException(code=VDXHLCBTS0000000D, details={}");
    EXPECT_EQ(GetAgentErrorCode(BootstrapperException(13, 2602)), 0);
    EXPECT_EQ(GetAgentErrorCode(AgentException(805)), 805);
}

}  // namespace
