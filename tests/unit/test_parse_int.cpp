// Numbers typed by an operator (decimal only) and by a control script (as C writes them).
#include <gtest/gtest.h>

#include "util/ParseInt.h"

namespace {

TEST(ParseInt, EachSyntaxTakesItsOwnForms)
{
    constexpr auto kDec = IntSyntax::Decimal;
    constexpr auto kC = IntSyntax::CLiteral;
    const struct {
        const char* psz;
        IntSyntax syntax;
        bool bOk;
        long long nValue;
    } cases[] = {
        {"42", kDec, true, 42},
        {"010", kDec, true, 10},  // a leading zero is not octal to an operator
        {"010", kC, true, 8},
        {"0x1F", kC, true, 31},
        {"0x1F", kDec, false, 0},
        {"+5", kDec, false, 0},
        {"+5", kC, true, 5},
        {"", kDec, false, 0},
        {"", kC, false, 0},
        {"12a", kDec, false, 0},
        {"12a", kC, false, 0},
        {"0x", kC, false, 0},
        {"999999999999", kDec, true, 999999999999},
        {"0000000000001", kDec, false, 0},  // more digits than any count needs
        {"99999999999999999999", kC, false, 0},  // past what the type holds
    };
    for (const auto& c : cases) {
        long long n = -7;
        EXPECT_EQ(ParseInt(c.psz, 0, 1000000000000LL, &n, c.syntax), c.bOk) << c.psz;
        EXPECT_EQ(n, c.bOk ? c.nValue : -7) << c.psz;
    }
}

TEST(ParseInt, BoundsAreInclusive)
{
    for (auto syntax : {IntSyntax::Decimal, IntSyntax::CLiteral}) {
        long long n = 0;
        EXPECT_TRUE(ParseInt("1", 1, 3, &n, syntax));
        EXPECT_TRUE(ParseInt("3", 1, 3, &n, syntax));
        EXPECT_FALSE(ParseInt("0", 1, 3, &n, syntax));
        EXPECT_FALSE(ParseInt("4", 1, 3, &n, syntax));
    }
    long long n = 0;
    EXPECT_FALSE(ParseInt("-1", 0, 3, &n, IntSyntax::CLiteral));
    EXPECT_TRUE(ParseInt("-1", -1, 3, &n, IntSyntax::CLiteral));
    EXPECT_EQ(n, -1);
}

}  // namespace
