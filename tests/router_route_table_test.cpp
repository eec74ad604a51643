// Route compilation: route objects against the channel maps and side offsets, and the table that
// setRoutes puts in place.
#include "router/route_table.hpp"

#include "router/main_queue.hpp"
#include "router/router.hpp"
#include "support/fake_hardware.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// A madi side of 64 inputs and 64 outputs, then an interface side of 8 and 8. Every aggregate
// index has a slot of its own: inputs in buffers of 8 interleaved channels, outputs one per buffer.
ChannelMap inputMap(std::size_t channels = 72) {
    // Eight channels share a buffer, so index k splits into buffer k / 8 and channel k % 8 with a
    // stride of 8. Index 63 is {7, 7, 8} and ends the madi side, 64 is {8, 0, 8} and begins the
    // interface side, and 71 is {8, 7, 8}.
    ChannelMap map;
    for (std::int32_t k = 0; k < std::int32_t(channels); ++k) map.push_back({k / 8, k % 8, 8});
    return map;
}

ChannelMap outputMap(std::size_t channels = 72) {
    // The buffer number equals the aggregate index here, so a record with a wrong output shows at
    // once which index it took.
    ChannelMap map;
    for (std::int32_t k = 0; k < std::int32_t(channels); ++k) map.push_back({k, 0, 1});
    return map;
}

// Channel numbers in a route count from 1, so a side's offset plus the number less 1 gives the
// aggregate index: interface 2 is 64 + 2 - 1 = 65, madi 64 is 63.
const std::map<std::string, SideOffset> offsets{{"madi", {0, 0}}, {"interface", {64, 64}}};

// Every argument is a JsonValue rather than a string or an integer, so that a case can put the
// wrong type in any member.
JsonValue route(JsonValue from, JsonValue in, JsonValue to, JsonValue out) {
    return JsonObject{{"from", std::move(from)}, {"in", std::move(in)}, {"to", std::move(to)}, {"out", std::move(out)}};
}

// Takes aggregate indices from 0, not channel numbers from 1, and both must lie within 0 to 71
// because the maps are indexed without a check. The leading 1 marks the record valid.
Route usable(std::int32_t in, std::int32_t out) {
    const ChannelSlot i = inputMap()[std::size_t(in)];
    const ChannelSlot o = outputMap()[std::size_t(out)];
    return {1, i.buffer, i.channel, i.stride, o.buffer, o.channel, o.stride};
}

// The name becomes part of the test's name, so it must be unique among the cases and hold only
// letters, digits and underscores.
struct Case {
    std::string name;
    JsonValue route;
    Route expected;
};

class RouterRouteCompilation : public testing::TestWithParam<Case> {};

TEST_P(RouterRouteCompilation, compiles_to_the_expected_record) {
    // The whole record is compared, so a dropped route has to equal droppedRoute in each field,
    // not merely be marked invalid.
    EXPECT_EQ(compileRoute(GetParam().route, inputMap(), outputMap(), offsets), GetParam().expected);
}

// Adding the interface offset of 64 to this would overflow a signed 64-bit integer, so the channel
// number has to be bounded before the sum is formed.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Limits are tested on both sides of the edge: interface 8 is index 71, the last slot, and 9 would
// be 72. The number itself must be checked, not just the sum: interface output -8 would give 64 -
// 8 - 1 = 55, an existing slot that belongs to the madi side.
INSTANTIATE_TEST_SUITE_P(
    RouterRouteTable, RouterRouteCompilation,
    testing::Values(
        Case{"madi_1_to_interface_2_reads_the_first_madi_input_and_the_second_interface_output",
             route("madi", 1, "interface", 2), usable(0, 65)},
        Case{"madi_64_to_madi_64_is_the_last_of_the_madi_side", route("madi", 64, "madi", 64), usable(63, 63)},
        Case{"madi_input_65_is_dropped_though_the_map_goes_on", route("madi", 65, "madi", 1), droppedRoute},
        Case{"madi_output_65_is_dropped_though_the_map_goes_on", route("madi", 1, "madi", 65), droppedRoute},
        Case{"interface_input_8_is_the_last_of_the_map", route("interface", 8, "madi", 1), usable(71, 0)},
        Case{"interface_input_9_is_dropped", route("interface", 9, "madi", 1), droppedRoute},
        Case{"interface_output_8_is_the_last_of_the_map", route("madi", 1, "interface", 8), usable(0, 71)},
        Case{"interface_output_9_is_dropped", route("madi", 1, "interface", 9), droppedRoute},
        Case{"input_0_is_dropped", route("madi", 0, "madi", 1), droppedRoute},
        Case{"output_0_is_dropped", route("madi", 1, "madi", 0), droppedRoute},
        Case{"a_negative_input_is_dropped", route("madi", -1, "madi", 1), droppedRoute},
        Case{"a_negative_output_is_dropped", route("interface", 1, "interface", -8), droppedRoute},
        Case{"an_input_given_as_the_string_3_is_dropped", route("madi", "3", "madi", 1), droppedRoute},
        Case{"an_input_of_true_is_dropped", route("madi", true, "madi", 1), droppedRoute},
        Case{"an_input_of_2_5_is_dropped", route("madi", 2.5, "madi", 1), droppedRoute},
        Case{"a_whole_number_written_as_3_0_counts_as_an_integer",
             route("madi", *decodeJson("3.0", HugeNumbers::infinite), "madi", 1), usable(2, 0)},
        Case{"a_side_in_capitals_is_dropped", route("MADI", 1, "madi", 1), droppedRoute},
        Case{"a_destination_side_in_capitals_is_dropped", route("madi", 1, "Interface", 1), droppedRoute},
        Case{"an_unknown_side_is_dropped", route("aux", 1, "madi", 1), droppedRoute},
        Case{"a_side_that_is_not_a_string_is_dropped", route(1, 1, "madi", 1), droppedRoute},
        Case{"a_channel_past_the_range_of_any_sum_is_dropped", route("interface", int64Max, "madi", 1), droppedRoute},
        Case{"the_largest_output_number_on_the_madi_side_is_dropped", route("madi", 1, "madi", int64Max),
             droppedRoute},
        Case{"a_missing_to_is_dropped", JsonObject{{"from", "madi"}, {"in", 1}, {"out", 1}}, droppedRoute},
        Case{"a_missing_in_is_dropped", JsonObject{{"from", "madi"}, {"to", "madi"}, {"out", 1}}, droppedRoute},
        Case{"other_members_are_ignored",
             JsonObject{{"from", "madi"}, {"in", 2}, {"to", "madi"}, {"out", 3}, {"gain", -6}}, usable(1, 2)},
        Case{"an_element_that_is_not_an_object_is_dropped", JsonValue(7), droppedRoute}),
    [](const auto& instance) { return instance.param.name; });

TEST(RouterRouteTable, a_map_shorter_than_the_offsets_promise_bounds_the_interface_side) {
    // The last index is now 69, which is interface input 6 (64 + 6 - 1). Input 7 would be index
    // 70, past the end of the map.
    const ChannelMap shortInputs = inputMap(70);
    EXPECT_EQ(compileRoute(route("interface", 6, "madi", 1), shortInputs, outputMap(), offsets).valid, 1);
    EXPECT_EQ(compileRoute(route("interface", 7, "madi", 1), shortInputs, outputMap(), offsets), droppedRoute);
    // And the madi side too, when the map ends before the interface side begins.
    EXPECT_EQ(compileRoute(route("madi", 64, "madi", 1), inputMap(60), outputMap(), offsets), droppedRoute);
}

TEST(RouterRouteTable, a_slot_the_render_path_could_not_index_safely_is_never_compiled) {
    ChannelMap broken = inputMap();
    broken[0] = {0, 8, 8};  // channel past its stride
    // With a stride of 0 no channel number can be below the stride, not even 0.
    broken[1] = {0, 0, 0};
    // The channel and stride are valid here, so the negative buffer number is the only reason to
    // drop the route.
    broken[2] = {-1, 0, 1};
    for (std::int64_t in = 1; in <= 3; ++in)
        EXPECT_EQ(compileRoute(route("madi", in, "madi", 1), broken, outputMap(), offsets), droppedRoute) << in;
    // Input 4 uses index 3, which was left intact: a bad slot costs only the routes that use it.
    EXPECT_EQ(compileRoute(route("madi", 4, "madi", 1), broken, outputMap(), offsets).valid, 1);
}

TEST(RouterRouteTable, nothing_compiles_before_the_first_start) {
    // With no offsets the side name is not found, and with empty maps there would be no slot to
    // take either.
    EXPECT_EQ(compileRoute(route("madi", 1, "madi", 1), {}, {}, {}), droppedRoute);
}

TEST(RouterRouteTable, a_dropped_route_keeps_its_position) {
    // Only position 2 fails, since madi 99 lies beyond the side's 64 inputs.
    JsonArray list{route("madi", 1, "madi", 1), route("madi", 2, "madi", 2), route("madi", 99, "madi", 3),
                   route("interface", 1, "madi", 4), route("madi", 5, "interface", 5)};
    const CompiledRoutes compiled = compileRoutes(list, inputMap(), outputMap(), offsets);
    ASSERT_EQ(compiled.records.size(), 5u);
    EXPECT_EQ(compiled.records[1], usable(1, 1));
    // The dropped route leaves a placeholder instead of being removed, so record k still belongs
    // to route k of the list, and the entries after it do not shift.
    EXPECT_EQ(compiled.records[2], droppedRoute);
    EXPECT_EQ(compiled.records[3], usable(64, 3));
    EXPECT_EQ(compiled.dropped, std::vector<std::int64_t>{2});
}

TEST(RouterRouteTable, positions_past_256_are_ignored_and_never_listed_as_dropped) {
    // The parentheses choose the constructor that fills the list with 300 copies; braces would
    // make a list of two elements. Input 0 makes each copy a dropped route.
    JsonArray list(300, route("madi", 0, "madi", 1));
    list[10] = route("madi", 1, "madi", 1);
    const CompiledRoutes compiled = compileRoutes(list, inputMap(), outputMap(), offsets);
    EXPECT_EQ(compiled.records.size(), 256u);
    // Of the 256 positions kept, only position 10 is usable, which leaves 255 dropped.
    ASSERT_EQ(compiled.dropped.size(), 255u);
    EXPECT_EQ(compiled.dropped.front(), 0);
    // Positions 0 to 9 fill the first ten entries and 10 is skipped as usable, so entry 10 holds
    // 11.
    EXPECT_EQ(compiled.dropped[10], 11);
    EXPECT_EQ(compiled.dropped.back(), 255);
}

TEST(RouterRouteTable, an_empty_list_compiles_to_an_empty_table) {
    const CompiledRoutes compiled = compileRoutes({}, inputMap(), outputMap(), offsets);
    EXPECT_TRUE(compiled.records.empty());
    EXPECT_TRUE(compiled.dropped.empty());
}

class Lines final : public Output {
public:
    // The text is copied into a string because the view may not outlive the call.
    void writeLine(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

TEST(RouterRouteTable, routes_set_before_the_first_start_are_all_dropped_and_tell_no_one) {
    FakeHardware hardware;
    MainQueue queue;
    Lines output;
    Router router(hardware, queue, output);
    // The first two routes would be valid in a run with these sides; they are dropped here only
    // because no start has supplied maps and offsets.
    router.setRoutes({route("madi", 1, "madi", 1), route("interface", 2, "madi", 3), route("madi", 4, "x", 4)});

    EXPECT_EQ(router.routeTable(), std::vector<Route>(3, droppedRoute));
    EXPECT_EQ(router.dropped(), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_TRUE(router.running().empty());
    EXPECT_TRUE(output.lines.empty());
    EXPECT_TRUE(hardware.calls.empty());
    // Polling gives anything setRoutes might have left on the queue its chance to run, so an event
    // written late would be caught as well.
    queue.poll();
    EXPECT_TRUE(output.lines.empty());
}

}  // namespace
