// One route's meter: the dB scale it is drawn on, how it falls between reports, and its peak hold.
// Times are in seconds on any steady clock.
#pragma once

#include <string>

// What the router reports for silence.
inline constexpr double silenceDb = -120.0;
// The scale runs from meterFloorDb (empty) to 0 dB (full), linear in dB.
inline constexpr double meterFloorDb = -60.0;
// A meter falls this fast after a peak, so short peaks stay readable.
inline constexpr double meterFallDbPerSecond = 24.0;
// How long the peak mark stays before it drops to the level.
inline constexpr double peakHoldSeconds = 2.0;

// Where a level sits on the scale: 0 at or below the floor, 1 at or above 0 dB.
double meterFraction(double db);
// How many of `width` cells a level fills (rounded to the nearest cell).
int meterCells(double db, int width);
// The scale under a meter of `width` cells: a label every 12 dB ("-60" … "0"), each ending in its
// level's cell (so "0" stands in the last one), but "-60" at the start; a label that would touch the
// one before it is left out.
std::string meterScale(int width);

class Meter {
public:
    // A report: rises at once to a louder peak, else falls from where it was.
    void report(double peakDb, double now);
    // The shown level and peak mark at `now`, with the fall and the hold's expiry applied.
    double level(double now) const;
    double hold(double now) const;
    // The last peak reported, as the router wrote it.
    double lastPeak() const { return lastPeak_; }
    void reset() { *this = Meter(); }

private:
    double level_ = silenceDb;  // at levelTime_
    double levelTime_ = 0.0;
    double hold_ = silenceDb;  // set at holdTime_
    double holdTime_ = 0.0;
    double lastPeak_ = silenceDb;
};
