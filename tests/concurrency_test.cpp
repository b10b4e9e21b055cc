// 200 requests at once from 8 client processes through the real CGI, while an
// install runs: every reply whole and of its action's form, no settings
// change lost under the global container lock, nothing stuck.
//
// Which set-settings held the lock last can't be told from the clients' side
// (a reply is read after the lock is gone, by a client the scheduler may hold
// back), so the test watches the settings file itself: a set-settings writes
// it only under the lock, through a temporary file, so the order in which
// those temporary files are written is the lock order. fanotify reports each
// one; while the writer waits on the permission to open it, its request is
// read from its environment, and the content is read once it is closed. Each
// write must then be the one before it with just that request's changes: a
// change made on a stale read (a lost update) shows at once. The watcher also
// holds each write back a little before it may start, which widens the window
// in which a read-modify-write without the lock would lose a change.
//
// Also: start requests for several containers at once leave one running.
#include <fcntl.h>
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

constexpr int kClients = 8;
constexpr int kRequests = 200;
// Bounds: a request may take its action's own waits plus its lock time-out,
// and this much work on a loaded machine; anything longer is a request stuck
// behind another.
constexpr long kWorkMs = 10000;
constexpr long kLockTimeoutMs = 15000;
constexpr long kStartStopWaitsMs = 30000;  // liblxc's start (three tries) and stop wait for the container
constexpr int kStormSeconds = 300;         // past this the clients are deadlocked
constexpr useconds_t kHoldWriteUs = 30000;

// Settings file keys and values, as written.
using Settings = std::map<std::string, std::string>;

Settings Parse_Settings(const std::string &text)
{
    Settings s;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '[' || line[0] == '#' || eq == std::string::npos) continue;
        s[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
}

struct Request {
    int seq = 0;
    std::string act;
    std::string params;  // the query, seq included (the CGI ignores it)
    Settings changes;    // set-settings: what it sets, as file keys and values
};

// The mix, dealt out at random but the same on every run.
std::vector<Request> Plan()
{
    std::vector<std::string> acts;
    auto add = [&](const char *act, int n) { acts.insert(acts.end(), n, act); };
    add("list-containers", 40);
    add("get-settings", 40);
    add("set-settings", 50);
    add("get-progress", 40);
    add("start-container", 12);
    add("stop-container", 12);
    add("install", 6);
    std::mt19937 rng(20261217);
    std::shuffle(acts.begin(), acts.end(), rng);
    std::vector<Request> plan;
    for (int seq = 0; seq < kRequests; ++seq) {
        Request r;
        r.seq = seq;
        r.act = acts[seq];
        r.params = "act=" + r.act + "&seq=" + std::to_string(seq);
        if (r.act == "list-containers") {
        } else if (r.act == "get-progress" || r.act == "install") {
            r.params += "&name=charlie";
        } else if (r.act == "start-container" || r.act == "stop-container") {
            r.params += "&name=bravo";
        } else {
            r.params += "&name=alpha";
        }
        if (r.act == "set-settings") {
            // A non-empty part of the three settings that the power actions
            // never write, each to 0 or 1; start at boot is always left 0
            // (absent or given), so the lock-free writes of starts and
            // installs never touch this container's file.
            static const std::pair<const char *, const char *> kFields[] = {
                {"remote", "VNC_REMOTE"}, {"share_folder", "SHARE_FOLDER"}, {"hdmi", "HDMI"}};
            int mask = std::uniform_int_distribution<int>(1, 7)(rng);
            for (int i = 0; i < 3; ++i) {
                if (!(mask & (1 << i))) continue;
                std::string v = std::to_string(std::uniform_int_distribution<int>(0, 1)(rng));
                r.params += std::string("&") + kFields[i].first + "=" + v;
                r.changes[kFields[i].second] = v;
            }
            if (rng() % 2) r.params += "&autostart=0";
            r.changes["AUTO_START"] = "0";
        }
        plan.push_back(r);
    }
    return plan;
}

// Every write of the settings files in one container folder, in the order
// they were written, each with the request that wrote it.
class Settings_Writes {
public:
    struct Write {
        int seq;  // -1: the writer was not a request with a seq
        std::string content;
    };

    explicit Settings_Writes(const std::string &folder)
    {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fan_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) return;
        if (fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD, AT_FDCWD,
                          folder.c_str()) != 0)
            return;
        thread_ = std::thread([this] { Run(); });
    }
    ~Settings_Writes() { Stop(); }
    Settings_Writes(const Settings_Writes &) = delete;
    Settings_Writes &operator=(const Settings_Writes &) = delete;

    bool Watching() const { return thread_.joinable(); }
    // The descriptor a forked client must close: only this thread answers
    // the permission events.
    int Descriptor() const { return fan_; }

    // Stops watching (answering what is still queued) and hands the writes.
    std::vector<Write> Stop()
    {
        if (thread_.joinable()) {
            char c = 0;
            ssize_t n = write(stop_[1], &c, 1);
            (void)n;
            thread_.join();
        }
        if (fan_ >= 0) close(fan_);
        fan_ = -1;
        for (int &fd : stop_)
            if (fd >= 0) close(fd), fd = -1;
        return writes_;
    }

    bool Overflowed() const { return overflow_; }

private:
    static std::string Path_Of(int fd)
    {
        char link[64], path[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    }

    // The seq parameter of the request process pid serves; -1 when none.
    static int Seq_Of(pid_t pid)
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t at = env.find(std::string("QUERY_STRING=", 13));
        if (at == std::string::npos) return -1;
        std::string query = env.substr(at, env.find('\0', at) - at);
        size_t s = query.find("&seq=");
        return s == std::string::npos ? -1 : atoi(query.c_str() + s + 5);
    }

    void Handle(const fanotify_event_metadata *m)
    {
        if (m->mask & FAN_Q_OVERFLOW) {
            overflow_ = true;
            return;
        }
        struct stat st;
        bool known = fstat(m->fd, &st) == 0;
        if (m->mask & FAN_OPEN_PERM) {
            // The writer waits until answered, so its environment is there
            // to read. Only the settings file's temporary files count.
            std::string path = Path_Of(m->fd);
            std::string base = path.substr(path.rfind('/') + 1);
            if (known && base.rfind(".container.conf.", 0) == 0) {
                open_[st.st_ino] = Seq_Of(m->pid);
                usleep(kHoldWriteUs);
            }
            fanotify_response answer{m->fd, FAN_ALLOW};
            ssize_t n = write(fan_, &answer, sizeof answer);
            (void)n;
        }
        if ((m->mask & FAN_CLOSE_WRITE) && known) {
            auto it = open_.find(st.st_ino);
            if (it == open_.end()) return;
            std::string content;
            char buf[4096];
            ssize_t n;
            off_t at = 0;
            while ((n = pread(m->fd, buf, sizeof buf, at)) > 0) content.append(buf, static_cast<size_t>(n)), at += n;
            writes_.push_back(Write{it->second, content});
            open_.erase(it);
        }
    }

    void Run()
    {
        alignas(fanotify_event_metadata) char buf[8192];
        for (;;) {
            pollfd p[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[0].revents & POLLIN) {
                ssize_t n = read(fan_, buf, sizeof buf);
                auto *m = reinterpret_cast<const fanotify_event_metadata *>(buf);
                for (; n > 0 && FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                    Handle(m);
                    if (m->fd >= 0) close(m->fd);
                }
                continue;
            }
            if (p[1].revents) return;
        }
    }

    int fan_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::map<ino_t, int> open_;
    std::vector<Write> writes_;
    bool overflow_ = false;
};

struct Outcome {
    int seq = -1;
    long ms = 0;
    std::string out;
};

long Now_Ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// One client: its requests one after the other, each outcome appended to
// log as "<seq> <ms> <length>\n<reply bytes>".
[[noreturn]] void Client(const std::vector<Request> &mine, const std::string &cookie, int go, const std::string &log)
{
    char c;
    ssize_t n = read(go, &c, 1);  // all clients start together
    (void)n;
    FILE *f = fopen(log.c_str(), "w");
    if (!f) _exit(1);
    for (const Request &r : mine) {
        long t0 = Now_Ms();
        Cgi_Result res = Cgi(r.params, cookie);
        fprintf(f, "%d %ld %zu\n", r.seq, Now_Ms() - t0, res.out.size());
        fwrite(res.out.data(), 1, res.out.size(), f);
    }
    _exit(fclose(f) == 0 ? 0 : 1);
}

std::vector<Outcome> Read_Log(const std::string &path)
{
    std::vector<Outcome> all;
    std::string text = Read_File(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        Outcome o;
        size_t length = 0;
        if (sscanf(text.c_str() + at, "%d %ld %zu", &o.seq, &o.ms, &length) != 3) break;
        o.out = text.substr(nl + 1, length);
        at = nl + 1 + length;
        all.push_back(o);
    }
    return all;
}

// A JSON reply body: the dictionary's keys in order, or empty when the body
// is not one whole JSON dictionary.
struct Parsed {
    json_object *doc = nullptr;
    std::vector<std::string> keys;
    explicit Parsed(const std::string &body)
    {
        json_tokener *tok = json_tokener_new();
        doc = json_tokener_parse_ex(tok, body.c_str(), static_cast<int>(body.size()));
        bool whole = doc && json_tokener_get_error(tok) == json_tokener_success &&
                     json_tokener_get_parse_end(tok) == body.size() && json_object_is_type(doc, json_type_object);
        json_tokener_free(tok);
        if (!whole) return;
        json_object_object_foreach (doc, key, value) {
            (void)value;
            keys.push_back(key);
        }
    }
    ~Parsed() { json_object_put(doc); }
    json_object *Get(const char *key) const
    {
        json_object *v = nullptr;
        return json_object_object_get_ex(doc, key, &v) ? v : nullptr;
    }
    bool Is(const char *key, json_type t) const { return Get(key) && json_object_is_type(Get(key), t); }
};

// The data reply of get-settings and get-progress: header, one dictionary,
// one newline; list-containers has no newline.
bool Split_Data_Reply(const std::string &out, bool newline, std::string &body)
{
    if (out.compare(0, strlen(kHeader), kHeader) != 0) return false;
    body = out.substr(strlen(kHeader));
    if (newline) {
        if (body.empty() || body.back() != '\n') return false;
        body.pop_back();
    }
    return !body.empty() && body.back() == '}';
}

bool Valid_List(const std::string &out)
{
    std::string body;
    if (!Split_Data_Reply(out, false, body)) return false;
    Parsed p(body);
    if (p.keys != std::vector<std::string>{"containers", "success"} || !json_object_get_boolean(p.Get("success")) ||
        !p.Is("containers", json_type_array))
        return false;
    json_object *list = p.Get("containers");
    static const char *const kNames[] = {"alpha", "bravo", "charlie"};
    if (json_object_array_length(list) != 3) return false;
    for (size_t i = 0; i < 3; ++i) {
        json_object *e = json_object_array_get_idx(list, i);
        std::vector<std::string> keys;
        json_object_object_foreach (e, key, value) {
            (void)value;
            keys.push_back(key);
        }
        if (keys != std::vector<std::string>{"status", "name", "display_name", "support_hdmi"}) return false;
        json_object *v = nullptr;
        json_object_object_get_ex(e, "status", &v);
        std::string status = json_object_get_string(v);
        if (status != "running" && status != "shutdown" && status != "uninstall") return false;
        if (i == 0 && status != "uninstall") return false;  // alpha has no root filesystem
        json_object_object_get_ex(e, "name", &v);
        if (strcmp(json_object_get_string(v), kNames[i]) != 0) return false;
    }
    return true;
}

// get-settings of alpha: the form, and the values read into settings.
bool Valid_Settings(const std::string &out, Settings &seen)
{
    std::string body;
    if (!Split_Data_Reply(out, true, body)) return false;
    Parsed p(body);
    if (p.keys != std::vector<std::string>{"net", "hdmi", "remote", "autostart", "share_folder", "success"})
        return false;
    for (const char *k : {"hdmi", "remote", "autostart", "share_folder", "success"})
        if (!p.Is(k, json_type_boolean)) return false;
    if (!p.Is("net", json_type_string) || !json_object_get_boolean(p.Get("success"))) return false;
    auto flag = [&](const char *k) { return std::string(json_object_get_boolean(p.Get(k)) ? "1" : "0"); };
    seen = {{"NET", json_object_get_string(p.Get("net"))},
            {"HDMI", flag("hdmi")},
            {"VNC_REMOTE", flag("remote")},
            {"AUTO_START", flag("autostart")},
            {"SHARE_FOLDER", flag("share_folder")}};
    return true;
}

bool Valid_Progress(const std::string &out)
{
    if (out == Err(5006, "get status fail")) return true;  // between an install's clean-up and its first record
    std::string body;
    if (!Split_Data_Reply(out, true, body)) return false;
    Parsed p(body);
    if (!p.Is("status", json_type_string) || !p.Is("success", json_type_boolean)) return false;
    std::string status = json_object_get_string(p.Get("status"));
    if (status == "download")
        return p.keys == std::vector<std::string>{"success", "progress", "estimated_time", "status"} &&
               p.Is("progress", json_type_double) && p.Is("estimated_time", json_type_int);
    if (status == "install")
        return p.keys == std::vector<std::string>{"success", "progress", "status"} &&
               p.Is("progress", json_type_double);
    if (status == "finish") return p.keys == std::vector<std::string>{"success", "status"};
    if (status == "error")
        return p.keys == std::vector<std::string>{"success", "status", "error_code"} &&
               p.Is("error_code", json_type_int);
    return false;
}

std::string Md5_Line(const std::string &file, const std::string &name)
{
    std::string out = file + ".sum";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execlp("md5sum", "md5sum", file.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string line = Read_File(out);
    return line.substr(0, 32) + "  " + name + "\n";
}

class Concurrency : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", true);
        server.reset(new Http_Server());
        // An image that takes a few seconds to come at the slow route's pace,
        // so the storm meets the download, the unpacking and the start.
        std::string folder = std::string(Http_Server::kRoot) + "/img";
        Make_Dirs(folder);
        std::vector<fx::Item> items = fx::Busybox_Rootfs("charlie");
        std::string pad(4u << 20, '\0');
        std::mt19937 fill(7);
        for (char &ch : pad) ch = static_cast<char>(fill());
        items.push_back({fx::Kind::File, "rootfs/pad", pad});
        fx::Write_Archive(folder + "/charlie.tar.xz", items);
        Write_File(folder + "/charlie.tar.xz.md5sum", Md5_Line(folder + "/charlie.tar.xz", "charlie.tar.xz"));

        Write_Catalog({{"alpha", "Alpha", server->Url("/files/none/alpha.tar.xz"), "yes"},
                       {"bravo", "Bravo", server->Url("/files/none/bravo.tar.xz"), "no"},
                       {"charlie", "Charlie", server->Url("/slow/img/charlie.tar.xz"), "no"}});
        Make_Container_Folder("alpha");
        Write_Settings("alpha", "eth0", 0, 0, 0, 0);
        Make_Busybox_Container("bravo", "eth0-br", "10.172.5.3/24");
        Write_Settings("bravo", "eth0", 0, 0, 0, 0);
        Make_Container_Folder("charlie");
        Write_Settings("charlie", "eth0", 0, 0, 0, 0);
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }

    std::unique_ptr<Http_Server> server;
    std::string cookie;
};

}  // namespace

TEST_F(Concurrency, TwoHundredRequestsFromEightClientsLoseNothing)
{
    const std::string alpha = std::string(kApp) + "/containers/alpha";
    const Settings initial = Parse_Settings(Read_File(alpha + "/container.conf"));
    Settings_Writes watch(alpha);
    ASSERT_TRUE(watch.Watching());

    ASSERT_EQ(Cgi("act=install&name=charlie", cookie).out, kOk);
    const std::vector<Request> plan = Plan();

    int go[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) {
        std::vector<Request> mine;
        for (size_t k = static_cast<size_t>(i); k < plan.size(); k += kClients) mine.push_back(plan[k]);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(watch.Descriptor());
            close(go[1]);
            Client(mine, cookie, go[0], "/tmp/pellucor-test/client-" + std::to_string(i));
        }
        clients.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // go

    // No deadlock: every client ends within the bound, or all are killed.
    long deadline = Now_Ms() + kStormSeconds * 1000L;
    std::vector<pid_t> running = clients;
    while (!running.empty() && Now_Ms() < deadline) {
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (waitpid(*it, &status, WNOHANG) == *it) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client " << *it;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        usleep(20000);
    }
    for (pid_t c : running) kill(c, SIGKILL), waitpid(c, nullptr, 0);
    ASSERT_TRUE(running.empty()) << "clients still waiting after " << kStormSeconds << " s";

    // The installer is left to finish, so nothing writes afterwards.
    for (int i = 0; i < 1200; ++i) {
        std::string p = Cgi("act=get-progress&name=charlie", cookie).out;
        if (p.find("\"finish\"") != std::string::npos || p.find("\"error\"") != std::string::npos) break;
        usleep(100000);
    }
    std::vector<Settings_Writes::Write> writes = watch.Stop();
    ASSERT_FALSE(watch.Overflowed());

    std::map<int, Outcome> outcomes;
    for (int i = 0; i < kClients; ++i)
        for (const Outcome &o : Read_Log("/tmp/pellucor-test/client-" + std::to_string(i))) outcomes[o.seq] = o;
    ASSERT_EQ(outcomes.size(), plan.size());

    // Every reply whole and of its action's form, within its bound.
    std::set<int> set_ok;
    std::vector<std::pair<int, Settings>> reads;
    std::map<std::string, int> replies;
    for (const Request &r : plan) {
        const Outcome &o = outcomes[r.seq];
        bool valid = false;
        long bound = kWorkMs;
        if (r.act == "list-containers") {
            valid = Valid_List(o.out);
        } else if (r.act == "get-settings") {
            Settings seen;
            valid = Valid_Settings(o.out, seen);
            if (valid) reads.emplace_back(r.seq, seen);
        } else if (r.act == "get-progress") {
            valid = Valid_Progress(o.out);
        } else if (r.act == "set-settings") {
            valid = o.out == kOk || o.out == Err(5613, "can't get conf lock");
            if (o.out == kOk) set_ok.insert(r.seq);
            bound += kLockTimeoutMs;
        } else if (r.act == "install") {
            valid = o.out == kOk || o.out == Err(5008, "is downloading") || o.out == Err(5613, "can't get conf lock");
            bound += kLockTimeoutMs;
        } else if (r.act == "start-container") {
            valid = o.out == kOk || o.out == Err(5401, "Failed to start the container");
            bound += kStartStopWaitsMs;
        } else if (r.act == "stop-container") {
            valid = o.out == kOk || o.out == Err(5401, "Failed to stop the container");
            bound += kStartStopWaitsMs;
        }
        EXPECT_TRUE(valid) << r.params << " answered:\n" << o.out;
        EXPECT_LE(o.ms, bound) << r.params;
        replies[r.act + (o.out.find("\"success\": true") != std::string::npos ? "_ok" : "_refused")]++;
    }
    EXPECT_FALSE(set_ok.empty());

    // The writes in lock order: each one is the one before with its own
    // request's changes, and only set-settings requests write.
    std::map<int, const Request *> by_seq;
    for (const Request &r : plan) by_seq[r.seq] = &r;
    Settings state = initial;
    std::vector<Settings> states{state};
    std::set<int> writers;
    for (const auto &w : writes) {
        auto it = by_seq.find(w.seq);
        ASSERT_TRUE(it != by_seq.end() && it->second->act == "set-settings") << "unexpected writer: " << w.content;
        EXPECT_TRUE(writers.insert(w.seq).second) << "request " << w.seq << " wrote twice";
        for (const auto &kv : it->second->changes) state[kv.first] = kv.second;
        EXPECT_EQ(Parse_Settings(w.content), state) << it->second->params << " did not build on the write before it";
        states.push_back(state);
    }
    // Exactly the successful changes were written, and the file holds the
    // last of them.
    EXPECT_EQ(writers, set_ok);
    EXPECT_EQ(Parse_Settings(Read_File(alpha + "/container.conf")), state);

    // No torn read: every get-settings saw one of the file's states.
    for (const auto &read : reads)
        EXPECT_NE(std::find(states.begin(), states.end(), read.second), states.end())
            << "get-settings " << read.first << " saw a state never written";

    for (const auto &kv : replies) RecordProperty(kv.first, kv.second);
}

namespace {

// Three installed containers on one NAS bridge, none running.
class Start_Race : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", true);
        std::vector<Entry> catalog;
        for (size_t i = 0; i < kNames.size(); ++i) {
            catalog.push_back({kNames[i], kNames[i], "u", "no"});
            Make_Busybox_Container(kNames[i], "eth0-br", "10.172.5." + std::to_string(2 + i) + "/24");
            Write_Settings(kNames[i], "eth0", 0, 0, 0, 0);
        }
        Write_Catalog(catalog);
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }

    const std::vector<std::string> kNames{"alpha", "bravo", "charlie"};
    std::string cookie;
};

}  // namespace

// Start requests for every container at the same moment, from processes of
// their own, in rounds (each round meets the winner of the one before): one
// container runs afterwards, and its start was answered as done.
TEST_F(Start_Race, SimultaneousStartsLeaveOneContainerRunning)
{
    constexpr int kPerName = 2;
    const std::string failed = Err(5401, "Failed to start the container");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        std::vector<std::pair<std::string, pid_t>> clients;
        for (int k = 0; k < kPerName; ++k) {
            for (const std::string &name : kNames) {
                std::string log = "/tmp/pellucor-test/start-" + name + "-" + std::to_string(k);
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    close(go[1]);
                    char c;
                    ssize_t n = read(go[0], &c, 1);
                    (void)n;
                    Cgi_Result r = Cgi("act=start-container&name=" + name, cookie);
                    FILE *f = fopen(log.c_str(), "w");
                    _exit(f && fwrite(r.out.data(), 1, r.out.size(), f) == r.out.size() && fclose(f) == 0 ? 0 : 1);
                }
                clients.emplace_back(log, pid);
            }
        }
        close(go[0]);
        close(go[1]);  // go
        for (const auto &c : clients) {
            int status = 0;
            ASSERT_EQ(waitpid(c.second, &status, 0), c.second);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        std::vector<std::string> running;
        for (const std::string &name : kNames)
            if (Running(name)) running.push_back(name);
        ASSERT_EQ(running.size(), 1u) << "running: " << ::testing::PrintToString(running);
        int winner_ok = 0;
        for (const auto &c : clients) {
            std::string out = Read_File(c.first);
            EXPECT_TRUE(out == kOk || out == failed) << c.first << ":\n" << out;
            if (c.first.find("start-" + running[0] + "-") != std::string::npos && out == kOk) ++winner_ok;
        }
        EXPECT_GE(winner_ok, 1) << running[0] << " runs, but no start of it was answered as done";
    }
}
