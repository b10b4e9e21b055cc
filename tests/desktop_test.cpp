// The desktop relay against real containers: a container of the small
// desktop image (Xvnc on the desktop folder's socket, an xterm on it) and a
// plain busybox one that serves no desktop. The test speaks to the service as
// the web server does, and through it RFB to the container's VNC server.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "console_client.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kContainers = std::string(kApp) + "/containers";

std::string Desktop_Folder(const std::string &name) { return kContainers + "/" + name + "/desktop"; }
std::string Desktop_Socket(const std::string &name) { return Desktop_Folder(name) + "/vnc.sock"; }

// A container of the small desktop image: its init starts Xvnc and the xterm
// once the desktop folder is bound.
void Make_Desktop_Container(const std::string &name, const std::string &address)
{
    Make_Container_Folder(name, "eth0-br", address);
    Run({"tar", "-C", kContainers + "/" + name, "-xJf", PELLUCOR_SMALL_DESKTOP_IMAGE});
    Write_File(kContainers + "/" + name + "/rootfs/init", "#!/bin/sh\nexec /sbin/init\n", 0755);
}

std::string Be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string Be32(uint32_t v) { return Be16(static_cast<uint16_t>(v >> 16)) + Be16(static_cast<uint16_t>(v)); }

// The client side of RFB 3.8 over a relayed connection, as far as the tests
// need it: the handshake, raw updates and the desktop size.
class Rfb {
public:
    struct Rect {
        uint16_t x, y, w, h;
        int32_t encoding;
        std::string data;  // raw pixels
    };

    explicit Rfb(Client &c) : c_(c) {}

    // Version, security "None", a shared ClientInit; the server's size then.
    bool Handshake()
    {
        if (Take(12) != "RFB 003.008\n") return false;
        c_.Type("RFB 003.008\n");
        std::string types = Take(Byte());
        if (types.find('\x01') == std::string::npos) return false;
        c_.Type("\x01");
        if (U32() != 0) return false;
        c_.Type("\x01");  // shared: other viewers stay
        width = U16();
        height = U16();
        Take(16);  // its pixel format: ours follows
        name = Take(U32());
        // 32 bits per pixel, depth 24, little-endian, true colour, red at 16.
        std::string format = std::string("\x00\x00\x00\x00", 4) + "\x20\x18" + std::string("\x00\x01", 2) + Be16(255) +
                             Be16(255) + Be16(255) + "\x10\x08" + std::string(1, '\0') + std::string(3, '\0');
        c_.Type(format);
        // Raw, and the ExtendedDesktopSize pseudo-encoding (-308).
        c_.Type(std::string("\x02\x00", 2) + Be16(2) + Be32(0) + Be32(static_cast<uint32_t>(-308)));
        return !name.empty() || width > 0;
    }
    void Request(bool incremental)
    {
        c_.Type(std::string("\x03", 1) + static_cast<char>(incremental) + Be16(0) + Be16(0) + Be16(width) +
                Be16(height));
    }
    void Set_Size(uint16_t w, uint16_t h)
    {
        c_.Type(std::string("\xfb\x00", 2) + Be16(w) + Be16(h) + std::string("\x01\x00", 2) + Be32(screen) + Be16(0) +
                Be16(0) + Be16(w) + Be16(h) + Be32(0));
    }
    // The next framebuffer update (other server messages are passed over).
    bool Update(std::vector<Rect> &rects)
    {
        rects.clear();
        for (;;) {
            int type = Byte();
            if (type < 0) return false;
            if (type == 0) break;
            if (type == 2) continue;  // bell
            if (type == 3) {          // the server's clipboard
                Take(3);
                Take(U32());
                continue;
            }
            return false;
        }
        Take(1);
        uint16_t n = U16();
        for (uint16_t i = 0; i < n; ++i) {
            Rect r{U16(), U16(), U16(), U16(), static_cast<int32_t>(U32()), {}};
            if (c_.closed && c_.terminal.empty()) return false;
            if (r.encoding == 0) r.data = Take(size_t{r.w} * r.h * 4);
            if (r.encoding == -308) {
                int screens = Byte();
                Take(3);
                for (int k = 0; k < screens; ++k) {
                    uint32_t id = U32();
                    if (k == 0) screen = id;
                    Take(12);
                }
                width = r.w;
                height = r.h;
            }
            rects.push_back(std::move(r));
        }
        return true;
    }

    uint16_t width = 0, height = 0;
    uint32_t screen = 0;  // the id of the server's first screen
    std::string name;

private:
    std::string Take(size_t n)
    {
        if (!c_.Wait_Bytes(n)) return std::string();
        std::string s = c_.terminal.substr(0, n);
        c_.terminal.erase(0, n);
        return s;
    }
    int Byte()
    {
        std::string s = Take(1);
        return s.empty() ? -1 : static_cast<unsigned char>(s[0]);
    }
    uint16_t U16()
    {
        std::string s = Take(2);
        return s.size() < 2
                   ? 0
                   : static_cast<uint16_t>(static_cast<unsigned char>(s[0]) << 8 | static_cast<unsigned char>(s[1]));
    }
    uint32_t U32()
    {
        uint32_t hi = U16();
        return hi << 16 | U16();
    }

    Client &c_;
};

// A listening socket of the test's own where a VNC server would be: the
// server the container might run instead of a real one.
class Fake_Server {
public:
    explicit Fake_Server(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        listen(fd_, 4);
    }
    ~Fake_Server()
    {
        Stop();
        close(fd_);
    }
    // Ends its connection.
    void Stop()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    // Accepts one connection and sends it garbage as fast as it is taken.
    void Flood()
    {
        thread_ = std::thread([this] {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string junk(64 * 1024, '\0');
            for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
            while (!stop_) {
                pollfd p = {c, POLLOUT, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                if (send(c, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
                sent += junk.size();
            }
            close(c);
        });
    }
    std::atomic<size_t> sent{0};

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Desktop : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"desk", "Desk", "u", "yes"}, {"plain", "Plain", "u", "yes"}, {"idle", "Idle", "u", "yes"}});
        Make_Desktop_Container("desk", "10.172.5.2/24");
        Make_Busybox_Container("plain", "eth0-br", "10.172.5.3/24");
        Make_Busybox_Container("idle", "eth0-br", "10.172.5.4/24");
        Write_Settings("desk", "eth0", 0, 1, 0, 0);
        Write_Settings("plain", "eth0", 0, 1, 0, 0);
        Write_Settings("idle", "eth0", 0, 1, 0, 0);
        session = New_Session();
    }
    void TearDown() override { Stop_All_Container(); }

    void Start_Desk()
    {
        ASSERT_EQ(Start_Container("desk", 0), 0);
        if (!Eventually([] { return Exists(Desktop_Socket("desk")); })) {
            std::string out;
            In_Container("desk", "cat /tmp/Xvnc.log; ps; mount | grep desktop; ls -la /mnt/desktop", &out);
            FAIL() << "no VNC server came up:\n" << out;
        }
    }
    static Client::Request To(const std::string &name, const std::string &id = "desktop-one")
    {
        Client::Request r;
        r.path = "/desktop/ws";
        r.name = name;
        r.id = id;
        return r;
    }
    // A console into the container still answers.
    void Expect_Console_Answers(const std::string &name)
    {
        Client console;
        Client::Request r;
        r.name = name;
        console.Open(r, session);
        console.Type("echo $((6*7))\n");
        EXPECT_TRUE(console.Wait_For("42")) << console.terminal;
    }
    // Opens the desktop and goes through the RFB handshake.
    void Attach(Client &client, Rfb &rfb, const std::string &id = "desktop-one")
    {
        client.Open(To("desk", id), session);
        ASSERT_TRUE(client.Wait_For("\"attached\":\"new\"", true)) << client.control;
        ASSERT_TRUE(rfb.Handshake());
    }

    Login_Session session;
};

}  // namespace

TEST_F(Desktop, RefusedBeforeAnyServerIsReached)
{
    Start_Desk();
    Console_Service service;
    const std::string live = "nas_sid=" + session.token;
    struct Case {
        const char *what;
        std::string cookie, origin;
    } cases[] = {
        {"no session", "", "http://127.0.0.1:8080"},
        {"a foreign origin", live, "http://evil.example"},
    };
    for (const auto &c : cases) {
        Client client;
        Client::Request r = To("desk");
        r.cookie = c.cookie;
        r.origin = c.origin;
        EXPECT_EQ(client.Connect(r), 403) << c.what;
    }
    Client client;
    client.Open(To("desk"), {session.token, "0123456789abcdef0123456789abcdef"});
    EXPECT_TRUE(client.Wait_For("\"error\"", true));
    EXPECT_EQ(client.close_code, 1008);
    EXPECT_TRUE(client.terminal.empty()) << "the VNC server was reached";
}

TEST_F(Desktop, WhyThereIsNoDesktopIsSaidInWords)
{
    Console_Service service;
    auto words = [&](const std::string &name) {
        Client client;
        client.Open(To(name), session);
        client.Wait_Closed();
        return client.control;
    };
    EXPECT_NE(words("idle").find("is not running"), std::string::npos);
    EXPECT_NE(words("ghost").find("no container of that name"), std::string::npos);

    Write_Settings("plain", "eth0", 0, 0, 0, 0);
    ASSERT_EQ(Start_Container("plain", 0), 0);
    EXPECT_FALSE(Exists(Desktop_Folder("plain")));
    std::string said = words("plain");
    EXPECT_NE(said.find("VNC remote access is off"), std::string::npos) << said;
    EXPECT_EQ(said.find("again"), std::string::npos) << said;
    Write_Settings("plain", "eth0", 0, 1, 0, 0);
    said = words("plain");
    EXPECT_NE(said.find("restart it to open its desktop"), std::string::npos) << said;
    EXPECT_EQ(said.find("again"), std::string::npos) << said;

    // Started with remote access on: the folder is bound, but busybox serves nothing there.
    ASSERT_EQ(Stop_Container("plain"), 0);
    ASSERT_EQ(Start_Container("plain", 0), 0);
    struct stat st = {};
    ASSERT_EQ(lstat(Desktop_Folder("plain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(st.st_uid, 0u) << "the folder must be the container's root's";
    EXPECT_EQ(In_Container("plain", "grep -q \" /mnt/desktop \" /proc/self/mountinfo && touch /mnt/desktop/made"), 0);
    EXPECT_TRUE(Exists(Desktop_Folder("plain") + "/made"));
    said = words("plain");
    EXPECT_NE(said.find("offers no desktop"), std::string::npos) << said;
    EXPECT_NE(said.find("\"again\":true"), std::string::npos) << "a server on its way up is worth a new try";

    // The folder's inside is the container's: a link there to a socket of
    // the NAS (here the service's own) leads nowhere.
    ASSERT_EQ(symlink(kSocket, Desktop_Socket("plain").c_str()), 0);
    said = words("plain");
    EXPECT_NE(said.find("offers no desktop"), std::string::npos) << said;
    EXPECT_EQ(said.find("attached"), std::string::npos) << said;
}

TEST_F(Desktop, TheServersPixelsArriveAndItsSizeFollowsTheViewer)
{
    Start_Desk();
    Console_Service service;
    Client client;
    Rfb rfb(client);
    Attach(client, rfb);
    EXPECT_EQ(rfb.width, 1280);
    EXPECT_EQ(rfb.height, 800);
    // The first update covers the screen; the xterm is at +40+40 in #1d4e89.
    std::vector<Rfb::Rect> rects;
    // (the xterm may still be on its way: the changes are asked for until it is there)
    rfb.Request(false);
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        ASSERT_TRUE(rfb.Update(rects)) << "no framebuffer update";
        for (const auto &r : rects) {
            if (r.encoding != 0 || r.x > 300 || r.y > 300 || r.x + r.w <= 300 || r.y + r.h <= 300) continue;
            size_t at = (size_t{300u - r.y} * r.w + (300u - r.x)) * 4;
            seen = r.data.size() >= at + 3 && static_cast<unsigned char>(r.data[at]) == 0x89 &&
                   static_cast<unsigned char>(r.data[at + 1]) == 0x4e &&
                   static_cast<unsigned char>(r.data[at + 2]) == 0x1d;
        }
        if (!seen) rfb.Request(true);
    }
    std::string ps;
    In_Container("desk", "ps; cat /tmp/Xvnc.log", &ps);
    EXPECT_TRUE(seen) << "the xterm's colour is not on the screen\n" << ps;

    rfb.Set_Size(1024, 640);
    bool resized = false;
    for (int i = 0; i < 10 && !resized; ++i) {
        rfb.Request(true);
        ASSERT_TRUE(rfb.Update(rects));
        resized = rfb.width == 1024 && rfb.height == 640;
    }
    EXPECT_TRUE(resized);
    // The same session for the next viewer (a reload), at its new size.
    Client again;
    Rfb second(again);
    Attach(again, second, "desktop-two");
    EXPECT_EQ(second.width, 1024);
    EXPECT_EQ(second.height, 640);
}

TEST_F(Desktop, ASlowReaderStallsNothingElse)
{
    Start_Desk();
    Console_Service service;
    long before = service.Rss_Kib();
    Client slow;
    Rfb rfb(slow);
    Attach(slow, rfb);
    // Whole screens asked for again and again, none read: 4 MB each.
    for (int i = 0; i < 100; ++i) rfb.Request(false);
    Client other;
    Rfb fast(other);
    Attach(other, fast, "desktop-two");
    std::vector<Rfb::Rect> rects;
    fast.Request(false);
    EXPECT_TRUE(fast.Update(rects));
    Expect_Console_Answers("desk");
    EXPECT_LT(service.Peak_Rss_Kib() - before, 32 * 1024) << "the unread screens piled up in the service";
}

TEST_F(Desktop, AHostileServerHarmsOnlyItsOwnConnection)
{
    ASSERT_EQ(Start_Container("plain", 0), 0);
    Fake_Server server(Desktop_Socket("plain"));
    server.Flood();
    Console_Service service;
    long before = service.Rss_Kib();
    Client flooded;
    flooded.Open(To("plain"), session);
    ASSERT_TRUE(flooded.Wait_For("\"attached\"", true)) << flooded.control;
    // What it sends reaches its own tab unread and unchanged, as bytes.
    ASSERT_TRUE(flooded.Wait_Bytes(4096));
    EXPECT_EQ(static_cast<unsigned char>(flooded.terminal[1]), (131 + 7) & 0xff);
    // Now the tab reads nothing: the server is read no faster, so all it
    // got rid of is what the buffers on the way hold.
    Expect_Console_Answers("plain");
    EXPECT_LT(server.sent, size_t{16} << 20) << "the service kept reading a server whose tab reads nothing";
    EXPECT_LT(service.Peak_Rss_Kib() - before, 32 * 1024);
    // A server that goes while its container runs: the page may try again.
    server.Stop();
    EXPECT_TRUE(flooded.Wait_Closed());
    EXPECT_EQ(flooded.close_code, 1013);
    EXPECT_EQ(flooded.close_reason, "The VNC server closed the connection.");
}

TEST_F(Desktop, EndsInWordsWithItsContainerOrItsLogin)
{
    Start_Desk();
    Console_Service service;
    {
        Add_Account("owner0", "right-pw", true);
        char token[33], csrf[33];
        ASSERT_EQ(Session_Create_With_Csrf("owner0", "pellucor", 3600, token, csrf), 0);
        Client client;
        client.Open(To("desk"), {token, csrf});
        ASSERT_TRUE(client.Wait_For("\"attached\"", true)) << client.control;
        ASSERT_EQ(Session_Revoke(token), 0);
        EXPECT_TRUE(client.Wait_Closed());
        EXPECT_NE(client.close_reason.find("login session has ended"), std::string::npos) << client.close_reason;
    }
    Client client;
    Rfb rfb(client);
    Attach(client, rfb);
    ASSERT_EQ(Stop_Container("desk"), 0);
    EXPECT_TRUE(client.Wait_Closed());
    EXPECT_EQ(client.close_code, 1000);
    EXPECT_EQ(client.close_reason, "The container stopped.");
}
