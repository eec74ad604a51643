#include "process/process.hpp"

#include "process/command_reader.hpp"
#include "wire/event_writer.hpp"
#include "router/main_queue.hpp"
#include "wire/message_catalogue.hpp"
#include "hardware/device_catalogue.hpp"
#include "hardware/device_properties.hpp"
#include "router/router.hpp"

#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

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

    shutdown = [&router] {
        router.stop(/*silent=*/true);
        std::exit(0);
    };

    // The device-list watcher lives until exit; a refused registration only means no updates.
    const AudioObjectPropertyAddress devicesAddr = address(kAudioHardwarePropertyDevices);
    const auto onDevicesChanged = std::make_shared<const std::function<void()>>([&router] { router.onDevicesChanged(); });
    hardware.addPropertyListener(kAudioObjectSystemObject, devicesAddr, queue, onDevicesChanged);
    // And a rate listener on each listed device, which every later listing keeps in step.
    router.watchListedRates(listDevices(hardware));

    // Commands are framed and decoded on the reader thread and queued; none runs before ready.
    CommandContext commands{hardware, output, router, shutdown};
    LineFramer framer;  // the reader thread's alone
    startReaderThread(STDIN_FILENO, [&queue, &framer, &commands](std::string_view bytes) {
        if (bytes.empty()) {
            commands.leaving = true;
            queue.async([&commands] { commands.shutdown(); });
            return;
        }
        framer.feed(bytes, [&queue, &commands](std::string_view line) {
            auto command = decodeCommand(line);
            if (!command) return;
            if (command->name == protocol::command::quit) commands.leaving = true;
            queue.async([&commands, command = std::move(*command)] {
                handleCommand(commands, command.name, command.object);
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
