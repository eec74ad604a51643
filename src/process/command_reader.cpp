#include "process/command_reader.hpp"

#include "wire/message_catalogue.hpp"
#include "hardware/device_catalogue.hpp"
#include "router/device_list_event.hpp"
#include "router/route_gain.hpp"
#include "router/route_table.hpp"
#include "router/router.hpp"

#include <array>
#include <cerrno>
#include <thread>
#include <unistd.h>

void LineFramer::feed(std::string_view bytes, const std::function<void(std::string_view line)>& onLine) {
    const std::size_t lastFeed = bytes.rfind('\n');
    if (lastFeed == std::string_view::npos) {
        keep(bytes);
        return;
    }
    std::string_view complete = bytes.substr(0, lastFeed);
    const auto emitLine = [&](std::string_view line) {
        if (!line.empty() && line.size() <= maxLineBytes) onLine(line);
    };

    // The first line continues what is pending.
    const std::size_t firstFeed = complete.find('\n');
    const std::string_view head = complete.substr(0, firstFeed);
    if (!overlong_ && pending_.size() + head.size() <= maxLineBytes) {
        pending_.append(head);
        emitLine(pending_);
    }
    pending_.clear();
    overlong_ = false;

    if (firstFeed != std::string_view::npos) {
        complete.remove_prefix(firstFeed + 1);
        for (;;) {
            const std::size_t feedAt = complete.find('\n');
            emitLine(complete.substr(0, feedAt));
            if (feedAt == std::string_view::npos) break;
            complete.remove_prefix(feedAt + 1);
        }
    }
    keep(bytes.substr(lastFeed + 1));
}

void LineFramer::keep(std::string_view bytes) {
    if (overlong_) return;
    if (pending_.size() + bytes.size() > maxLineBytes) {
        overlong_ = true;
        std::string().swap(pending_);  // give the memory back, not just the contents
        return;
    }
    pending_.append(bytes);
}

void QueuedCommands::admit(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return commands_ == 0 || (commands_ < maxCommands && bytes_ + bytes <= maxBytes); });
    ++commands_;
    bytes_ += bytes;
}

void QueuedCommands::done(std::size_t bytes) {
    {
        const std::lock_guard lock(mutex_);
        --commands_;
        bytes_ -= bytes;
    }
    room_.notify_one();
}

std::optional<Command> decodeCommand(std::string_view line) {
    // Lines are nearly always well-formed already: then they are parsed where they lie.
    std::string repaired;
    if (!isWellFormedUtf8(line)) line = repaired = decodeUtf8Lossy(line);
    std::optional<JsonObject> object = decodeObjectLine(line);
    if (!object) return std::nullopt;
    std::optional<std::string> name = readString(*object, protocol::key::cmd);
    if (!name) return std::nullopt;
    return Command{std::move(*name), std::move(*object)};
}

void handleCommand(CommandContext& context, const std::string& cmd, const JsonObject& object) {
    namespace command = protocol::command;
    if (cmd == command::devices) {
        sendDevices(context.hardware, context.output);
    } else if (cmd == command::start) {
        if (!context.leaving.load(std::memory_order_relaxed)) context.router.start(object);
    } else if (cmd == command::routes) {
        context.router.setFade(readFade(object));
        context.router.setRoutes(commandRoutes(object));
        if (!context.router.running().empty()) emit(context.output, context.router.running());
    } else if (cmd == command::stats) {
        emit(context.output, context.router.stats());
    } else if (cmd == command::system) {
        emit(context.output, protocol::systemEvent(context.hardware.wording()));
    } else if (cmd == command::stop) {
        context.router.stop(/*silent=*/false);
    } else if (cmd == command::quit) {
        context.shutdown();
    } else {
        fail(context.output, protocol::message::unknownCommand(cmd));
    }
}

void startReaderThread(int fd, std::function<void(std::string_view bytes)> onReadable) {
    std::thread([fd, onReadable = std::move(onReadable)] {
        std::array<char, 64 * 1024> buffer;
        for (;;) {
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                onReadable({});
                return;
            }
            onReadable({buffer.data(), std::size_t(count)});
        }
    }).detach();
}
