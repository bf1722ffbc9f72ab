// The diagnostic control's transport: a Unix-domain stream socket in a
// private folder. The folder is made (mode 0700) when missing; an existing
// one must belong to this user, be no symbolic link and give no access to
// group or others. A peer of another user id is closed unanswered. Requests
// are lines of at most 4,096 bytes.
//
// Every descriptor is non-blocking: replies a peer has not read yet wait in
// its own outgoing buffer, sent as the peer takes them. A peer that lets
// that buffer pass its bound is dropped, and nothing else waits for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessel {

class ControlSocket {
public:
    // One complete request line of a peer; too_long when the line passed
    // the limit (its text is then empty).
    using LineFn = std::function<void(int fd, const std::string& line, bool too_long)>;
    static constexpr size_t kMaxLine = 4096;
    // Replies waiting for one peer to read them; past this the peer is dropped.
    static constexpr size_t kMaxOutgoing = 1u << 20;
    // Bytes read from one peer per service call, so a peer that sends
    // without pause cannot hold the frame loop.
    static constexpr size_t kMaxReadPerService = 64u << 10;

    ControlSocket() = default;
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    bool open(const std::string& path, std::string& error);
    int fd() const { return listen_fd_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Accepts waiting peers and reads what they sent, up to timeout_ms for
    // something to arrive; calls on_line for every complete line. A peer
    // that has hung up is closed once in_use says no request of it waits,
    // so its descriptor cannot pass to a new peer while a reply is due.
    void service(int timeout_ms, const LineFn& on_line, const std::function<bool(int fd)>& in_use);
    // Queues the text for a peer and sends what the peer takes now; false
    // when the peer is gone or was dropped (its buffer would pass the bound).
    bool send(int fd, const std::string& text);
    // Drops a peer: nothing more is read from it or sent to it; its
    // descriptor is closed once no request of it waits.
    void drop(int fd, const char* why);
    // False once the peer was dropped (a peer that merely hung up still
    // has the requests it sent before run).
    bool connected(int fd) const;

private:
    struct Peer {
        int fd;
        std::string buffer;
        bool discarding;  // inside a line that passed the limit
        bool hung_up;     // gone or dropped: nothing more is read or sent
        std::string out;  // replies not yet taken by the peer
        bool dropped;     // dropped by this side
    };
    void accept_peers();
    void read_peer(Peer& p, const LineFn& on_line);
    // Sends what the peer takes of its outgoing buffer without waiting.
    void flush(Peer& p);
    Peer* peer(int fd);

    int listen_fd_ = -1;
    std::string path_;
    std::filesystem::path folder_;
    std::vector<Peer> peers_;
};

}  // namespace tessel
