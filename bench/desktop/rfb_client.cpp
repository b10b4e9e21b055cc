// desktop-rfb: a viewer's side of the desktop, as the page's noVNC makes it:
// a WebSocket to /desktop/ws through the web server (or, with --unix, the
// VNC server's socket itself), the page's token message, then RFB 3.8 with
// security None. It times what a viewer waits for and reports what the
// service spends per desktop.
//
//   desktop-rfb (--unix SOCKET | --ws HOST PORT NAME SESSION CSRF [--session SESSION CSRF]...)
//               [--service PID] [--web PID] [--xvnc PID]
//               [--keys N] [--desktops 1,10,50] [--seconds S] [--tag TEXT] TEST...
//
// TESTs, run in the order given:
//   keys            key press to the update that shows it (median, p99)
//   resize WxH      asks the server for a desktop of that size
//   full            a whole-screen update per encoding: bytes and time
//   memory          the service's RSS and PSS with 0 and more desktops open
//   cpu             the service's CPU while one viewer takes every update
//   shot FILE       what the screen shows, as a PPM picture
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "desktop-rfb: %s\n", what.c_str());
    exit(1);
}

double Now_Ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void Sleep_Ms(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Where to connect, and how.
struct Target {
    std::string unix_path;  // empty: through the web server
    std::string host, name;
    int port = 0;
    // Login sessions and their anti-forgery tokens: the service bounds the
    // desktops of one session, so many desktops take turns among several.
    std::vector<std::pair<std::string, std::string>> sessions;
};

// RFB encodings and pseudo-encodings this viewer knows.
enum : int32_t {
    kRaw = 0,
    kCopyRect = 1,
    kTight = 7,
    kZrle = 16,
    kCursor = -239,
    kDesktopSize = -223,
    kLastRect = -224,
    kExtendedDesktopSize = -308,
    kTightQuality6 = -32 + 6,
    kTightCompress2 = -256 + 2,
};

// What noVNC asks for with its defaults (JPEG quality 6, compression 2).
const std::vector<int32_t> kViewerEncodings = {kTight,          kZrle,   kCopyRect,    kRaw,      kTightQuality6,
                                               kTightCompress2, kCursor, kDesktopSize, kLastRect, kExtendedDesktopSize};

struct Encoding_Choice {
    const char *label;
    std::vector<int32_t> encodings;
};

const Encoding_Choice kFullChoices[] = {
    {"Raw", {kRaw, kDesktopSize, kExtendedDesktopSize, kLastRect}},
    {"ZRLE", {kZrle, kRaw, kDesktopSize, kExtendedDesktopSize, kLastRect}},
    {"Tight lossless", {kTight, kRaw, kTightCompress2, kDesktopSize, kExtendedDesktopSize, kLastRect}},
    {"Tight JPEG q6 (noVNC)",
     {kTight, kRaw, kTightQuality6, kTightCompress2, kDesktopSize, kExtendedDesktopSize, kLastRect}},
};

// One viewer's connection: bytes of the RFB stream in and out, unwrapped
// from WebSocket messages when it goes through the web server.
class Viewer {
public:
    Viewer(const Target &t, const std::string &id, size_t which)
    {
        if (!t.unix_path.empty()) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            if (t.unix_path.size() >= sizeof a.sun_path) Die("socket path too long");
            memcpy(a.sun_path, t.unix_path.data(), t.unix_path.size());
            if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("connect " + t.unix_path);
            return;
        }
        ws_ = true;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(t.port));
        inet_pton(AF_INET, t.host.c_str(), &a.sin_addr);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("connect to the web server");
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto &[session, csrf] = t.sessions[which % t.sessions.size()];
        std::string origin = t.host + ":" + std::to_string(t.port);
        Write("GET /desktop/ws?name=" + t.name + "&id=" + id + " HTTP/1.1\r\nHost: " + origin + "\r\nOrigin: http://" +
              origin + "\r\nCookie: nas_sid=" + session +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        while (raw_.find("\r\n\r\n") == std::string::npos) Receive();
        if (raw_.compare(0, 12, "HTTP/1.1 101") != 0) Die("refused: " + raw_.substr(0, raw_.find("\r\n")));
        raw_.erase(0, raw_.find("\r\n\r\n") + 4);
        Parse();
        Send_Frame(1, "{\"csrf\":\"" + csrf + "\"}");
        while (text_.find("\"attached\"") == std::string::npos) {
            if (text_.find("\"error\"") != std::string::npos) Die("the service said " + text_);
            Pump();
        }
    }
    ~Viewer()
    {
        if (ws_) {
            std::string close_code("\x03\xe8", 2);
            Send_Frame(8, close_code, false);
        }
        close(fd_);
    }
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;

    // The RFB stream's bytes.
    void Send(const std::string &b)
    {
        if (ws_)
            Send_Frame(2, b);
        else
            Write(b);
    }
    uint8_t U8()
    {
        Need(1);
        ++taken_;
        return static_cast<uint8_t>(rfb_[pos_++]);
    }
    uint16_t U16()
    {
        uint16_t hi = U8();
        return static_cast<uint16_t>(hi << 8 | U8());
    }
    uint32_t U32()
    {
        uint32_t hi = U16();
        return hi << 16 | U16();
    }
    std::string Bytes(size_t n)
    {
        Need(n);
        std::string s = rfb_.substr(pos_, n);
        pos_ += n;
        taken_ += n;
        return s;
    }
    void Skip(size_t n)
    {
        while (n > 0) {
            if (pos_ == rfb_.size()) Pump();
            size_t take = std::min(n, rfb_.size() - pos_);
            pos_ += take;
            taken_ += take;
            n -= take;
        }
    }
    // Whether RFB bytes come within ms milliseconds.
    bool Readable(int ms)
    {
        double until = Now_Ms() + ms;
        while (pos_ == rfb_.size()) {
            int left = static_cast<int>(until - Now_Ms());
            if (left <= 0) return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            Pump();
        }
        return true;
    }
    // Bytes taken from the socket so far (with the WebSocket's framing).
    uint64_t Wire_Bytes() const { return wire_; }
    // RFB bytes read so far.
    uint64_t Taken() const { return taken_; }

private:
    void Write(const std::string &s)
    {
        if (send(fd_, s.data(), s.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.size())) Die("send");
    }
    void Send_Frame(int op, const std::string &data, bool must = true)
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
        const char mask[4] = {0x5a, 0x13, 0x77, 0x2c};
        f.append(mask, 4);
        for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i & 3]);
        if (must) {
            Write(f);
        } else {
            ssize_t ignored = send(fd_, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
        }
    }
    void Receive()
    {
        static char b[1 << 18];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) Die(ws_ ? "the connection ended; the service said: " + text_ : "the VNC server closed");
        raw_.append(b, static_cast<size_t>(n));
        wire_ += static_cast<uint64_t>(n);
    }
    // Reads from the socket and moves whole messages' payloads into the
    // RFB buffer (or the text the service says).
    void Pump()
    {
        if (pos_ > (1u << 20) && pos_ == rfb_.size()) {
            rfb_.clear();
            pos_ = 0;
        } else if (pos_ > (8u << 20)) {
            rfb_.erase(0, pos_);
            pos_ = 0;
        }
        Receive();
        Parse();
    }
    void Parse()
    {
        if (!ws_) {
            rfb_.append(raw_);
            raw_.clear();
            return;
        }
        size_t at = 0;
        for (;;) {
            if (raw_.size() - at < 2) break;
            auto *p = reinterpret_cast<const unsigned char *>(raw_.data() + at);
            int op = p[0] & 0x0f;
            if (p[1] & 0x80) Die("the service masked a frame");
            size_t len = p[1] & 0x7f, head = 2;
            if (len == 126) {
                if (raw_.size() - at < 4) break;
                len = size_t{p[2]} << 8 | p[3];
                head = 4;
            } else if (len == 127) {
                if (raw_.size() - at < 10) break;
                len = 0;
                for (int i = 2; i < 10; ++i) len = len << 8 | p[i];
                head = 10;
            }
            if (raw_.size() - at < head + len) break;
            const char *payload = raw_.data() + at + head;
            if (op == 0) op = last_op_;
            if (op == 2) {
                rfb_.append(payload, len);
            } else if (op == 1) {
                text_.append(payload, len);
            } else if (op == 8) {
                std::string reason = len > 2 ? std::string(payload + 2, len - 2) : "";
                Die("the service closed the desktop: " + reason + " " + text_);
            } else if (op == 9) {
                Send_Frame(10, std::string(payload, len));
            }
            if ((p[0] & 0x0f) == 1 || (p[0] & 0x0f) == 2) last_op_ = p[0] & 0x0f;
            at += head + len;
        }
        raw_.erase(0, at);
    }
    void Need(size_t n)
    {
        while (rfb_.size() - pos_ < n) Pump();
    }

    int fd_ = -1;
    bool ws_ = false;
    int last_op_ = 2;
    std::string raw_, rfb_, text_;
    size_t pos_ = 0;
    uint64_t wire_ = 0, taken_ = 0;
};

std::string Be16(unsigned v) { return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)}; }
std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v & 0xffff); }

// What one FramebufferUpdate brought.
struct Update {
    uint64_t bytes = 0;  // of RFB
    uint64_t area = 0;   // pixels in rectangles of pixel data
};

// An RFB session on a viewer's connection.
class Rfb {
public:
    Rfb(const Target &t, const std::string &id, const std::vector<int32_t> &encodings, size_t which = 0)
        : v_(t, id, which)
    {
        std::string version = v_.Bytes(12);
        if (version.compare(0, 4, "RFB ") != 0) Die("not an RFB server: " + version);
        v_.Send("RFB 003.008\n");
        unsigned types = v_.U8();
        if (types == 0) Die("the server refused: " + v_.Bytes(v_.U32()));
        bool none = false;
        for (char c : v_.Bytes(types)) none = none || c == 1;
        if (!none) Die("the server offers no security type None");
        v_.Send(std::string(1, '\1'));
        if (v_.U32() != 0) Die("security None failed");
        v_.Send(std::string(1, '\1'));  // shared
        width_ = v_.U16();
        height_ = v_.U16();
        v_.Skip(16);
        v_.Skip(v_.U32());
        // 32 bits a pixel, 24 of depth, true colour, little-endian.
        std::string pf(4, '\0');
        pf += std::string("\x20\x18\x00\x01", 4) + Be16(255) + Be16(255) + Be16(255) + std::string("\x10\x08\x00", 3);
        pf.append(3, '\0');
        v_.Send(pf);
        Set_Encodings(encodings);
    }

    void Set_Encodings(const std::vector<int32_t> &encodings)
    {
        std::string m = std::string("\x02\x00", 2) + Be16(static_cast<unsigned>(encodings.size()));
        for (int32_t e : encodings) m += Be32(static_cast<uint32_t>(e));
        v_.Send(m);
    }
    void Request(bool incremental)
    {
        v_.Send(std::string(1, '\3') + std::string(1, incremental ? '\1' : '\0') + Be16(0) + Be16(0) + Be16(width_) +
                Be16(height_));
    }
    void Key(uint32_t keysym)
    {
        std::string down = std::string("\x04\x01\x00\x00", 4) + Be32(keysym);
        std::string up = std::string("\x04\x00\x00\x00", 4) + Be32(keysym);
        v_.Send(down + up);
    }
    void Pointer(unsigned x, unsigned y) { v_.Send(std::string("\x05\x00", 2) + Be16(x) + Be16(y)); }
    // Asks for one screen of w x h; the answer comes in an update.
    void Set_Desktop_Size(unsigned w, unsigned h)
    {
        if (!screen_known_) Die("the server sent no screen layout (ExtendedDesktopSize)");
        v_.Send(std::string("\xfb\x00", 2) + Be16(w) + Be16(h) + std::string("\x01\x00", 2) + Be32(screen_id_) +
                Be16(0) + Be16(0) + Be16(w) + Be16(h) + Be32(0));
    }

    // Reads server messages until a whole FramebufferUpdate has come.
    Update Read_Update()
    {
        for (;;) {
            uint8_t type = v_.U8();
            if (type == 0) return Read_Rects();
            if (type == 1) {
                v_.Skip(3);
                v_.Skip(size_t{v_.U16()} * 6);
            } else if (type == 2) {
                // Bell.
            } else if (type == 3) {
                v_.Skip(3);
                v_.Skip(v_.U32());
            } else {
                Die("unknown server message " + std::to_string(type));
            }
        }
    }
    // A whole screen as a new viewer gets it: the server may answer the
    // non-incremental request with the screen's layout alone, and then
    // sends the pixels on the next request.
    Update Full_Update()
    {
        Update total;
        Request(false);
        for (;;) {
            Update u = Read_Update();
            total.bytes += u.bytes;
            total.area += u.area;
            if (total.area >= uint64_t{width_} * height_) return total;
            Request(true);
        }
    }
    bool Readable(int ms) { return v_.Readable(ms); }
    uint64_t Wire_Bytes() const { return v_.Wire_Bytes(); }
    unsigned Width() const { return width_; }
    unsigned Height() const { return height_; }
    int Last_Resize_Status() const { return resize_status_; }
    // Keeps the pixels of Raw rectangles from now on (32 bits each, BGRX).
    void Keep_Pixels(std::string *into) { shot_ = into; }

private:
    size_t Compact_Length()
    {
        size_t len = 0;
        for (int i = 0; i < 3; ++i) {
            uint8_t b = v_.U8();
            len |= size_t{static_cast<uint8_t>(i == 2 ? b : b & 0x7f)} << (7 * i);
            if (i < 2 && !(b & 0x80)) break;
        }
        return len;
    }
    void Tight(unsigned w, unsigned h)
    {
        uint8_t control = v_.U8();
        unsigned kind = control >> 4;
        const size_t tpixel = 3;
        if (kind == 8) {
            v_.Skip(tpixel);
            return;
        }
        if (kind == 9) {
            v_.Skip(Compact_Length());
            return;
        }
        if (kind > 9) Die("unknown Tight compression " + std::to_string(kind));
        uint8_t filter = (kind & 4) ? v_.U8() : 0;
        size_t row = size_t{w} * tpixel;
        if (filter == 1) {
            unsigned colours = v_.U8() + 1u;
            v_.Skip(colours * tpixel);
            row = colours <= 2 ? (w + 7) / 8 : w;
        } else if (filter > 2) {
            Die("unknown Tight filter");
        }
        size_t size = row * h;
        v_.Skip(size < 12 ? size : Compact_Length());
    }
    Update Read_Rects()
    {
        Update u;
        uint64_t start = v_.Taken() - 1;
        v_.Skip(1);
        unsigned rects = v_.U16();
        for (unsigned i = 0; i < rects; ++i) {
            unsigned x = v_.U16(), y = v_.U16(), w = v_.U16(), h = v_.U16();
            auto enc = static_cast<int32_t>(v_.U32());
            if (getenv("DESKTOP_RFB_TRACE")) fprintf(stderr, "  rect %u,%u %ux%u enc %d\n", x, y, w, h, enc);
            if (enc == kRaw || enc == kCopyRect || enc == kZrle || enc == kTight) u.area += uint64_t{w} * h;
            switch (enc) {
            case kRaw:
                if (shot_ && x + w <= width_ && y + h <= height_) {
                    shot_->resize(size_t{width_} * height_ * 4);
                    for (unsigned row = 0; row < h; ++row) {
                        std::string line = v_.Bytes(size_t{w} * 4);
                        memcpy(&(*shot_)[(size_t{y + row} * width_ + x) * 4], line.data(), line.size());
                    }
                } else {
                    v_.Skip(size_t{w} * h * 4);
                }
                break;
            case kCopyRect: v_.Skip(4); break;
            case kZrle: v_.Skip(v_.U32()); break;
            case kTight: Tight(w, h); break;
            case kCursor: v_.Skip(size_t{w} * h * 4 + size_t{(w + 7) / 8} * h); break;
            case kDesktopSize:
                width_ = w;
                height_ = h;
                break;
            case kExtendedDesktopSize: {
                unsigned screens = v_.U8();
                v_.Skip(3);
                for (unsigned s = 0; s < screens; ++s) {
                    uint32_t id = v_.U32();
                    v_.Skip(12);
                    if (s == 0) screen_id_ = id;
                }
                screen_known_ = screens > 0;
                if (x == 1) resize_status_ = static_cast<int>(y);
                if (x != 1 || y == 0) {
                    width_ = w;
                    height_ = h;
                }
                break;
            }
            case kLastRect: i = rects; break;
            default: Die("unknown encoding " + std::to_string(enc));
            }
        }
        if (getenv("DESKTOP_RFB_TRACE"))
            fprintf(stderr, "update: %u rects, %llu bytes\n", rects,
                    static_cast<unsigned long long>(v_.Taken() - start));
        u.bytes = v_.Taken() - start;
        return u;
    }

    Viewer v_;
    unsigned width_ = 0, height_ = 0;
    uint32_t screen_id_ = 0;
    bool screen_known_ = false;
    int resize_status_ = -1;
    std::string *shot_ = nullptr;
};

// Takes updates until none comes for quiet_ms, an incremental request
// always outstanding.
void Settle(Rfb &r, int quiet_ms)
{
    while (r.Readable(quiet_ms)) {
        r.Read_Update();
        r.Request(true);
    }
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t at = std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p));
    return v[at];
}

std::string Fmt(const char *f, double a)
{
    char b[64];
    snprintf(b, sizeof b, f, a);
    return b;
}

// Said after each measure's name (how the viewer was connected).
std::string g_tag;

// The table every test adds its rows to: measure, value, goal.
void Row(const std::string &what, const std::string &value, const std::string &goal)
{
    printf("| %-64s | %-30s | %-8s |\n", (what + g_tag).c_str(), value.c_str(), goal.c_str());
    fflush(stdout);
}

struct Options {
    Target target;
    std::string service, web, xvnc;
    int keys = 250, seconds = 20;
    std::vector<int> desktops = {1, 10, 50};
};

void Keys(const Options &o)
{
    Rfb r(o.target, "bench-keys-0001", kViewerEncodings);
    r.Full_Update();
    // X gives the keyboard to the window under the pointer (no window
    // manager): the pointer goes over the xterm, then a comment line is
    // typed at its shell so the keys do nothing but show.
    r.Pointer(300, 200);
    r.Request(true);
    Settle(r, 300);
    r.Key('#');
    Settle(r, 100);
    std::vector<double> ms;
    for (int i = 0; i < o.keys; ++i) {
        double t0 = Now_Ms();
        r.Key('a' + static_cast<uint32_t>(i % 26));
        r.Read_Update();
        ms.push_back(Now_Ms() - t0);
        r.Request(true);
        // Whatever else the key drew comes before the next key's clock starts.
        Settle(r, 25);
        if (i % 60 == 59) {
            r.Key(0xff0d);  // Return
            Settle(r, 100);
            r.Key('#');
            Settle(r, 100);
        }
    }
    Row("key press to its update, median (" + std::to_string(o.keys) + " presses)", Fmt("%.2f ms", Percentile(ms, 0.5)),
        "< 20 ms");
    Row("key press to its update, p99", Fmt("%.2f ms", Percentile(ms, 0.99)), "< 60 ms");
    Row("key press to its update, max", Fmt("%.2f ms", Percentile(ms, 1.0)), "");
}

void Resize(const Options &o, unsigned w, unsigned h)
{
    Rfb r(o.target, "bench-size-0001", kViewerEncodings);
    r.Request(false);
    r.Read_Update();
    if (r.Width() == w && r.Height() == h) return;
    r.Set_Desktop_Size(w, h);
    r.Request(true);
    for (int i = 0; i < 100 && r.Last_Resize_Status() < 0; ++i) {
        r.Read_Update();
        r.Request(true);
    }
    if (r.Last_Resize_Status() != 0)
        Die("the server refused the size " + std::to_string(w) + "x" + std::to_string(h) + " (status " +
            std::to_string(r.Last_Resize_Status()) + ")");
}

void Full(const Options &o)
{
    int n = 0;
    for (const auto &choice : kFullChoices) {
        Rfb r(o.target, "bench-full-" + std::to_string(1000 + n++), choice.encodings);
        // The first answer brings the screen's layout; the ones timed after
        // are whole screens of what shows then.
        r.Full_Update();
        std::vector<double> ms, bytes;
        for (int i = 0; i < 5; ++i) {
            double t0 = Now_Ms();
            uint64_t wire = r.Wire_Bytes();
            r.Full_Update();
            ms.push_back(Now_Ms() - t0);
            bytes.push_back(static_cast<double>(r.Wire_Bytes() - wire));
        }
        std::string size = std::to_string(r.Width()) + "x" + std::to_string(r.Height());
        Row("full " + size + " update, " + choice.label + " (median of 5)",
            Fmt("%.1f KiB", Percentile(bytes, 0.5) / 1024) + Fmt(", %.1f ms", Percentile(ms, 0.5)), "");
    }
}

// What the screen shows, as a PPM picture: to see what was measured.
void Shot(const Options &o, const std::string &file)
{
    Rfb r(o.target, "bench-shot-0001", {kRaw, kDesktopSize, kExtendedDesktopSize, kLastRect});
    std::string pixels;
    r.Keep_Pixels(&pixels);
    r.Full_Update();
    FILE *f = fopen(file.c_str(), "we");
    if (!f) Die("cannot write " + file);
    fprintf(f, "P6\n%u %u\n255\n", r.Width(), r.Height());
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const char rgb[3] = {pixels[i + 2], pixels[i + 1], pixels[i]};
        fwrite(rgb, 1, 3, f);
    }
    if (fclose(f) != 0) Die("cannot write " + file);
}

struct Memory {
    long rss = -1, pss = -1;
};

Memory Memory_Of(const std::string &pid)
{
    Memory m;
    if (pid.empty()) return m;
    for (const char *file : {"status", "smaps_rollup"}) {
        FILE *f = fopen(("/proc/" + pid + "/" + file).c_str(), "re");
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "VmRSS:", 6) == 0) m.rss = atol(line + 6);
            if (strncmp(line, "Pss:", 4) == 0) m.pss = atol(line + 4);
        }
        fclose(f);
    }
    return m;
}

// Least squares slope of y over x.
double Slope(const std::vector<double> &x, const std::vector<double> &y)
{
    double n = static_cast<double>(x.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void Memory_Pass(const Options &o, const char *label, const std::vector<int32_t> *full_with)
{
    std::vector<std::unique_ptr<Rfb>> open;
    std::vector<double> n, service_rss, service_pss, web_rss;
    auto sample = [&] {
        Sleep_Ms(300);
        Memory s = Memory_Of(o.service), w = Memory_Of(o.web);
        n.push_back(static_cast<double>(open.size()));
        service_rss.push_back(static_cast<double>(s.rss));
        service_pss.push_back(static_cast<double>(s.pss));
        web_rss.push_back(static_cast<double>(w.rss));
        return s;
    };
    std::string counts;
    Memory first = sample();
    for (int target : o.desktops) {
        while (static_cast<int>(open.size()) < target) {
            char id[40];
            snprintf(id, sizeof id, "bench-mem-%c-%04zu", full_with ? 'f' : 'i', open.size());
            open.push_back(std::make_unique<Rfb>(o.target, id, full_with ? *full_with : kViewerEncodings, open.size()));
            if (full_with) {
                open.back()->Full_Update();
            }
        }
        Memory m = sample();
        counts += " " + std::to_string(target) + Fmt(":%.1f", static_cast<double>(m.rss) / 1024);
    }
    if (o.service.empty()) return;
    Row(std::string("service RSS, desktops ") + label + " (MiB at n)",
        Fmt("0:%.1f", static_cast<double>(first.rss) / 1024) + counts, "");
    Row(std::string("service per desktop, ") + label + " (RSS / PSS slope)",
        Fmt("%.0f KiB", Slope(n, service_rss)) + Fmt(" / %.0f KiB", Slope(n, service_pss)), "< 8 MB");
    if (!o.web.empty()) Row(std::string("web server per desktop, ") + label, Fmt("%.0f KiB", Slope(n, web_rss)), "");
}

void Memory_Test(const Options &o)
{
    Memory_Pass(o, "idle", nullptr);
    const std::vector<int32_t> raw = {kRaw, kDesktopSize, kExtendedDesktopSize, kLastRect};
    Memory_Pass(o, "after a full Tight update", &kViewerEncodings);
    Memory_Pass(o, "after a full Raw update", &raw);
}

// User and system time of a process, in clock ticks.
long long Cpu_Ticks(const std::string &pid)
{
    if (pid.empty()) return -1;
    FILE *f = fopen(("/proc/" + pid + "/stat").c_str(), "re");
    if (!f) return -1;
    char b[1024];
    size_t n = fread(b, 1, sizeof b - 1, f);
    fclose(f);
    b[n] = '\0';
    // The fields after the command's name (which may hold spaces): utime
    // and stime are the 12th and 13th after it.
    const char *p = strrchr(b, ')');
    if (!p) return -1;
    long long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

void Cpu(const Options &o)
{
    Rfb r(o.target, "bench-cpu-0001", kViewerEncodings);
    r.Full_Update();
    const std::string self = std::to_string(getpid());
    long long s0 = Cpu_Ticks(o.service), x0 = Cpu_Ticks(o.xvnc), w0 = Cpu_Ticks(o.web), c0 = Cpu_Ticks(self);
    uint64_t b0 = r.Wire_Bytes();
    double t0 = Now_Ms(), until = t0 + o.seconds * 1000.0;
    long updates = 0;
    while (Now_Ms() < until) {
        r.Request(true);
        r.Read_Update();
        ++updates;
    }
    double secs = (Now_Ms() - t0) / 1000;
    long long s1 = Cpu_Ticks(o.service), x1 = Cpu_Ticks(o.xvnc), w1 = Cpu_Ticks(o.web), c1 = Cpu_Ticks(self);
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto pct = [&](long long a, long long b) { return a < 0 || b < 0 ? -1.0 : 100.0 * double(b - a) / tick / secs; };
    Row("video: updates taken / data (" + std::to_string(o.seconds) + " s)",
        Fmt("%.1f a second", double(updates) / secs) +
            Fmt(", %.1f MB/s", static_cast<double>(r.Wire_Bytes() - b0) / 1e6 / secs),
        "");
    if (!o.service.empty()) Row("video: service CPU, % of one core", Fmt("%.1f %%", pct(s0, s1)), "< 10 %");
    if (!o.xvnc.empty()) Row("video: Xvnc CPU, % of one core", Fmt("%.1f %%", pct(x0, x1)), "");
    if (!o.web.empty()) Row("video: web server CPU, % of one core", Fmt("%.1f %%", pct(w0, w1)), "");
    Row("video: this viewer's CPU (it decodes nothing)", Fmt("%.1f %%", pct(c0, c1)), "");
}

[[noreturn]] void Usage()
{
    fputs(
        "usage: desktop-rfb (--unix SOCKET | --ws HOST PORT NAME SESSION CSRF [--session SESSION CSRF]...)\n"
        "                   [--service PID] [--web PID] [--xvnc PID] [--keys N] [--desktops 1,10,50]\n"
        "                   [--seconds S] [--tag TEXT] (keys | resize WxH | full | memory | cpu | shot FILE)...\n",
        stderr);
    exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    int i = 1;
    auto next = [&]() -> std::string {
        if (i >= argc) Usage();
        return argv[i++];
    };
    std::vector<std::string> tests;
    while (i < argc) {
        std::string a = next();
        if (a == "--unix") {
            o.target.unix_path = next();
        } else if (a == "--ws") {
            o.target.host = next();
            o.target.port = atoi(next().c_str());
            o.target.name = next();
            std::string session = next();
            o.target.sessions.emplace_back(session, next());
        } else if (a == "--session") {
            std::string session = next();
            o.target.sessions.emplace_back(session, next());
        } else if (a == "--tag") {
            g_tag = " (" + next() + ")";
        } else if (a == "--service") {
            o.service = next();
        } else if (a == "--web") {
            o.web = next();
        } else if (a == "--xvnc") {
            o.xvnc = next();
        } else if (a == "--keys") {
            o.keys = atoi(next().c_str());
        } else if (a == "--seconds") {
            o.seconds = atoi(next().c_str());
        } else if (a == "--desktops") {
            o.desktops.clear();
            std::string list = next();
            for (size_t at = 0; at < list.size();) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) comma = list.size();
                o.desktops.push_back(atoi(list.substr(at, comma - at).c_str()));
                at = comma + 1;
            }
        } else if (a == "resize" || a == "shot") {
            tests.push_back(a + " " + next());
        } else if (a == "keys" || a == "full" || a == "memory" || a == "cpu") {
            tests.push_back(a);
        } else {
            Usage();
        }
    }
    if (tests.empty() || (o.target.unix_path.empty() && o.target.host.empty()) || o.keys < 1) Usage();
    for (const auto &t : tests) {
        if (t == "keys") {
            Keys(o);
        } else if (t == "full") {
            Full(o);
        } else if (t == "memory") {
            Memory_Test(o);
        } else if (t == "cpu") {
            Cpu(o);
        } else if (t.compare(0, 5, "shot ") == 0) {
            Shot(o, t.substr(5));
        } else {
            unsigned w = 0, h = 0;
            if (sscanf(t.c_str(), "resize %ux%u", &w, &h) != 2) Usage();
            Resize(o, w, h);
        }
    }
    return 0;
}
