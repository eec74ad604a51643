#include "router/router.hpp"

#include <algorithm>
#include <mutex>

Router::Router(AudioHardware& hardware, MainQueue& queue, Output& output)
    : hardware_(hardware),
      queue_(queue),
      output_(output),
      lock_(std::make_unique<RouterLock>()),
      plan_(compileRenderPlan({})),
      peaks_(std::make_unique<float[]>(maxRoutes)) {
    std::fill_n(peaks_.get(), maxRoutes, 0.0f);
}

Router::~Router() {
    stop(/*silent=*/true);
    watchListedRates({});  // every listener that refers to this Router goes with it
}

std::vector<Route> Router::routeTable() const {
    std::vector<Route> table;
    table.reserve(maxRoutes);  // nothing allocates while the IO thread may be waiting on the lock
    std::lock_guard guard(*lock_);
    table.assign(plan_->routes.begin(), plan_->routes.end());
    return table;
}

std::array<float, maxRoutes> Router::peakValues() const {
    std::array<float, maxRoutes> values;
    std::lock_guard guard(*lock_);
    std::copy_n(peaks_.get(), maxRoutes, values.begin());
    return values;
}
