// Text as a terminal draws it: one line whatever it holds, measured in the columns the terminal
// gives each character (wcwidth, so it follows the locale, LC_CTYPE, that the view sets), and cut to
// a width without ever splitting a character. Pure, no curses: the view draws what these give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text fit for one line: a control character (C0, DEL, C1) becomes \xNN or \u00NN, and any
// other character the terminal cannot draw (wcwidth below 0: a line separator, or anything not
// ASCII in a locale that is not UTF-8) \uNNNN or \UNNNNNNNN, so that a name can neither break its
// row nor move the cursor; but the quotes, dashes, arrows and ellipsis of our own texts read as
// plain ASCII there (’ as ', … as ...). Ill-formed UTF-8 reads as U+FFFD first.
std::string visibleText(std::string_view text);

// The columns the terminal gives visible text.
int columnsOf(std::string_view visible);

// Visible text cut at the end and padded with spaces to exactly `columns` columns (none below 1). A
// wide character that would straddle the edge is left out, and a space takes its place.
std::string fitColumns(std::string_view visible, int columns);

// Visible text cut in the middle to at most `columns` columns: `head` columns of its start,
// `ellipsis`, then as much of its end as fits. Text that fits is whole.
std::string cutMiddle(std::string_view visible, int columns, int head, std::string_view ellipsis);

// Visible texts, each cut to at most `columns` columns so that texts that differ still look
// different: whole where they fit, else cut in the middle with the one split that tells every cut
// apart, favouring the end, where UIDs tend to differ (alsa_card.pci-0000_05_00.0 and
// alsa_card.pci-0000_00_1f.3). Where no split does, the texts that would still look alike show the
// stretch where they first differ, between two ellipses.
std::vector<std::string> distinctCuts(const std::vector<std::string>& visible, int columns, std::string_view ellipsis);
