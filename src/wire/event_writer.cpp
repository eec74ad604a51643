#include "wire/event_writer.hpp"

#include "wire/message_catalogue.hpp"

#include <cerrno>
#include <unistd.h>

void FdOutput::writeLine(std::string_view line) {
    while (!closed_ && !line.empty()) {
        const ssize_t written = ::write(fd_, line.data(), line.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE) {
                closed_ = true;  // the controller has gone: no one will read another line
                if (onClosed_) onClosed_();
            }
            return;  // nothing to tell anyone
        }
        line.remove_prefix(std::size_t(written));
    }
}

void emit(Output& output, const JsonObject& event) {
    if (const auto line = encodeLine(event)) output.writeLine(*line);
}

void fail(Output& output, std::string_view message) {
    emit(output, protocol::errorEvent(message));
}
