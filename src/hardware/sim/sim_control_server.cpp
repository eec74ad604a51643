#include "hardware/sim/sim_control_server.hpp"

#include "hardware/sim/sim_control_protocol.hpp"

#include <asio/buffers_iterator.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using Protocol = asio::local::stream_protocol;

// A longer line is not a request of this protocol; the client gets one error and is dropped.
constexpr std::size_t kMaxRequestLine = 1 << 20;
constexpr auto kExitGrace = std::chrono::milliseconds(200);

}  // namespace

struct SimControlServer::Impl {
    Impl(SimHardware& hardwareIn, std::string pathIn)
        : hardware(hardwareIn), path(std::move(pathIn)), acceptor(context), client(context), incoming(kMaxRequestLine) {}

    [[noreturn]] void unusable(const std::string& why) const { throw SimError("control socket " + path + ": " + why); }

    void listen() {
        if (path.empty()) throw SimError("control socket: the path is empty");
        Protocol::endpoint endpoint;
        try {
            endpoint = Protocol::endpoint(path);
        } catch (const std::exception&) {
            unusable("the path is too long for a socket");
        }
        struct stat existing{};
        if (::lstat(path.c_str(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode)) unusable("exists and is not a socket");
            // Only a socket that refuses connections is stale; a live one belongs to someone else.
            Protocol::socket probe(context);
            asio::error_code probed;
            probe.connect(endpoint, probed);
            if (!probed) unusable("another process is listening on it");
            if (probed != asio::error::connection_refused) unusable(probed.message());
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) unusable(std::strerror(errno));
        }
        asio::error_code failed;
        acceptor.open(endpoint.protocol(), failed);
        if (!failed) acceptor.bind(endpoint, failed);
        if (failed) unusable(failed.message());
        // Whoever connects drives the hardware: the owner only, whatever the umask made of the file.
        // Nobody can connect before listen, so no one slips in before the mode is set.
        if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
            const std::string why = std::strerror(errno);
            ::unlink(path.c_str());
            unusable(why);
        }
        acceptor.listen(asio::socket_base::max_listen_connections, failed);
        if (failed) {
            ::unlink(path.c_str());
            unusable(failed.message());
        }
        struct stat made{};
        if (::lstat(path.c_str(), &made) == 0) {
            fileDevice = made.st_dev;
            fileInode = made.st_ino;
        }
    }

    void serve() {
        acceptNext();
        thread = std::thread([this] {
            context.run();
            std::lock_guard lock(stateMutex);
            served = true;
            servedChanged.notify_all();
        });
    }

    void acceptNext() {
        acceptor.async_accept(client, [this](const asio::error_code& error) {
            if (error == asio::error::operation_aborted) return;
            if (error) acceptNext();
            else readNext();
        });
    }

    void readNext() {
        asio::async_read_until(client, incoming, '\n', [this](const asio::error_code& error, std::size_t length) {
            if (error == asio::error::not_found) {
                reply = "{\"ok\":false,\"error\":\"a request line is longer than " +
                        std::to_string(kMaxRequestLine) + " bytes\"}\n";
                asio::async_write(client, asio::buffer(reply), [this](const asio::error_code&, std::size_t) { dropClient(); });
                return;
            }
            if (error) {
                dropClient();
                return;
            }
            const auto begin = asio::buffers_begin(incoming.data());
            std::string line(begin, begin + std::ptrdiff_t(length - 1));
            incoming.consume(length);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) {
                readNext();  // a blank line is no request
                return;
            }
            // A client that has gone takes its requests with it, waits included, so it never holds
            // up the clients queued behind it.
            const auto gone = [this] { return clientGone(); };
            if (gone()) return dropClient();
            reply = handleControlLine(hardware, line, gone);
            if (gone()) return dropClient();
            asio::async_write(client, asio::buffer(reply), [this](const asio::error_code& written, std::size_t) {
                if (written) dropClient();
                else readNext();
            });
        });
    }

    // Whether the client has closed its end of the connection. One that has only finished sending
    // (shutdown for writing, as `socat` does at the end of its input) still waits for its replies:
    // only a connection closed for good reports a hang-up on a poll for writing.
    bool clientGone() {
        pollfd fd{client.native_handle(), POLLOUT, 0};
        return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    void dropClient() {
        asio::error_code ignored;
        client.close(ignored);
        incoming.consume(incoming.size());
        acceptNext();  // the next client in the backlog
    }

    void removeSocketFile() {
        std::lock_guard lock(stateMutex);
        if (fileRemoved) return;
        fileRemoved = true;
        // Someone may have put their own socket there since; only ours goes.
        struct stat current{};
        if (::lstat(path.c_str(), &current) == 0 && current.st_dev == fileDevice && current.st_ino == fileInode)
            ::unlink(path.c_str());
    }

    SimHardware& hardware;
    const std::string path;
    asio::io_context context;
    Protocol::acceptor acceptor;
    Protocol::socket client;
    asio::streambuf incoming;
    std::string reply;
    std::thread thread;

    std::mutex stateMutex;
    std::condition_variable servedChanged;
    bool served = false;
    bool fileRemoved = false;
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
};

SimControlServer::SimControlServer(SimHardware& hardware, std::string path)
    : impl_(std::make_unique<Impl>(hardware, std::move(path))) {
    impl_->listen();
    impl_->serve();
}

SimControlServer::~SimControlServer() {
    impl_->context.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->removeSocketFile();
}

const std::string& SimControlServer::path() const { return impl_->path; }

void SimControlServer::shutDownForExit() {
    impl_->removeSocketFile();
    impl_->context.stop();
    bool ended;
    {
        std::unique_lock lock(impl_->stateMutex);
        ended = impl_->servedChanged.wait_for(lock, kExitGrace, [this] { return impl_->served; });
    }
    // Either way the thread must not be left joinable as the process ends.
    if (!impl_->thread.joinable() || impl_->thread.get_id() == std::this_thread::get_id()) return;
    if (ended) impl_->thread.join();
    else impl_->thread.detach();
}
