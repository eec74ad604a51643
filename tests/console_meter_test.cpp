// The console's meters: where a level sits on the dB scale, the scale's labels, the fall between
// reports and the peak hold.
#include "console/meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

TEST(ConsoleMeterScale, levelsMapLinearlyInDbFromTheFloorToFullScale) {
    struct Case {
        double db;
        int width;
        int cells;
    };
    const Case cases[] = {
        {silenceDb, 40, 0},
        {meterFloorDb, 40, 0},
        {-61.0, 40, 0},
        {-30.0, 40, 20},
        {-6.0, 50, 45},
        {-0.1, 40, 40},  // rounds to the nearest cell
        {0.0, 40, 40},
        {3.5, 40, 40},  // above full scale stays full
        {std::numeric_limits<double>::quiet_NaN(), 40, 0},
        {-30.0, 0, 0},
        {-30.0, -5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.db) + " dB over " + std::to_string(c.width));
        EXPECT_EQ(meterCells(c.db, c.width), c.cells);
    }
}

TEST(ConsoleMeterScale, labelsEndInTheirCellsAndNeverOverflowTheMeter) {
    const std::string scale = meterScale(40);
    ASSERT_EQ(scale.size(), 40u);
    EXPECT_EQ(scale.rfind("-60", 0), 0u) << scale;
    EXPECT_EQ(scale.back(), '0') << scale;
    // -12 dB fills 32 of 40 cells, so its label ends in cell 32 (index 31).
    EXPECT_EQ(scale.substr(29, 3), "-12") << scale;
    for (const int width : {0, 3, 5, 11, 61}) {
        SCOPED_TRACE(width);
        const std::string narrow = meterScale(width);
        EXPECT_EQ(narrow.size(), std::size_t(width));
        EXPECT_EQ(narrow.find("--"), std::string::npos) << narrow;   // no labels run together
        EXPECT_EQ(narrow.find("-6-"), std::string::npos) << narrow;
    }
}

TEST(ConsoleMeter, risesAtOnceAndFallsSteadilyBetweenReports) {
    Meter meter;
    EXPECT_EQ(meter.level(0.0), silenceDb);
    meter.report(-6.0, 10.0);
    EXPECT_DOUBLE_EQ(meter.level(10.0), -6.0);
    EXPECT_DOUBLE_EQ(meter.level(10.5), -6.0 - meterFallDbPerSecond * 0.5);
    // A quieter report than the fallen level leaves the fall going on.
    meter.report(-40.0, 10.5);
    EXPECT_DOUBLE_EQ(meter.level(10.5), -6.0 - meterFallDbPerSecond * 0.5);
    EXPECT_EQ(meter.lastPeak(), -40.0);
    // A louder one takes over at once.
    meter.report(-3.0, 10.6);
    EXPECT_DOUBLE_EQ(meter.level(10.6), -3.0);
    // It never falls below silence, however long nothing comes.
    EXPECT_EQ(meter.level(1000.0), silenceDb);
}

TEST(ConsoleMeter, peakHoldStaysForItsTimeThenFollowsTheLevel) {
    Meter meter;
    meter.report(-6.0, 0.0);
    meter.report(-30.0, 1.0);
    EXPECT_DOUBLE_EQ(meter.hold(1.0), -6.0);
    EXPECT_DOUBLE_EQ(meter.hold(peakHoldSeconds), -6.0);
    const double later = peakHoldSeconds + 0.5;
    EXPECT_DOUBLE_EQ(meter.hold(later), meter.level(later));
    // A louder peak sets a new hold at once; one below it does not move it.
    meter.report(-1.0, later);
    meter.report(-20.0, later + 0.1);
    EXPECT_DOUBLE_EQ(meter.hold(later + 0.1), -1.0);
    EXPECT_GE(meter.hold(later + 0.2), meter.level(later + 0.2));
    // NaN reads as silence; reset forgets everything.
    meter.report(std::numeric_limits<double>::quiet_NaN(), later + 0.3);
    EXPECT_EQ(meter.lastPeak(), silenceDb);
    meter.reset();
    EXPECT_EQ(meter.hold(later + 0.3), silenceDb);
}
