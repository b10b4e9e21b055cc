// A client of the console service as the web server relays it: the
// browser's upgrade request with its headers, then WebSocket frames; and the
// service itself, started on a socket of the test's own.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "session_store.h"

namespace pt {

inline const char *const kSocket = "/tmp/pellucor-test/console.sock";
inline const char *const kHosts = "(?i)^(localhost|127\\.0\\.0\\.1|nas\\.example\\.lan)(:[0-9]+)?$";
// Waiting for what a shell prints; generous, since the machine may be busy.
inline constexpr int kWaitMs = 30'000;

struct Login_Session {
    std::string token, csrf;
};

inline Login_Session New_Session()
{
    char token[33], csrf[33];
    EXPECT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);
    return {token, csrf};
}

// A WebSocket client that talks to the service's socket directly.
class Client {
public:
    struct Request {
        std::string path = "/console/ws";
        std::string name = "box";
        std::string id = "console-one";
        std::string host = "127.0.0.1:8080";
        std::string origin = "http://127.0.0.1:8080";
        std::string cookie;  // the Cookie header; empty: none
    };

    ~Client() { Drop(); }

    // The HTTP status of the reply to the upgrade request.
    int Connect(const Request &r)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, kSocket);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
        std::string head = "GET " + r.path + "?name=" + r.name + "&id=" + r.id + " HTTP/1.1\r\n";
        if (!r.host.empty()) head += "Host: " + r.host + "\r\n";
        if (!r.origin.empty()) head += "Origin: " + r.origin + "\r\n";
        if (!r.cookie.empty()) head += "Cookie: theme=dark; " + r.cookie + "\r\n";
        head +=
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        Send_Raw(head);
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!Fill()) return -1;
        size_t end = buf_.find("\r\n\r\n");
        int status = atoi(buf_.c_str() + 9);
        if (status == 101) {
            EXPECT_NE(buf_.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
        }
        buf_.erase(0, end + 4);
        framed_ = true;
        return status;
    }

    // Connects with a live session and sends the first message.
    void Open(const Request &r, const Login_Session &s, int cols = 80, int rows = 24)
    {
        Request with = r;
        with.cookie = "nas_sid=" + s.token;
        ASSERT_EQ(Connect(with), 101);
        Send(1, "{\"csrf\":\"" + s.csrf + "\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) +
                    "}");
    }

    void Send(int op, const std::string &data)
    {
        std::string f;
        f += static_cast<char>(0x80 | op);
        if (data.size() < 126) {
            f += static_cast<char>(0x80 | data.size());
        } else {
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(data.size() >> 8);
            f += static_cast<char>(data.size() & 0xff);
        }
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i & 3]);
        Send_Raw(f);
    }
    void Type(const std::string &keys) { Send(2, keys); }
    // Sends bytes (whole frames of frame_size each) times over without
    // reading anything back, until all is sent or the service has stopped
    // taking them for a while; the frame begun is finished.
    size_t Push(const std::string &bytes, size_t frame_size, size_t times)
    {
        size_t sent = 0;
        for (size_t i = 0; i < times; ++i) {
            for (size_t off = 0; off < bytes.size();) {
                ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                    sent += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN) return sent;
                pollfd p = {fd_, POLLOUT, 0};
                if (poll(&p, 1, 2000) == 0) {
                    size_t rest = (frame_size - off % frame_size) % frame_size;
                    Send_Raw(bytes.substr(off, rest));
                    return sent + rest;
                }
            }
        }
        return sent;
    }
    static std::string Frame(int op, const std::string &data)
    {
        std::string f;
        f += static_cast<char>(0x80 | op);
        f += static_cast<char>(0x80 | data.size());
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i & 3]);
        return f;
    }
    void Close(uint16_t code) { Send(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)}); }
    // Gone without a word, as a browser tab that is killed.
    void Drop()
    {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Reads frames until the terminal's text holds what, or a control
    // message does (true), or the connection ends or the wait runs out.
    bool Wait_For(const std::string &what, bool in_control = false)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            Parse();
            if ((in_control ? control : terminal).find(what) != std::string::npos) return true;
            if (closed || std::chrono::steady_clock::now() > until) return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 200) > 0 && !Fill()) closed = true;
        }
    }

    // Reads frames until the binary messages hold n bytes in all (true), or
    // the connection ends or the wait runs out.
    bool Wait_Bytes(size_t n)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            Parse();
            if (terminal.size() >= n) return true;
            if (closed || std::chrono::steady_clock::now() > until) return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 200) > 0 && !Fill()) closed = true;
        }
    }
    // Waits for the service's close frame or the end of the connection.
    bool Wait_Closed()
    {
        Wait_For("\x01never\x02");
        return closed;
    }

    std::string terminal, control;  // binary and text messages, in order
    bool closed = false;
    uint16_t close_code = 0;
    std::string close_reason;

private:
    // Reads while it waits to send: a service that is held up sending must
    // not hold this client up in turn.
    void Send_Raw(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) return;
            pollfd p = {fd_, POLLIN | POLLOUT, 0};
            if (poll(&p, 1, kWaitMs) <= 0) return;
            if (p.revents & POLLIN) {
                if (!Fill()) return;
                if (framed_) Parse();
            }
        }
    }
    bool Fill()
    {
        char b[65536];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    void Parse()
    {
        size_t at = 0;
        for (;;) {
            size_t left = buf_.size() - at;
            if (left < 2) break;
            auto *p = reinterpret_cast<const unsigned char *>(buf_.data() + at);
            size_t len = p[1] & 0x7f, head = 2;
            if (len == 126) {
                if (left < 4) break;
                len = size_t{p[2]} << 8 | p[3];
                head = 4;
            } else if (len == 127) {
                if (left < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
                head = 10;
            }
            if (left < head + len) break;
            std::string data = buf_.substr(at + head, len);
            int op = p[0] & 0x0f;
            at += head + len;
            if (op == 2) terminal += data;
            if (op == 1) control += data + "\n";
            if (op == 8) {
                closed = true;
                if (data.size() >= 2) {
                    close_code = static_cast<uint16_t>(static_cast<unsigned char>(data[0]) << 8 |
                                                       static_cast<unsigned char>(data[1]));
                    close_reason = data.substr(2);
                }
            }
        }
        buf_.erase(0, at);
    }

    int fd_ = -1;
    bool framed_ = false;  // past the handshake's reply
    std::string buf_;
};

// The service as the web server starts it, on a socket of the test's own.
class Console_Service {
public:
    explicit Console_Service(const char *linger = "60")
    {
        pid_ = fork();
        if (pid_ == 0) {
            setenv("NAS_HOST_NAMES", kHosts, 1);
            execl(PELLUCOR_CONSOLE_PATH, "pellucor-console", "--listen", kSocket, "--linger", linger,
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !Exists(kSocket); ++i) usleep(10'000);
    }
    ~Console_Service()
    {
        if (pid_ < 0) return;
        // A clean end: every shell ended, nothing leaked (the sanitizers' exit status).
        kill(pid_, SIGTERM);
        int status = -1;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    pid_t Pid() const { return pid_; }
    // Killed outright, as the OOM killer or an administrator's kill -9 does.
    void Kill()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The service's child processes (zombies included).
    int Children() const
    {
        int n = 0;
        for (const auto &entry : List_Dir("/proc")) {
            if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string status = Read_File("/proc/" + entry + "/status");
            size_t at = status.find("\nPPid:");
            n += at != std::string::npos && atol(status.c_str() + at + 6) == pid_;
        }
        return n;
    }
    // Descriptors the service holds open.
    int Open_Fds() const { return static_cast<int>(List_Dir("/proc/" + std::to_string(pid_) + "/fd").size()); }
    // Pseudo-terminals the service holds open.
    int Open_Terminals() const
    {
        int n = 0;
        std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto &fd : List_Dir(dir)) {
            char target[256] = {};
            if (readlink((dir + "/" + fd).c_str(), target, sizeof target - 1) > 0 && strstr(target, "ptmx")) ++n;
        }
        return n;
    }
    long Rss_Kib(const char *field = "VmRSS:") const
    {
        std::string status = Read_File("/proc/" + std::to_string(pid_) + "/status");
        size_t at = status.find(field);
        return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(field));
    }
    // The most the service ever held.
    long Peak_Rss_Kib() const { return Rss_Kib("VmHWM:"); }

private:
    pid_t pid_ = -1;
};

template <typename Pred>
bool Eventually(Pred pred)
{
    for (int i = 0; i < kWaitMs / 50; ++i) {
        if (pred()) return true;
        usleep(50'000);
    }
    return pred();
}


}  // namespace pt
