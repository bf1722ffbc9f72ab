/*
 * Carries request lines and replies between local clients and the diagnostic control over a
 * Unix-domain stream socket. open checks the folder and binds the socket; after that the owner
 * calls service repeatedly, which closes finished peers, accepts new ones, flushes waiting replies
 * and hands complete lines to on_line. That callback may call send or drop on any peer, so those
 * only mark a peer as hung up. Closing and erasing happen at the start of service alone, which
 * keeps Peer references valid while lines are being delivered.
 */
#include "diagnostics/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessel {
namespace {

// The folder must be this user's, a real folder, closed to group and others.
bool private_folder(const std::filesystem::path& folder, std::string& error) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a good folder fails the S_ISDIR test
    // below.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(folder.c_str(), 0700) != 0) {
            error = "control socket folder " + folder.string() + " cannot be made: " + std::strerror(errno);
            return false;
        }
        // A folder just made is read back and passes through the same checks as one that already
        // existed.
        if (::lstat(folder.c_str(), &st) != 0) {
            error = "control socket folder " + folder.string() + " cannot be read: " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "control socket folder " + folder.string() + " is not a folder";
        return false;
    }
    // Mode 0750, for example, leaves 050 after the mask and is refused.
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        error = "control socket folder " + folder.string() +
                " must belong to this user and give no access to group or others (mode 0700)";
        return false;
    }
    return true;
}

}  // namespace

// The socket file is removed only if open succeeded; before that listen_fd_ is still -1.
ControlSocket::~ControlSocket() {
    for (Peer& p : peers_) ::close(p.fd);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
}

bool ControlSocket::open(const std::string& path, std::string& error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address needs room for the closing zero byte, so a path exactly as long as sun_path is
    // refused too.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "control socket path is empty or too long for a socket address: " + path;
        return false;
    }
    std::filesystem::path p(path);
    folder_ = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    if (!private_folder(folder_, error)) return false;
    // An old socket of this user is replaced; anything else stays and fails
    // the bind.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) ::unlink(path.c_str());
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("control socket cannot be made: ") + std::strerror(errno);
        return false;
    }
    // The mask makes bind create the socket file with no access for group or others from the
    // start, instead of only after the chmod. It is process-wide, so it is put back at once.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_errno = errno;
    ::umask(old);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        error = "control socket " + path + " cannot be opened: " + std::strerror(bound != 0 ? bind_errno : errno);
        // Only a bind that succeeded made the file, so only then is it removed; after a failed
        // bind the path may belong to something else.
        if (bound == 0) ::unlink(path.c_str());
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    path_ = path;
    return true;
}

void ControlSocket::accept_peers() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so nothing the client sends can change it.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        peers_.push_back(Peer{fd, {}, false, false, {}, false});
    }
}

void ControlSocket::read_peer(Peer& p, const LineFn& on_line) {
    char buf[4096];
    // Each line may send a reply that drops the peer: reading stops then.
    for (size_t taken = 0; taken < kMaxReadPerService && !p.hung_up;) {
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        // An end of stream counts as hung up, and an unfinished last line is never delivered.
        // EAGAIN and EINTR only end this round.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            p.hung_up = true;
            return;
        }
        if (n < 0) return;
        taken += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n && !p.hung_up; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (p.discarding)
                    on_line(p.fd, std::string(), true);
                else
                    on_line(p.fd, p.buffer, false);
                p.buffer.clear();
                p.discarding = false;
            } else if (!p.discarding) {
                // A line of exactly 4,096 bytes still passes. One more byte switches to
                // discarding, which lasts until the newline and then reports the line once as too
                // long.
                if (p.buffer.size() >= kMaxLine) {
                    p.discarding = true;
                    p.buffer.clear();
                } else {
                    p.buffer.push_back(c);
                }
            }
        }
    }
}

void ControlSocket::service(int timeout_ms, const LineFn& on_line, const std::function<bool(int fd)>& in_use) {
    if (listen_fd_ < 0) return;
    for (Peer& p : peers_)
        if (p.hung_up && !in_use(p.fd)) {
            ::close(p.fd);
            p.fd = -1;
        }
    std::erase_if(peers_, [](const Peer& p) { return p.fd < 0; });
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    // POLLOUT is asked for only while replies wait; a writable socket would otherwise end the wait
    // at once.
    for (const Peer& p : peers_)
        if (!p.hung_up) fds.push_back({p.fd, static_cast<short>(POLLIN | (p.out.empty() ? 0 : POLLOUT)), 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    // Accepting may move the peers_ vector, so the loop below looks each peer up by descriptor.
    // Peers accepted now are read in the next call.
    if (fds[0].revents) accept_peers();
    for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Peer* p = peer(fds[i].fd);
        if (!p) continue;
        if (fds[i].revents & POLLOUT) flush(*p);
        // Hang-up and error events go to read_peer as well, where recv reports what happened.
        if (fds[i].revents & ~POLLOUT) read_peer(*p, on_line);
    }
}

ControlSocket::Peer* ControlSocket::peer(int fd) {
    for (Peer& p : peers_)
        if (p.fd == fd) return &p;
    return nullptr;
}

// Also false for a descriptor that is no longer in the list.
bool ControlSocket::connected(int fd) const {
    for (const Peer& p : peers_)
        if (p.fd == fd) return !p.dropped;
    return false;
}

void ControlSocket::flush(Peer& p) {
    size_t done = 0;
    while (done < p.out.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(p.fd, p.out.data() + done, p.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        p.hung_up = true;  // the peer is gone
        p.out.clear();
        return;
    }
    // Only the part the kernel took is removed; the rest goes out when service sees POLLOUT.
    p.out.erase(0, done);
}

void ControlSocket::drop(int fd, const char* why) {
    Peer* p = peer(fd);
    if (!p || p->hung_up) return;
    std::fprintf(stderr, "[control] client dropped: %s\n", why);
    ::shutdown(p->fd, SHUT_RDWR);
    p->hung_up = true;
    p->dropped = true;
    p->out.clear();
    p->buffer.clear();
}

bool ControlSocket::send(int fd, const std::string& text) {
    Peer* p = peer(fd);
    if (!p || p->hung_up) return false;
    if (p->out.size() + text.size() > kMaxOutgoing) {
        // A flush is tried before giving up, since the peer may have read in the meantime.
        flush(*p);
        if (p->hung_up) return false;
        if (p->out.size() + text.size() > kMaxOutgoing) {
            drop(fd, "its replies were not read");
            return false;
        }
    }
    p->out += text;
    flush(*p);
    return !p->hung_up;
}

}  // namespace tessel
