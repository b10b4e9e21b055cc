// console-rtt: keystroke round trips through the web server and the console
// service, as a browser makes them: a WebSocket to /console/ws, one key per
// frame, timed until the terminal's echo of it comes back. Then memory: it
// opens more consoles and reports what the service and the web server grew.
//
//   console-rtt HOST PORT NAME SESSION CSRF KEYS CONSOLES SERVICE_PID WEB_PID
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

double Now_Ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long Rss_Kib(const char *pid)
{
    FILE *f = fopen((std::string("/proc/") + pid + "/status").c_str(), "re");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
    fclose(f);
    return kib;
}

class Ws {
public:
    Ws(const char *host, int port, const std::string &name, const std::string &id, const std::string &session,
       const std::string &csrf)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &a.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("connect");
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string origin = std::string(host) + ":" + std::to_string(port);
        Raw("GET /console/ws?name=" + name + "&id=" + id + " HTTP/1.1\r\nHost: " + origin + "\r\nOrigin: http://" +
            origin + "\r\nCookie: nas_sid=" + session +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        while (buf_.find("\r\n\r\n") == std::string::npos) Fill();
        if (buf_.compare(0, 12, "HTTP/1.1 101") != 0) Die(("refused: " + buf_.substr(0, 80)).c_str());
        buf_.erase(0, buf_.find("\r\n\r\n") + 4);
        Send(1, "{\"csrf\":\"" + csrf + "\",\"cols\":80,\"rows\":24}");
        Wait("\"attached\"", control_);
    }
    ~Ws() { close(fd_); }

    void Send(int op, const std::string &data)
    {
        std::string f;
        f += static_cast<char>(0x80 | op);
        f += static_cast<char>(0x80 | data.size());
        f.append("\1\2\3\4", 4);
        for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ "\1\2\3\4"[i & 3]);
        Raw(f);
    }
    // Reads frames until the terminal's output since the last call holds what.
    void Wait_Terminal(const std::string &what) { Wait(what, terminal_); }

private:
    [[noreturn]] static void Die(const char *what)
    {
        fprintf(stderr, "console-rtt: %s\n", what);
        exit(1);
    }
    void Raw(const std::string &s)
    {
        if (send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) Die("send");
    }
    void Fill()
    {
        char b[65536];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) Die(("connection ended; service said: " + control_).c_str());
        buf_.append(b, static_cast<size_t>(n));
    }
    void Wait(const std::string &what, std::string &into)
    {
        for (;;) {
            while (buf_.size() >= 2) {
                auto *p = reinterpret_cast<const unsigned char *>(buf_.data());
                size_t len = p[1] & 0x7f, head = 2;
                if (len == 126) {
                    if (buf_.size() < 4) break;
                    len = size_t{p[2]} << 8 | p[3];
                    head = 4;
                } else if (len == 127) {
                    Die("huge frame");
                }
                if (buf_.size() < head + len) break;
                (p[0] & 0x0f) == 2 ? terminal_.append(buf_, head, len) : control_.append(buf_, head, len);
                buf_.erase(0, head + len);
            }
            size_t at = into.find(what);
            if (at != std::string::npos) {
                into.erase(0, at + what.size());
                return;
            }
            Fill();
        }
    }

    int fd_ = -1;
    std::string buf_, terminal_, control_;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 10) {
        fputs("usage: console-rtt HOST PORT NAME SESSION CSRF KEYS CONSOLES SERVICE_PID WEB_PID\n", stderr);
        return 2;
    }
    const char *host = argv[1], *service_pid = argv[8], *web_pid = argv[9];
    int port = atoi(argv[2]), keys = atoi(argv[6]), consoles = atoi(argv[7]);
    std::string name = argv[3], session = argv[4], csrf = argv[5];

    Ws ws(host, port, name, "bench-rtt-0001", session, csrf);
    // Keys go to a cat that reads a line at a time: the echo is the
    // terminal's own, as for a key typed at a prompt.
    ws.Send(2, "echo ready-$((1+1)); cat >/dev/null\n");
    ws.Wait_Terminal("ready-2");
    std::vector<double> rtt;
    for (int i = 0; i < keys; ++i) {
        char key = static_cast<char>('a' + i % 26);
        double t0 = Now_Ms();
        ws.Send(2, std::string(1, key));
        ws.Wait_Terminal(std::string(1, key));
        rtt.push_back(Now_Ms() - t0);
        if (i % 64 == 63) {
            ws.Send(2, "\n");
            ws.Wait_Terminal("\r\n");
        }
    }
    std::sort(rtt.begin(), rtt.end());
    printf("keystroke round trip over %d keys: median %.3f ms, p99 %.3f ms, max %.3f ms\n", keys, rtt[rtt.size() / 2],
           rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)], rtt.back());

    long svc0 = Rss_Kib(service_pid), web0 = Rss_Kib(web_pid);
    std::vector<std::unique_ptr<Ws>> open;
    for (int i = 0; i < consoles; ++i) {
        char id[32];
        snprintf(id, sizeof id, "bench-mem-%04d", i);
        open.push_back(std::make_unique<Ws>(host, port, name, id, session, csrf));
        // A screenful of output in each, so buffers and scrollback are in use.
        open.back()->Send(2, "seq 1 2000 | tail -n 40; echo done-$((1+1))\n");
        open.back()->Wait_Terminal("done-2");
    }
    long svc1 = Rss_Kib(service_pid), web1 = Rss_Kib(web_pid);
    printf("memory per open console over %d consoles: service %.0f KiB, web server %.0f KiB\n", consoles,
           double(svc1 - svc0) / consoles, double(web1 - web0) / consoles);
    printf("service %ld KiB -> %ld KiB, web server %ld KiB -> %ld KiB\n", svc0, svc1, web0, web1);
    for (auto &w : open) w->Send(8, "\x03\xe8");
    ws.Send(2, "\x04");
    ws.Send(8, "\x03\xe8");
    return 0;
}
