#include "process/process.hpp"

#include "process/command_reader.hpp"
#include "wire/event_writer.hpp"
#include "router/main_queue.hpp"
#include "wire/message_catalogue.hpp"
#include "hardware/device_catalogue.hpp"
#include "hardware/device_properties.hpp"
#include "router/router.hpp"

#include <asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Answers the controller has not taken yet, beyond what its pipe holds, before the reader stops
// taking commands: about as much again as a pipe holds, so a controller that reads keeps both busy.
constexpr std::size_t maxWaitingAnswerBytes = 64 * 1024;

// How long the way out waits for a controller that has stopped taking the last answers.
constexpr std::chrono::seconds exitPatience{1};

}  // namespace

void runRouterProcess(AudioHardware& hardware) {
    // Nothing here is ever destroyed: the process leaves through exit, from a main-queue task.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // A controller that stops reading ends the process the orderly way, not by the signal: the
    // writer sees EPIPE and posts the shutdown, so the task in progress finishes first.
    std::signal(SIGPIPE, SIG_IGN);

    MainQueue queue;
    std::function<void()> shutdown;  // the one way out; set once the router exists
    FdOutput output(STDOUT_FILENO, [&queue, &shutdown] { queue.async([&shutdown] { shutdown(); }); });
    Router router(hardware, queue, output);

    shutdown = [&router, &output] {
        router.stop(/*silent=*/true);
        // The answers still waiting go out while the controller takes them.
        output.flush(exitPatience);
        std::exit(0);
    };

    // The device-list watcher lives until exit; a refused registration only means no updates.
    const AudioObjectPropertyAddress devicesAddr = address(kAudioHardwarePropertyDevices);
    const auto onDevicesChanged = std::make_shared<const std::function<void()>>([&router] { router.onDevicesChanged(); });
    hardware.addPropertyListener(kAudioObjectSystemObject, devicesAddr, queue, onDevicesChanged);
    // And a rate listener on each listed device, which every later listing keeps in step.
    router.watchListedRates(listDevices(hardware));

    // Commands are framed and decoded on the reader thread and queued; none runs before ready.
    // While the controller leaves answers unread, or the main queue is behind, the reader takes no
    // more: they wait in the pipe, and the controller's writes block, rather than anything growing.
    CommandContext commands{hardware, output, router, shutdown};
    LineFramer framer;  // the reader thread's alone
    QueuedCommands queued;
    startReaderThread(STDIN_FILENO, [&](std::string_view bytes) {
        if (bytes.empty()) {
            commands.leaving = true;
            queue.async([&commands] { commands.shutdown(); });
            return;
        }
        framer.feed(bytes, [&](std::string_view line) {
            auto command = decodeCommand(line);
            if (!command) return;
            if (command->name == protocol::command::quit) commands.leaving = true;
            output.awaitBacklogAtMost(maxWaitingAnswerBytes);
            queued.admit(line.size());
            queue.async([&commands, &queued, command = std::move(*command), size = line.size()] {
                handleCommand(commands, command.name, command.object);
                queued.done(size);
            });
        });
    });

    // From here SIGTERM never ends the process by its default action; once the set is armed,
    // each one becomes a shutdown task, whichever thread it interrupts.
    std::signal(SIGTERM, SIG_IGN);
    asio::signal_set term(queue.context(), SIGTERM);
    std::function<void()> awaitTerm;
    awaitTerm = [&term, &awaitTerm, &shutdown] {
        term.async_wait([&awaitTerm, &shutdown](const asio::error_code& error, int) {
            if (!error) shutdown();
            awaitTerm();
        });
    };
    awaitTerm();

    emit(output, protocol::readyEvent());
    queue.runForever();
}
