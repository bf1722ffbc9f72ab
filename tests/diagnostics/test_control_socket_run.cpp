// The fixture program driven over its control socket, as a client would:
// the guest held between commands, frames stepped by advance, memory read
// back, captures into the socket's folder, quit; and the socket's folder and
// peer checks; and the socket itself, lines, replies and refusals, in this
// process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/control_socket.h"
#include "support/fixture_run.h"
#include "support/guest_testbed.h"
#include "support/isolated_scenario.h"
#include "support/joined_thread.h"

namespace fs = std::filesystem;

namespace {

using tessel::testbed::FixtureRun;
using tessel::testbed::JoinedThread;

// One connection to the control socket.
class Client {
public:
    explicit Client(const fs::path& socket) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends one request line and returns the reply line ("" after 20 s or a hang-up).
    std::string ask(const std::string& line) {
        const std::string out = line + "\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "";
        return read_line(20000);
    }
    std::string read_line(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char b[4096];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return "";
            buf_.append(b, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }

// The number after "key": in a reply.
long number_of(const std::string& reply, const std::string& key) {
    const size_t at = reply.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stol(reply.substr(at + key.size() + 3));
}

// Asks the host on socket to quit: what frees a host thread when a test
// leaves early (a failed ASSERT) before its own quit.
std::function<void()> quit_host(const fs::path& socket) {
    return [socket] {
        Client c(socket);
        if (c.connected()) c.ask("end\tquit");
    };
}

}  // namespace

TEST(ControlSocketRun, SteppedSessionOverTheSocket) {
    tessel::testbed::TempDir dir;
    const fs::path folder = dir.path() / "ctl";
    const fs::path socket = folder / "s";
    FixtureRun r;
    JoinedThread host(
        [&] {
            r = tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), "TESSEL_FIXTURE_MODE=draw",
                                                    "--headless --control-socket '" + socket.string() + "'");
        },
        quit_host(socket));
    {
        Client c(socket);
        ASSERT_TRUE(c.connected());
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(socket.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        const std::string s1 = c.ask("1\tstatus");
        EXPECT_TRUE(has(s1, "\"ok\":true,\"error\":null")) << s1;
        EXPECT_TRUE(has(s1, "\"paused\":true")) << s1;
        EXPECT_EQ(number_of(s1, "main_task_state"), 1) << s1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string s2 = c.ask("2\tstatus");
        long frame = number_of(s1, "guest_frame");
        EXPECT_EQ(number_of(s2, "guest_frame"), frame) << s2;

        // Single ticks until the game has set up and drawn its first frame
        // (its set-up waits for the engine, which works in host frames).
        long ticks = 0;
        while (frame < 1 && ticks < 30) {
            std::string line = "w";
            line += std::to_string(ticks);
            line += "\tadvance\t1\t10000";
            const std::string step = c.ask(line);
            ++ticks;
            frame = number_of(step, "guest_frame");
        }
        ASSERT_GE(frame, 1);
        const std::string adv = c.ask("3\tadvance\t3\t10000");
        EXPECT_TRUE(has(adv, "\"result\":{\"ticks_advanced\":3,\"input_sequence\":0}")) << adv;
        EXPECT_EQ(number_of(adv, "platform_ticks"), ticks + 3) << adv;
        const long after = number_of(adv, "guest_frame");
        EXPECT_EQ(after, frame + 3) << adv;
        const std::string rd = c.ask("4\tread\t0x3f0000\t4");
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08lx", after);
        EXPECT_TRUE(has(rd, std::string("\"result\":{\"ea\":4128768,\"hex\":\"") + hex + "\"}")) << rd;

        // An injected tap, traced: the game takes it and the run completes
        // with its sequence; the trace holds its submitted and completed records.
        EXPECT_TRUE(has(c.ask("t\ttrace\tt.ndjson\tinput"), "\"ok\":true"));
        const std::string in = c.ask("i\tinput\t1\t128\t128\t1\t30\t10000");
        EXPECT_TRUE(has(in, "\"ok\":true")) << in;
        EXPECT_TRUE(has(in, "\"input_sequence\":1}")) << in;

        const std::string cap = c.ask("5\tcapture\tf.ppm");
        EXPECT_TRUE(has(cap, "\"ok\":true")) << cap;
        EXPECT_EQ(tessel::testbed::slurp(folder / "f.ppm").substr(0, 2), "P6");
        EXPECT_TRUE(has(c.ask("6\tcapture\t../x"), "\"error\":\"invalid_arguments\""));
        EXPECT_TRUE(has(c.ask("7\tcapture\tf.ppm"), "\"error\":\"output_exists\""));
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
        EXPECT_TRUE(has(c.ask("p1\tpause"), "\"ok\":true"));
        const std::string prov = c.ask("p2\tprovenance\tp.json");
        EXPECT_TRUE(has(prov, "\"result\":{\"path\":\"" + (folder / "p.json").string() + "\"}")) << prov;
        EXPECT_EQ(tessel::testbed::slurp(folder / "p.json").substr(0, 1), "{");
        // A line past the limit is refused; the session goes on.
        // Its reply names no request: not even the one before it.
        const std::string too_long = c.ask("8\t" + std::string(5000, 'a'));
        EXPECT_TRUE(has(too_long, "\"id\":\"\",")) << too_long;
        EXPECT_TRUE(has(too_long, "\"error\":\"invalid_arguments\"")) << too_long;
        EXPECT_TRUE(has(c.ask("9\tquit"), "\"ok\":true"));
    }
    host.join();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(socket));
    const std::string trace = tessel::testbed::slurp(folder / "t.ndjson");
    const size_t submitted = trace.find("\"phase\":\"submitted\",\"input_sequence\":1,");
    ASSERT_NE(submitted, std::string::npos) << trace;
    // The submission comes from the host, at no guest pc.
    const size_t line_start = trace.rfind('\n', submitted) + 1;
    const std::string line = trace.substr(line_start, trace.find('\n', submitted) - line_start);
    EXPECT_TRUE(has(line, ",\"task_id\":0,\"guest_pc\":0,")) << line;
    EXPECT_TRUE(has(trace, "\"phase\":\"completed\",\"input_sequence\":1")) << trace;
}

TEST(ControlSocketRun, OpenFolderOrForeignPeerIsRefused) {
    tessel::testbed::TempDir dir;
    const fs::path folder = dir.path() / "open";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const FixtureRun r = tessel::testbed::run_fixture_binary(
        TESSEL_FIXTURE_BINARY, dir.path(), "", "--headless --control-socket '" + (folder / "s").string() + "'");
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_TRUE(r.has("[control] control socket folder " + folder.string() + " must belong to this user")) << r.err;
    EXPECT_FALSE(fs::exists(folder / "s"));

    if (::getuid() != 0) GTEST_SKIP() << "a peer of another user needs root to start";
    // A peer of another user id gets no answer, even with the folder and
    // socket opened up to it after the start.
    const fs::path socket = dir.path() / "ctl" / "s";
    FixtureRun run;
    JoinedThread host(
        [&] {
            run = tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), "",
                                                      "--headless --control-socket '" + socket.string() + "'");
        },
        quit_host(socket));
    {
        Client owner(socket);
        ASSERT_TRUE(owner.connected());
        ::chmod(dir.path().c_str(), 0711);
        ::chmod(socket.parent_path().c_str(), 0711);
        ::chmod(socket.c_str(), 0666);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            Client foreign(socket);
            if (!foreign.connected()) ::_exit(4);
            ::_exit(foreign.ask("1\tstatus").empty() ? 0 : 5);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(has(owner.ask("2\tstatus"), "\"ok\":true"));
        owner.ask("3\tquit");
    }
    host.join();
    EXPECT_EQ(run.code, 0) << run.out << run.err;
}

// A client that sends request after request and never reads a reply fills
// only its own outgoing buffer and is dropped; another client is answered
// at once and the guest goes on stepping.
TEST(ControlSocketRun, ClientThatNeverReadsIsDroppedAlone) {
    tessel::testbed::TempDir dir;
    const fs::path socket = dir.path() / "ctl" / "s";
    FixtureRun r;
    JoinedThread host(
        [&] {
            r = tessel::testbed::run_fixture_binary(TESSEL_FIXTURE_BINARY, dir.path(), "TESSEL_FIXTURE_MODE=draw",
                                                    "--headless --control-socket '" + socket.string() + "'");
        },
        quit_host(socket));
    {
        Client flood(socket), other(socket);
        ASSERT_TRUE(flood.connected() && other.connected());
        ASSERT_TRUE(has(other.ask("0\tstatus"), "\"ok\":true"));
        // Status requests of distinct ids, sent without waiting, until the
        // host stops taking them (it dropped this client) or 30 s pass.
        std::string lines;
        for (int i = 0; i < 200; ++i) {
            lines += 'f';
            lines += std::to_string(i);
            lines += "\tstatus\n";
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool refused = false;
        while (!refused && std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::send(flood.fd(), lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) refused = true;
            if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(refused) << "the flooding client was never dropped";

        const auto asked = std::chrono::steady_clock::now();
        const std::string status = other.ask("1\tstatus");
        EXPECT_TRUE(has(status, "\"ok\":true")) << status;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        const long before = number_of(status, "platform_ticks");
        const std::string adv = other.ask("2\tadvance\t2\t10000");
        EXPECT_TRUE(has(adv, "\"result\":{\"ticks_advanced\":2,")) << adv;
        EXPECT_EQ(number_of(adv, "platform_ticks"), before + 2) << adv;
        EXPECT_TRUE(has(other.ask("3\tquit"), "\"ok\":true"));
    }
    host.join();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has("[control] client dropped: its replies were not read")) << r.err;
}

// ---- the socket itself, in this process -------------------------------------------

namespace {

struct Line {
    int fd;
    std::string text;
    bool too_long;
};

// Serves the socket until `want` lines came in all (200 rounds of at most
// 50 ms: a bound, never a wait for a result).
void serve_until(tessel::ControlSocket& s, std::vector<Line>& got, size_t want,
                 const std::function<bool(int)>& in_use = [](int) { return false; }) {
    const auto on_line = [&](int fd, const std::string& text, bool too_long) { got.push_back({fd, text, too_long}); };
    for (int i = 0; i < 200 && got.size() < want; ++i) s.service(50, on_line, in_use);
}

void send_all(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A client that sends one line, which the socket takes in, and closes.
void line_then_hang_up(tessel::ControlSocket& s, const fs::path& path, const std::string& line, std::vector<Line>& got) {
    Client c(path);
    ASSERT_TRUE(c.connected());
    send_all(c.fd(), line);
    serve_until(s, got, 1);
}

}  // namespace

// Lines are split at newlines; a line of 4,096 bytes is read, one byte more
// is passed on as too long without its text; the text after the last newline
// waits for its own. A reply reaches the client; a dropped client gets
// nothing more and reads the end of the stream.
TEST(ControlSocket, LinesRepliesAndADrop) {
    tessel::testbed::TempDir dir;
    const fs::path path = dir.path() / "ctl" / "s";
    std::string error;
    {
        tessel::ControlSocket s;
        ASSERT_TRUE(s.open(path.string(), error)) << error;
        EXPECT_EQ(s.folder(), path.parent_path());
        struct stat st {};
        ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "a missing folder is made private";
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        Client c(path);
        ASSERT_TRUE(c.connected());
        send_all(c.fd(), "status\n" + std::string(4096, 'a') + "\n" + std::string(4097, 'b') + "\nstep 1\npartial");
        std::vector<Line> got;
        serve_until(s, got, 4);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].text, "status");
        EXPECT_FALSE(got[0].too_long);
        EXPECT_EQ(got[1].text, std::string(4096, 'a'));
        EXPECT_FALSE(got[1].too_long);
        EXPECT_EQ(got[2].text, "");
        EXPECT_TRUE(got[2].too_long);
        EXPECT_EQ(got[3].text, "step 1");
        EXPECT_FALSE(got[3].too_long);
        send_all(c.fd(), "\n");
        serve_until(s, got, 5);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[4].text, "partial");
        const int peer = got[0].fd;
        for (const Line& l : got) EXPECT_EQ(l.fd, peer);

        EXPECT_TRUE(s.connected(peer));
        EXPECT_TRUE(s.send(peer, "reply one\n"));
        EXPECT_EQ(c.read_line(20000), "reply one");
        EXPECT_TRUE(s.send(peer, "reply two\n"));
        EXPECT_EQ(c.read_line(20000), "reply two") << "nothing of the first reply is sent again";
        EXPECT_TRUE(s.send(peer, "k")) << "a reply of a single byte is sent like any other";
        EXPECT_TRUE(s.send(peer, "\n"));
        EXPECT_EQ(c.read_line(20000), "k");
        testing::internal::CaptureStderr();
        s.drop(peer, "a test asked");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[control] client dropped: a test asked\n");
        EXPECT_FALSE(s.connected(peer));
        EXPECT_FALSE(s.send(peer, "never\n"));
        EXPECT_EQ(c.read_line(20000), "") << "the stream ended";
        EXPECT_FALSE(s.send(-5, "x\n")) << "no such peer";
    }
    EXPECT_FALSE(fs::exists(path)) << "the socket file goes with the socket";
}

// A client that hung up keeps its descriptor while a request of it waits,
// and is let go at the first service after that.
// A socket on descriptor 0 (a host started with stdin closed) is closed and
// its file removed like any other.
TEST(ControlSocket, ASocketOnDescriptorZeroIsRemovedAtTheEnd) {
    tessel::testbed::TempDir dir;
    const fs::path path = dir.path() / "ctl" / "s";
    const int saved_stdin = ::dup(0);
    ASSERT_GE(saved_stdin, 0);
    ::close(0);
    bool on_zero = false;
    {
        std::string error;
        tessel::ControlSocket s;
        const bool opened = s.open(path.string(), error);
        on_zero = opened && ::fcntl(0, F_GETFD) != -1;
        EXPECT_TRUE(opened) << error;
    }
    const bool zero_still_open = ::fcntl(0, F_GETFD) != -1;
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ASSERT_TRUE(on_zero) << "the socket took descriptor 0";
    EXPECT_FALSE(zero_still_open);
    EXPECT_FALSE(fs::exists(path));
}

// One service reads at most 64 KiB of a peer: the line after them waits for
// the next service.
TEST(ControlSocket, OneServiceReadsAtMost64KiBOfAPeer) {
    tessel::testbed::TempDir dir;
    const fs::path path = dir.path() / "ctl" / "s";
    std::string error;
    tessel::ControlSocket s;
    ASSERT_TRUE(s.open(path.string(), error)) << error;
    Client c(path);
    ASSERT_TRUE(c.connected());
    std::vector<Line> got;
    const auto on_line = [&](int fd, const std::string& text, bool too_long) { got.push_back({fd, text, too_long}); };
    const auto in_use = [](int) { return false; };
    for (int i = 0; i < 3; ++i) s.service(10, on_line, in_use);  // the peer is taken in
    std::string lines;
    for (int i = 0; i < 16; ++i) lines += std::string(4095, static_cast<char>('a' + i)) + "\n";
    ASSERT_EQ(lines.size(), tessel::ControlSocket::kMaxReadPerService);
    send_all(c.fd(), lines + "z\n");
    s.service(50, on_line, in_use);
    EXPECT_EQ(got.size(), 16u);
    serve_until(s, got, 17);
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(got[16].text, "z");
}

// A reply to a peer that closed before any service saw it finds the peer
// gone: the send fails, and so does every later one.
TEST(ControlSocket, AReplyToAPeerThatClosedFails) {
    tessel::testbed::TempDir dir;
    const fs::path path = dir.path() / "s";
    std::string error;
    tessel::ControlSocket s;
    ASSERT_TRUE(s.open(path.string(), error)) << error;
    std::vector<Line> got;
    line_then_hang_up(s, path, "status\n", got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(s.send(got[0].fd, "reply\n"));
    EXPECT_FALSE(s.send(got[0].fd, "another\n"));
}

TEST(ControlSocket, AHungUpPeerIsClosedOnceNoRequestWaits) {
    tessel::testbed::TempDir dir;
    const fs::path path = dir.path() / "s";
    std::string error;
    tessel::ControlSocket s;
    ASSERT_TRUE(s.open(path.string(), error)) << error;
    std::vector<Line> got;
    line_then_hang_up(s, path, "quit\n", got);
    ASSERT_EQ(got.size(), 1u);
    const int peer = got[0].fd;
    // Served until the hang-up is seen, while the request still waits.
    const auto on_line = [&](int fd, const std::string& text, bool too_long) { got.push_back({fd, text, too_long}); };
    for (int i = 0; i < 5; ++i) s.service(50, on_line, [](int) { return true; });
    EXPECT_TRUE(s.connected(peer)) << "hung up, not dropped: its request is still answered";
    EXPECT_FALSE(s.send(peer, "late\n")) << "nothing reaches a peer that hung up";
    // Dropping a peer that hung up, or a descriptor that is no peer, says
    // nothing and leaves the waiting request its answer.
    testing::internal::CaptureStderr();
    s.drop(peer, "too late");
    s.drop(-5, "no such peer");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(s.connected(peer));
    s.service(0, on_line, [](int) { return false; });
    EXPECT_FALSE(s.connected(peer));
    EXPECT_EQ(got.size(), 1u);
}

// Where the socket cannot go: an empty or too long path, a folder open to
// others, a file where the folder should be, a file (not a socket) at the
// path, which stays as it was. An old socket of this user is replaced. Opened
// or refused, the process's file mask is left as it was.
TEST(ControlSocket, RefusedPlacesAndAReplacedOldSocket) {
    // A mask of its own, so what an earlier open left behind cannot hide a change.
    const mode_t mask = 027;
    struct MaskGuard {
        mode_t saved = ::umask(027);
        ~MaskGuard() { ::umask(saved); }
    } guard;
    auto mask_now = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    };
    tessel::testbed::TempDir dir;
    const fs::path open_folder = dir.path() / "open";
    fs::create_directories(open_folder);
    ::chmod(open_folder.c_str(), 0750);
    const fs::path file_folder = dir.path() / "file";
    std::ofstream(file_folder) << "x";
    const fs::path taken = dir.path() / "taken";
    std::ofstream(taken) << "keep";
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"", "control socket path is empty or too long for a socket address: "},
        {dir.path().string() + "/" + std::string(108, 's'), "control socket path is empty or too long"},
        {(open_folder / "s").string(), "control socket folder " + open_folder.string() +
                                           " must belong to this user and give no access to group or others (mode "
                                           "0700)"},
        {(file_folder / "s").string(), "control socket folder " + file_folder.string() + " is not a folder"},
        {(dir.path() / "no" / "such" / "s").string(), "control socket folder " + (dir.path() / "no" / "such").string() +
                                                          " cannot be made: " + std::strerror(ENOENT)},
        {taken.string(), "control socket " + taken.string() + " cannot be opened: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        tessel::ControlSocket s;
        std::string error;
        EXPECT_FALSE(s.open(c.path, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(s.fd(), -1);
    }
    EXPECT_EQ(tessel::testbed::slurp(taken.string()), "keep");
    EXPECT_EQ(mask_now(), mask);

    const fs::path path = dir.path() / "again";
    std::string error;
    tessel::ControlSocket first;
    ASSERT_TRUE(first.open(path.string(), error)) << error;
    tessel::ControlSocket second;
    ASSERT_TRUE(second.open(path.string(), error)) << error;
    EXPECT_EQ(mask_now(), mask);
    Client c(path);
    ASSERT_TRUE(c.connected());
    send_all(c.fd(), "hello\n");
    std::vector<Line> got;
    serve_until(second, got, 1);
    ASSERT_EQ(got.size(), 1u) << "the new socket took the path";
    EXPECT_EQ(got[0].text, "hello");
}

// With no descriptor left for the socket, the open fails and says why.
TEST(ControlSocket, NoDescriptorLeftIsSaid) {
    tessel::testbed::TempDir dir;
    const std::string path = (dir.path() / "s").string();
    RUN_ISOLATED([&](boot_test::Checks& c) {
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = static_cast<rlim_t>(lowest);
        CHECK_THAT(c, ::setrlimit(RLIMIT_NOFILE, &lim) == 0);
        tessel::ControlSocket s;
        std::string error;
        CHECK_THAT(c, !s.open(path, error));
        CHECK_THAT(c, error == std::string("control socket cannot be made: ") + std::strerror(EMFILE));
        CHECK_THAT(c, s.fd() == -1);
        CHECK_THAT(c, !fs::exists(path));
    });
}
