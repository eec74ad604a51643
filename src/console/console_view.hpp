// The console's face: the terminal set up with curses, the model drawn on it, and the terminal's
// keys read as the model's KeyPress.
#pragma once

#include "console/console_model.hpp"

#include <optional>
#include <vector>

class ConsoleView {
public:
    ConsoleView();   // takes the terminal over; throws std::runtime_error when it cannot
    ~ConsoleView();  // gives it back, as restore() does
    ConsoleView(const ConsoleView&) = delete;
    ConsoleView& operator=(const ConsoleView&) = delete;

    // Gives the terminal back as it was; safe to call more than once.
    void restore();
    // The same for a signal handler about to end the process: only async-signal-safe calls (the
    // terminal's saved settings, and the bytes that leave the full-screen mode, kept beforehand).
    // Does nothing when no view holds the terminal.
    static void restoreFromSignalHandler() noexcept;
    void draw(const ConsoleModel& model, double now);
    // Every key waiting, without blocking.
    std::vector<KeyPress> readKeys();

private:
    void* screen_ = nullptr;  // curses' SCREEN, kept out of this header
    bool active_ = false;
    bool unicode_ = false;
    bool colors_ = false;
};
