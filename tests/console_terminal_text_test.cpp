// Text as the console draws it: one line, in the columns the terminal gives it, cut so that no two
// UIDs look alike.
#include "console/terminal_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

// The tests measure as a UTF-8 terminal does; the locale is put back after each.
class TerminalTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* before = std::setlocale(LC_CTYPE, nullptr);
        saved_ = before ? before : "C";
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (std::setlocale(LC_CTYPE, name)) return;
        GTEST_SKIP() << "no UTF-8 locale here";
    }
    void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

const std::string ellipsis = "\u2026";

}  // namespace

TEST_F(TerminalTextTest, controlCharactersShowAsEscapesAndTheLineStaysOne) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Desk Interface", "Desk Interface"},
        {"Desk\nInterface", "Desk\\x0AInterface"},
        {"a\rb\tc\x1b[2J", "a\\x0Db\\x09c\\x1B[2J"},
        {"del\x7f", "del\\x7F"},
        {"c1\u0085", "c1\\u0085"},
        {"line\u2028sep", "line\\u2028sep"},
        {"bad\xff", "bad\uFFFD"},
        {"\u9332\u97f3 Caf\u00e9", "\u9332\u97f3 Caf\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(visibleText(c.text), c.shown) << c.shown;
}

TEST_F(TerminalTextTest, widthsAreTheTerminalsAndAWideCharacterIsNeverSplit) {
    EXPECT_EQ(columnsOf("MADI"), 4);
    EXPECT_EQ(columnsOf("\u9332\u97f3\u6a5f"), 6);
    EXPECT_EQ(columnsOf("e\u0301"), 1) << "a combining accent takes no column";
    EXPECT_EQ(fitColumns("\u9332\u97f3\u6a5f", 6), "\u9332\u97f3\u6a5f");
    EXPECT_EQ(fitColumns("\u9332\u97f3\u6a5f", 5), "\u9332\u97f3 ") << "the third would straddle the edge";
    EXPECT_EQ(fitColumns("ab", 4), "ab  ");
    EXPECT_EQ(fitColumns("abc", 0), "");
}

TEST_F(TerminalTextTest, aLongTextIsCutInTheMiddleAndShortOnesStayWhole) {
    EXPECT_EQ(cutMiddle("sim-madi", 18, 8, ellipsis), "sim-madi");
    EXPECT_EQ(cutMiddle("alsa_card.pci-0000_05_00.0", 18, 8, ellipsis), "alsa_car" + ellipsis + "0_05_00.0");
    EXPECT_EQ(columnsOf(cutMiddle("alsa_card.pci-0000_05_00.0", 18, 8, ellipsis)), 18);
    EXPECT_EQ(cutMiddle("\u9332\u97f3\u6a5f\u9332\u97f3\u6a5f", 6, 2, ellipsis), "\u9332" + ellipsis + "\u6a5f")
        << "wide characters fill what they can, never more";
}

TEST_F(TerminalTextTest, uidsThatDifferNeverLookAlikeWhereverTheyDiffer) {
    const struct {
        const char* why;
        std::vector<std::string> uids;
        int columns;
    } cases[] = {
        {"two cards told apart at the end", {"alsa_card.pci-0000_05_00.0", "alsa_card.pci-0000_00_1f.3", "sim-madi"}, 18},
        {"and at the start",
         {"usb-1-Acme_Interface_18i20_USB_P9EDVY6211BDA3", "usb-2-Acme_Interface_18i20_USB_P9EDVY6211BDA3"},
         18},
        {"only in the middle, beyond any one cut",
         {"AppleUSBAudioEngine:Acme:MADI USB (23567685):14200000:1,2",
          "AppleUSBAudioEngine:Acme:MADI USB (23567686):14200000:1,2"},
         12},
        {"three alike in the middle", {"aaaaaaaaaa-1-zzzzzzzzzz", "aaaaaaaaaa-2-zzzzzzzzzz", "aaaaaaaaaa-3-zzzzzzzzzz"}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<std::string> cuts = distinctCuts(c.uids, c.columns, ellipsis);
        ASSERT_EQ(cuts.size(), c.uids.size());
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            EXPECT_LE(columnsOf(cuts[i]), c.columns) << cuts[i];
            for (std::size_t j = 0; j < i; ++j) EXPECT_NE(cuts[i], cuts[j]);
        }
    }
    // Where all fit, all are whole; the same UID twice looks the same.
    const std::vector<std::string> short_ = {"sim-madi", "sim-desk", "sim-desk"};
    EXPECT_EQ(distinctCuts(short_, 18, ellipsis), short_);
    // The first split tried keeps the start and more of the end.
    EXPECT_EQ(distinctCuts({"alsa_card.pci-0000_05_00.0", "x"}, 18, ellipsis)[0], "alsa_car" + ellipsis + "0_05_00.0");
}
