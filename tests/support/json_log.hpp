// Every JSON line that the tests see from audio-router and audio-router-sim, or send to the
// simulator, is checked against its schema in docs/schema/ (tools/validate-json.py).
//
// Under CTest, AUDIO_ROUTER_JSON_LOG names a folder: each test process appends its lines there, and
// one CTest test checks them all once the others have run (a fixture's cleanup), so the checker starts
// once per run, not once per test. Run directly, the process keeps its lines in a folder of its own
// and checks them when its last test has run.
#pragma once

#include <string_view>

// Records one line for the schema of that name: "events", "control-requests", "control-replies" or
// "scenario".
void recordJsonLine(std::string_view schema, std::string_view line);
