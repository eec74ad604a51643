#include "router/level_reporter.hpp"

#include "wire/message_catalogue.hpp"
#include "router/router.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

double roundToTenth(double value) noexcept { return std::round(value * 10.0) / 10.0; }  // halves away from zero

double levelDb(float peak) noexcept {
    if (!(peak > 0.0f)) return silenceDb;  // 0, negative or NaN
    if (std::isinf(peak)) return loudestDb;  // JSON has no infinity, and one peak must not cost the event
    return roundToTenth(std::log10(double(peak)) * 20.0);  // by 20, then by 10, in that order
}

void Router::startReporter() {
    using namespace std::chrono_literals;
    // The Router owns the timer and every stop cancels it, so the handler never outlives `this`.
    timer_ = std::make_unique<RepeatingTimer>(queue_, 100ms, 100ms, [this] { reportLevels(); });
}

void Router::reportLevels() {
    // Copied and cleared under the lock, converted after it: a cycle that finds the lock busy plays
    // silence, so nothing but the copy happens while it is held. The copy lives on the stack, so
    // nothing allocates under the lock either.
    std::array<float, maxRoutes> taken;
    std::int64_t count = 0;
    {
        std::lock_guard guard(*lock_);
        count = std::int64_t(plan_->routes.size());
        std::copy_n(peaks_.get(), count, taken.begin());
        std::fill_n(peaks_.get(), count, 0.0f);
    }
    std::vector<double> levels(static_cast<std::size_t>(count));
    std::transform(taken.begin(), taken.begin() + count, levels.begin(), levelDb);
    emit(output_, protocol::levelsEvent(levels));
}
