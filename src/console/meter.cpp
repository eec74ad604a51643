#include "console/meter.hpp"

#include <algorithm>
#include <cmath>

double meterFraction(double db) {
    if (!(db > meterFloorDb)) return 0.0;  // NaN reads as silence too
    return std::min(1.0, (db - meterFloorDb) / -meterFloorDb);
}

int meterCells(double db, int width) {
    return int(std::lround(meterFraction(db) * std::max(width, 0)));
}

std::string meterScale(int width) {
    std::string scale(std::size_t(std::max(width, 0)), ' ');
    for (int db = int(meterFloorDb); db <= 0; db += 12) {
        const std::string label = std::to_string(db);
        // Each label ends in its level's cell; the floor's starts the scale instead.
        const int begin = std::max(meterCells(double(db), width) - int(label.size()), 0);
        if (begin + int(label.size()) > width) continue;
        // A label that would run into the one before it is left out.
        if (begin > 0 && scale[std::size_t(begin - 1)] != ' ') continue;
        scale.replace(std::size_t(begin), label.size(), label);
    }
    return scale;
}

void Meter::report(double peakDb, double now) {
    if (std::isnan(peakDb)) peakDb = silenceDb;
    lastPeak_ = peakDb;
    const double fallen = level(now);
    level_ = std::max(peakDb, fallen);
    levelTime_ = now;
    if (level_ >= hold(now)) {
        hold_ = level_;
        holdTime_ = now;
    }
}

double Meter::level(double now) const {
    const double elapsed = std::max(0.0, now - levelTime_);
    return std::max(silenceDb, level_ - meterFallDbPerSecond * elapsed);
}

double Meter::hold(double now) const {
    if (now - holdTime_ > peakHoldSeconds) return level(now);
    return std::max(hold_, level(now));
}
