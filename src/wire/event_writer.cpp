#include "wire/event_writer.hpp"

#include "wire/message_catalogue.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

FdOutput::FdOutput(int fd, std::function<void()> onClosed)
    : fd_(fd), onClosed_(std::move(onClosed)), thread_([this] { writeLoop(); }) {}

FdOutput::~FdOutput() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    linesCame_.notify_one();
    thread_.join();
}

void FdOutput::writeLine(std::string_view line) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return;  // no one will read it
        waiting_.append(line);
        backlog_ += line.size();
    }
    linesCame_.notify_one();
}

void FdOutput::writeNewestLine(std::string_view line) {
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return;
        if (newest_) {
            waiting_.erase(newest_->offset, newest_->size);
            backlog_ -= newest_->size;
        }
        newest_ = Span{waiting_.size(), line.size()};
        waiting_.append(line);
        backlog_ += line.size();
    }
    linesCame_.notify_one();
}

std::size_t FdOutput::backlog() const {
    const std::lock_guard lock(mutex_);
    return backlog_;
}

void FdOutput::awaitBacklogAtMost(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return closed_ || backlog_ <= bytes; });
}

bool FdOutput::flush(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return false;
        if (backlog_ == 0) return true;
        const std::uint64_t before = written_;
        if (!progress_.wait_for(lock, patience, [&] { return closed_ || backlog_ == 0 || written_ != before; }))
            return false;  // the reader has taken nothing for that long
    }
}

void FdOutput::writeLoop() {
    std::string batch;  // the lines being written; its memory is kept for the next ones
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            linesCame_.wait(lock, [this] { return !waiting_.empty() || ending_; });
            if (waiting_.empty()) return;  // ending, and everything is out
            batch.swap(waiting_);
            waiting_.clear();
            newest_.reset();  // taken: no longer replaceable
        }
        // Once the reader has gone nothing more comes: the thread waits for the end, as it does
        // when the lines are all out, so that it never ends unjoined.
        writeOut(batch);
    }
}

void FdOutput::writeOut(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
        if (count >= 0) {
            bytes.remove_prefix(std::size_t(count));
            {
                const std::lock_guard lock(mutex_);
                backlog_ -= std::size_t(count);
                written_ += std::uint64_t(count);
            }
            progress_.notify_all();
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Someone who shares the descriptor made it non-blocking: wait here until it takes more.
            pollfd writable{fd_, POLLOUT, 0};
            ::poll(&writable, 1, -1);
            continue;
        }
        {
            const std::lock_guard lock(mutex_);
            if (error == EPIPE) {
                closed_ = true;  // the reader has gone: no one will read another line
                waiting_.clear();
                newest_.reset();
                backlog_ = 0;
            } else {
                backlog_ -= bytes.size();  // nothing to tell anyone
            }
        }
        progress_.notify_all();
        if (error == EPIPE && onClosed_) onClosed_();
        return;
    }
}

void emit(Output& output, const JsonObject& event) {
    if (const auto line = encodeLine(event)) output.writeLine(*line);
}

void emitNewest(Output& output, const JsonObject& event) {
    if (const auto line = encodeLine(event)) output.writeNewestLine(*line);
}

void fail(Output& output, std::string_view message) {
    emit(output, protocol::errorEvent(message));
}
