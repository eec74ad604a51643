/*
 * Starts a program as a child over three pipes and exchanges data with it without blocking on
 * them. RouterChild::start checks the file, makes the pipes, forks and returns the object; from
 * then on send and flush move queued_ towards the child, while readOutput and readErrors collect
 * what it writes, output passing through a LineSplitter. A descriptor of -1 marks a stream as
 * closed. Once status_ is set the child has been reaped, and poll and finish answer from it
 * without touching the process again.
 */
#include "console/router_child.hpp"

#include "hardware/target_os.hpp"
#include "wire/message_catalogue.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if AUDIO_ROUTER_MACOS
#include <mach-o/dyld.h>
#endif

namespace {

// Close-on-exec keeps the child from inheriting stray pipe ends. Were it to hold the writing end
// of its own input, it would never see that input end. The copies dup2 makes do not carry the
// flag, so the three standard streams survive exec.
bool makePipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return true;
}

// Setting -1 makes a second call harmless, and the number cannot be closed again after the system
// has given it to another file.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The regular-file test matters because a directory can have execute permission too.
bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The directory part of an absolute path.
std::string directoryOf(const std::string& path) {
    // "/opt/bin/router" gives "/opt/bin", and "/router" gives "/" rather than an empty string.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Bytes after the last line feed stay in pending_ for the next push, so a line may arrive in
// pieces. With a limit of 4, "abcdef\ngh" returns "abcd" and keeps "gh".
std::vector<std::string> LineSplitter::push(std::string_view bytes) {
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        const std::string_view part = bytes.substr(0, feed);
        if (!overlong_) {
            // pending_ never grows past limit_, so this subtraction cannot wrap.
            const std::size_t room = limit_ - pending_.size();
            pending_.append(part.substr(0, room));
            if (part.size() > room) overlong_ = true;
        }
        if (feed == std::string_view::npos) break;
        lines.push_back(std::move(pending_));
        pending_.clear();
        overlong_ = false;
        bytes.remove_prefix(feed + 1);
    }
    return lines;
}

std::optional<std::string> ownExecutableDirectory() {
#if AUDIO_ROUTER_MACOS
    // The size counts the terminating null, which the resize to strlen below takes off again.
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);  // asks for the size it needs
    std::string path(size, '\0');
    if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
    path.resize(std::strlen(path.c_str()));
#else
    // A link whose target may be longer than any fixed buffer: grow until it fits.
    std::string path(256, '\0');
    for (;;) {
        // readlink neither terminates the text nor reports that it cut it. A result that fills the
        // buffer may therefore be cut: a 300-byte target gives 256 at first, and the second try
        // with 512 bytes settles it.
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) return std::nullopt;
        if (std::size_t(length) < path.size()) {
            path.resize(std::size_t(length));
            break;
        }
        path.resize(path.size() * 2);
    }
#endif
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return directoryOf(resolved);
}

std::unique_ptr<RouterChild> RouterChild::start(const std::string& executable, const std::vector<std::string>& arguments,
                                                std::string& error) {
    if (!isExecutableFile(executable)) {
        error = executable + " is missing or not executable";
        return nullptr;
    }
    // Each failure below closes the pipes made so far, after the reason has been taken from errno,
    // which close may change.
    int in[2], out[2], err[2];
    if (!makePipe(in)) return error = std::strerror(errno), nullptr;
    if (!makePipe(out)) {
        error = std::strerror(errno);
        ::close(in[0]), ::close(in[1]);
        return nullptr;
    }
    if (!makePipe(err)) {
        error = std::strerror(errno);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return nullptr;
    }
    // Built before the fork because growing a vector allocates, which the child may not do before
    // exec. The pointers borrow from executable and arguments, which outlive the call to execv.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // A failing execv is not reported here: the child leaves with 127, which the caller meets
    // later as its exit status.
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        return nullptr;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so it holds before either side goes on
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just closed its copies of the child's ends; holding the writing ends of
    // output and error would keep those streams from ever reading as ended.
    std::unique_ptr<RouterChild> child(new RouterChild());
    child->pid_ = pid;
    child->input_ = in[1];
    child->output_ = out[0];
    child->error_ = err[0];
    // Only the parent's ends become non-blocking. The child's ends are separate open files and go
    // on blocking as a program expects of its standard streams.
    for (const int fd : {child->input_, child->output_, child->error_})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return child;
}

RouterChild::~RouterChild() {
    // A shorter grace than finish has by default, so that destroying the object does not hold up
    // its owner for long.
    if (!status_) finish(std::chrono::milliseconds(500));
    closeFd(input_);
    closeFd(output_);
    closeFd(error_);
}

// True means the line was accepted, not that the child has read it.
bool RouterChild::send(const JsonObject& command) {
    if (input_ < 0) return false;
    const std::optional<std::string> line = encodeLine(command);
    if (!line) return true;  // nothing the console builds is unwritable; skip it if it were
    if (queued_.size() + line->size() > maxQueuedBytes) {
        dropped_ = true;
        return false;
    }
    // The clock starts when the queue stops being empty, so idle time before this command does not
    // count as a stall.
    if (queued_.empty()) waitingSince_ = std::chrono::steady_clock::now();
    queued_ += *line;
    flush();
    // flush may have found the pipe broken and closed input_, so it is tested again.
    return input_ >= 0;
}

void RouterChild::flush() {
    // Counts what this call wrote, so the front of the queue is erased once at the end. A write
    // may stop inside a line; the rest stays at the front and goes out first next time.
    std::size_t taken = 0;
    while (input_ >= 0 && taken < queued_.size()) {
        const ssize_t written = ::write(input_, queued_.data() + taken, queued_.size() - taken);
        if (written > 0) {
            taken += std::size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the pipe is full: later
        closeFd(input_);  // EPIPE: the child has gone (SIGPIPE is ignored by the console)
        queued_.clear();
        return;
    }
    // Returning here leaves waitingSince_ alone, so a child that takes nothing keeps using up its
    // patience however often flush runs.
    if (taken == 0) return;
    queued_.erase(0, taken);
    waitingSince_ = std::chrono::steady_clock::now();
    if (queued_.empty()) dropped_ = false;
}

bool RouterChild::stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds patience) const {
    return dropped_ || (!queued_.empty() && now - waitingSince_ >= patience);
}

// Reads until the pipe is empty, so one call can add many lines or none. An error other than an
// interruption or an empty pipe counts as the end.
bool RouterChild::readOutput(std::vector<std::string>& lines) {
    if (output_ < 0) return false;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(output_, buffer, sizeof buffer);
        if (count > 0) {
            for (std::string& line : lines_.push(std::string_view(buffer, std::size_t(count))))
                lines.push_back(std::move(line));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        closeFd(output_);
        return false;
    }
}

void RouterChild::readErrors() {
    if (error_ < 0) return;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(error_, buffer, sizeof buffer);
        if (count > 0) {
            errors_.append(buffer, std::size_t(count));
            // Drops the oldest bytes: 4000 held and 500 read make 4500, so the first 404 go.
            if (errors_.size() > 4096) errors_.erase(0, errors_.size() - 4096);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count == 0) closeFd(error_);
        return;
    }
}

std::optional<int> RouterChild::poll() {
    // A reaped process cannot be waited for twice, and its number may be given to another, so the
    // stored status answers.
    if (status_) return status_;
    int status = 0;
    pid_t result;
    do result = ::waitpid(pid_, &status, WNOHANG);
    while (result < 0 && errno == EINTR);
    // waitpid gives 0 while the child still runs, which leaves status_ empty.
    if (result == pid_) status_ = status;
    return status_;
}

// Polls before looking at the deadline, so even a timeout of zero notices a child that has already
// ended.
std::optional<int> RouterChild::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!poll()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// Each stage runs only if the one before left the child alive; the grace applies to the first, one
// second to the second.
int RouterChild::finish(std::chrono::milliseconds grace) {
    if (status_) return *status_;
    // Whatever of the queue does not get through now is dropped: the end of input quits as well.
    send({{protocol::key::cmd, std::string(protocol::command::quit)}});  // ends routing too
    closeFd(input_);
    queued_.clear();
    if (waitFor(grace)) return *status_;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped child acts on nothing until it runs again
    if (waitFor(std::chrono::seconds(1))) return *status_;
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait has no deadline; it repeats only when a
    // signal interrupts it.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return status;
}

// Takes the raw value from waitpid, not an exit code: 768 reads as "exit status 3", and 9 as
// "killed by signal 9".
std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}
