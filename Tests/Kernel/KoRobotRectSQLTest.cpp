/*
 * Checks the rectangle helpers of KoRobotRectUtils and the filter builder of KoRobotSQLUtils
 * against tables of cases. Rectangles are built with R and turned into text with Str, so each
 * expected result is a string such as (0,10,0,10), in the order left, right, top, bottom. Contains
 * checks that every difference strip lies within one of its inputs. CreateFilter is tested for
 * quoting, identifier checks and null input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "KoRobotRectUtils.h"
#include "KoRobotSQLUtils.h"

namespace
{

// Rectangles are written left, right, top, bottom throughout.
SKoNLRect R(int32_t l, int32_t r, int32_t t, int32_t b)
{
    return SKoNLRect{l, r, t, b};
}

std::string Str(const SKoNLRect& s)
{
    return "(" + std::to_string(s.left) + "," + std::to_string(s.right) + "," + std::to_string(s.top) + "," +
           std::to_string(s.bottom) + ")";
}

std::string Str(const std::vector<SKoNLRect>& vec)
{
    std::string str;
    for (const SKoNLRect& s : vec)
        str += Str(s);
    return str;
}

// Edges are inclusive, so a strip that shares an edge with its rectangle still counts as inside.
bool Contains(const SKoNLRect& sOuter, const SKoNLRect& sInner)
{
    return sInner.left >= sOuter.left && sInner.right <= sOuter.right && sInner.top >= sOuter.top &&
           sInner.bottom <= sOuter.bottom;
}

}  // namespace

TEST(RectUtils, IntersectionTreatsTouchingEdgesAsIntersecting)
{
    struct SCase
    {
        SKoNLRect a, b;
        bool bInter;
        const char* szInter;  // GetInterRect result, when any
        const char* szOverlap;
    };
    // For disjoint rectangles getOverlapRect still returns a rectangle. The expected (11,11,0,10)
    // has zero width, with left and right both at the larger left edge, 11.
    const SCase cases[] = {
        {R(0, 10, 0, 10), R(10, 20, 0, 10), true, "(10,10,0,10)", "(10,10,0,10)"},
        {R(0, 10, 0, 10), R(11, 20, 0, 10), false, nullptr, "(11,11,0,10)"},
        {R(0, 10, 0, 10), R(20, 30, 0, 10), false, nullptr, "(20,20,0,10)"},
        {R(0, 10, 0, 10), R(0, 10, 11, 20), false, nullptr, "(0,10,11,11)"},
        {R(0, 10, 0, 10), R(5, 15, 5, 15), true, "(5,10,5,10)", "(5,10,5,10)"},
        {R(2, 4, 2, 4), R(0, 10, 0, 10), true, "(2,4,2,4)", "(2,4,2,4)"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(Str(c.a) + " x " + Str(c.b));
        EXPECT_EQ(c.bInter, KoRobotRectUtils::CheckInter(c.a, c.b));
        EXPECT_EQ(c.bInter, KoRobotRectUtils::CheckInter(c.b, c.a));
        // Preset to -7 so that a failed GetInterRect is seen to leave its output untouched.
        SKoNLRect sOut = R(-7, -7, -7, -7);
        EXPECT_EQ(c.bInter, KoRobotRectUtils::GetInterRect(c.a, c.b, sOut));
        EXPECT_EQ(c.bInter ? c.szInter : "(-7,-7,-7,-7)", Str(sOut));
        EXPECT_EQ(c.szOverlap, Str(KoRobotRectUtils::getOverlapRect(c.a, c.b)));
    }
}

TEST(RectUtils, BoundsOfQuadrilateralsAndLists)
{
    const SKoNL2DRect sQuad{{2, 1}, {9, 0}, {10, 8}, {1, 9}};
    // The box spans the corners' extremes: x from 1 to 10 and y from 0 to 9.
    EXPECT_EQ("(1,10,0,9)", Str(KoRobotRectUtils::GetBoundBox(sQuad)));

    const SKoNLRect rects[] = {R(3, 5, 4, 9), R(-2, 1, 6, 7), R(0, 12, -1, 2)};
    // Left -2 and top -1 come from different rectangles. A count of 0 or a null array gives an
    // all-zero rectangle.
    EXPECT_EQ("(-2,12,-1,9)", Str(KoRobotRectUtils::getBoundingBox(rects, 3)));
    EXPECT_EQ("(3,5,4,9)", Str(KoRobotRectUtils::getBoundingBox(rects, 1)));
    EXPECT_EQ("(0,0,0,0)", Str(KoRobotRectUtils::getBoundingBox(rects, 0)));
    EXPECT_EQ("(0,0,0,0)", Str(KoRobotRectUtils::getBoundingBox(nullptr, 3)));
}

TEST(RectUtils, LargestRectFirstWinsAndAreasDoNotWrap)
{
    SKoNLRect sOut = R(-7, -7, -7, -7);
    const SKoNLRect rects[] = {R(0, 5, 0, 10), R(0, 8, 0, 10), R(0, 10, 0, 8)};
    // Areas are 50, 80 and 80; the tie goes to the first, index 1.
    EXPECT_EQ(1, KoRobotRectUtils::findLargestRect(rects, 3, sOut));
    EXPECT_EQ("(0,8,0,10)", Str(sOut));

    // 65536 x 65536 wraps to 0 in 32 bits and the full range wraps the edge
    // difference itself; both must still beat a small rectangle, and
    // (2^32 - 1) x 2 beats 2^32.
    const SKoNLRect huge[] = {R(0, 2, 0, 2), R(0, 65536, 0, 65536), R(INT_MIN, INT_MAX, 0, 2)};
    // Index 2 spans (2^32 - 1) by 2, which is 8589934590 and beats 65536 x 65536 = 4294967296 at
    // index 1. Without index 2, index 1 must still beat the 2 x 2 at index 0.
    EXPECT_EQ(2, KoRobotRectUtils::findLargestRect(huge, 3, sOut));
    EXPECT_EQ(1, KoRobotRectUtils::findLargestRect(huge, 2, sOut));

    sOut = R(-7, -7, -7, -7);
    // No rectangles gives -1 and leaves sOut as it was.
    EXPECT_EQ(-1, KoRobotRectUtils::findLargestRect(rects, 0, sOut));
    EXPECT_EQ(-1, KoRobotRectUtils::findLargestRect(nullptr, 3, sOut));
    EXPECT_EQ("(-7,-7,-7,-7)", Str(sOut));
}

// The expected results show the input sorted by left edge, with equal ones kept in order, and each
// rectangle compared only with the last result. In the third case (8,12,5,8) follows (5,15,20,30),
// misses it and stays apart, though it overlaps (0,10,0,10). In the fourth case sorting puts it
// right after (0,10,0,10), and the two merge into their bounding box.
TEST(RectUtils, MergeComparesOnlyWithTheLastResultInStableOrder)
{
    struct SCase
    {
        std::vector<SKoNLRect> vecIn;
        const char* szOut;
    };
    const SCase cases[] = {
        {{R(0, 10, 0, 10), R(8, 12, 5, 8)}, "(0,12,0,10)"},
        {{R(0, 10, 0, 10), R(5, 15, 20, 30)}, "(0,10,0,10)(5,15,20,30)"},
        {{R(0, 10, 0, 10), R(5, 15, 20, 30), R(8, 12, 5, 8)}, "(0,10,0,10)(5,15,20,30)(8,12,5,8)"},
        {{R(8, 12, 5, 8), R(0, 10, 0, 10)}, "(0,12,0,10)"},
        {{R(0, 10, 0, 10), R(10, 20, 10, 20)}, "(0,20,0,20)"},
        // Equal left edges keep the caller's order: the first is the one
        // the next rectangle is compared with.
        {{R(0, 4, 0, 10), R(0, 4, 50, 60), R(3, 9, 5, 8)}, "(0,4,0,10)(0,4,50,60)(3,9,5,8)"},
        {{R(0, 4, 50, 60), R(0, 4, 0, 10), R(3, 9, 5, 8)}, "(0,4,50,60)(0,9,0,10)"},
        {{}, ""},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(Str(c.vecIn));
        EXPECT_EQ(c.szOut, Str(KoRobotRectUtils::mergeRects(c.vecIn.data(), static_cast<unsigned int>(c.vecIn.size()))));
    }
    EXPECT_TRUE(KoRobotRectUtils::mergeRects(nullptr, 4).empty());
}

TEST(RectUtils, DifferenceStripsStayInsideTheirOwnRectangle)
{
    struct SCase
    {
        SKoNLRect a, b;
        const char* szOut;
    };
    // When the rectangles overlap, the first gives its strips left of and above the second, and
    // the second gives its strips right of and below the first. A rectangle wholly inside the
    // other gives four strips of the outer one around it.
    const SCase cases[] = {
        {R(0, 10, 0, 10), R(5, 15, 5, 15), "(0,5,0,10)(0,10,0,5)(10,15,5,15)(5,15,10,15)"},
        {R(0, 10, 0, 10), R(0, 10, 0, 10), ""},
        // Disjoint side by side, apart vertically, and diagonally: each
        // rectangle is its own difference (diagonally as a side strip and a
        // top or bottom strip, as corners are).
        {R(0, 10, 0, 10), R(20, 30, 0, 10), "(0,10,0,10)(20,30,0,10)"},
        {R(0, 10, 0, 10), R(0, 10, 20, 30), "(0,10,0,10)(0,10,20,30)"},
        {R(0, 10, 0, 10), R(20, 30, 20, 30), "(0,10,0,10)(0,10,0,10)(20,30,20,30)(20,30,20,30)"},
        {R(20, 30, 20, 30), R(0, 10, 0, 10), "(20,30,20,30)(20,30,20,30)(0,10,0,10)(0,10,0,10)"},
        {R(0, 10, 0, 10), R(2, 4, 2, 4), "(0,2,0,10)(4,10,0,10)(0,10,0,2)(0,10,4,10)"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(Str(c.a) + " ^ " + Str(c.b));
        const std::vector<SKoNLRect> vecOut = KoRobotRectUtils::rectXor(c.a, c.b);
        EXPECT_EQ(c.szOut, Str(vecOut));
        // Only containment is checked, so strips may repeat or overlap, as in the diagonal cases.
        for (const SKoNLRect& s : vecOut)
            EXPECT_TRUE(Contains(c.a, s) || Contains(c.b, s)) << Str(s);
    }
}

TEST(SQLUtils, FilterTexts)
{
    using namespace KoRobotSQLUtils;
    struct SCase
    {
        const char* szName;
        int nOpera;  // 0: the LIKE form
        const char* szValue;
        const char* szOut;
    };
    // The expected texts show the rules. Operator 1 gives >, 2 gives <, 0 the LIKE form and 3
    // nothing. A value that reads as one decimal number goes in bare; any other is wrapped in
    // quotes with each quote doubled, unless it already is one complete literal. The column must
    // be identifiers joined by dots, and a null column or value gives an empty string.
    const SCase cases[] = {
        {"age", 0, "18", "age LIKE '18'"},
        {"age", 2, "18", "age < 18"},
        {"age", 1, "18", "age > 18"},
        {"age", 3, "18", ""},
        {"age", 0, "", "age LIKE ''"},
        {"name", 0, "Bob%", "name LIKE 'Bob%'"},
        {"t_1", 1, "-3.5e2", "t_1 > -3.5e2"},
        {"t_1", 2, ".5", "t_1 < .5"},
        {"t_1", 2, "+7", "t_1 < +7"},
        // Values that SQL would not read as one number are quoted.
        {"age", 1, "abc", "age > 'abc'"},
        {"age", 1, "", "age > ''"},
        {"age", 1, "1e", "age > '1e'"},
        {"age", 1, "1.2.3", "age > '1.2.3'"},
        {"age", 1, ".", "age > '.'"},
        {"age", 1, "0x1F", "age > '0x1F'"},
        // Injection attempts stay inside one literal.
        {"name", 0, "x' OR '1'='1", "name LIKE 'x'' OR ''1''=''1'"},
        {"name", 0, "'; DROP TABLE t; --", "name LIKE '''; DROP TABLE t; --'"},
        {"age", 1, "0 OR 1=1", "age > '0 OR 1=1'"},
        {"age", 2, "1; DELETE FROM t", "age < '1; DELETE FROM t'"},
        {"age", 1, "1' OR '1'='1", "age > '1'' OR ''1''=''1'"},
        {"age", 1, "1 --", "age > '1 --'"},
        // Columns named with their table or schema.
        {"t.age", 1, "18", "t.age > 18"},
        {"schema.t.age", 2, "18", "schema.t.age < 18"},
        {"t_1.name", 0, "Bob%", "t_1.name LIKE 'Bob%'"},
        // Values that already are one complete string literal go in as they
        // are; anything that only looks like one is quoted.
        {"d", 1, "'2020-01-01'", "d > '2020-01-01'"},
        {"d", 2, "'O''Brien'", "d < 'O''Brien'"},
        {"d", 1, "''", "d > ''"},
        {"d", 1, "''''", "d > ''''"},
        {"name", 0, "'Bob%'", "name LIKE 'Bob%'"},
        {"d", 1, "'", "d > ''''"},
        {"d", 1, "'2020", "d > '''2020'"},
        {"d", 1, "2020'", "d > '2020'''"},
        {"d", 1, "'a''", "d > '''a'''''"},
        {"d", 1, "'a\\'", "d > '''a\\'''"},
        // Injection attempts stay inside one literal, whether or not the
        // value starts and ends with a quote.
        {"d", 1, "'a' OR '1'='1'", "d > '''a'' OR ''1''=''1'''"},
        {"d", 1, "'a'; DROP TABLE t; --'", "d > '''a''; DROP TABLE t; --'''"},
        {"d", 1, "'a'' OR 1=1 --'", "d > 'a'' OR 1=1 --'"},
        {"name", 0, "'x' OR name LIKE '%'", "name LIKE '''x'' OR name LIKE ''%'''"},
        // Columns that are not identifiers give nothing.
        {"age; DROP TABLE t", 0, "1", ""},
        {"t.", 1, "1", ""},
        {".age", 1, "1", ""},
        {"t..age", 1, "1", ""},
        {"t.1age", 1, "1", ""},
        {"t.age;", 1, "1", ""},
        {"a b", 1, "1", ""},
        {"1age", 1, "1", ""},
        {"", 0, "1", ""},
        {"na'me", 2, "1", ""},
        {"age", 0, nullptr, ""},
        {nullptr, 0, "1", ""},
        {nullptr, 1, "1", ""},
        {"age", 2, nullptr, ""},
    };
    // 'a'' starts and ends with a quote, but its last two quotes are one doubled quote, so the
    // literal never closes. Each of its three quotes is therefore doubled, giving '''a'''''.
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.szName ? c.szName : "(null)") + " op " + std::to_string(c.nOpera) + " " +
                     (c.szValue ? c.szValue : "(null)"));
        // Operator 0 selects the two-argument overload. Any other number is cast to
        // EKoRobotSQLOpera, including 3, which the table expects to give nothing.
        const std::string strOut = c.nOpera == 0 ? CreateFilter(c.szName, c.szValue)
                                                 : CreateFilter(c.szName, static_cast<EKoRobotSQLOpera>(c.nOpera), c.szValue);
        EXPECT_EQ(c.szOut, strOut);
    }
}
