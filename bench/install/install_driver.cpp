// One install step per run, for bench/install.sh to time beside the standard
// tools. Runs inside the benchmark's private namespaces, on the app's fixed
// paths.
//
//   bench-install-driver start                   nothing: the floor of a run
//   bench-install-driver extract IMAGE NAME      Install_Container
//   bench-install-driver md5 FILE MD5_FILE       Check_MD5sum
//   bench-install-driver fetch URL PATH NAME [--count-calls]
//                                                the image transfer alone, with
//                                                the progress callback keyed by NAME;
//                                                with --count-calls prints how often
//                                                libcurl called it
//   bench-install-driver download NAME [--count-writes]
//                                                Download_Container; with
//                                                --count-writes prints how often
//                                                the progress file was replaced
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http_transfer.h"
#include "install_internal.h"
#include "korvane_linux.h"
#include "paths.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Times at which the progress file was replaced (it is written to a
// temporary name and renamed over), seen through inotify.
struct Write_Watch {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> writes;
    std::thread reader;

    int Start()
    {
        fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0 || inotify_add_watch(fd, APP_DIR "/etc", IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return -1;
        reader = std::thread([this] { Read(); });
        return 0;
    }
    void Read()
    {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, 20);
            ssize_t n = ready > 0 ? read(fd, buf, sizeof buf) : 0;
            for (ssize_t at = 0; at < n;) {
                auto *e = reinterpret_cast<inotify_event *>(buf + at);
                if (e->len > 0 && strcmp(e->name, "download.json") == 0) writes.push_back(Clock::now());
                at += static_cast<ssize_t>(sizeof *e + e->len);
            }
            if (n <= 0 && stop) return;  // drained after the stop
        }
    }
    void Stop()
    {
        stop = true;
        if (reader.joinable()) reader.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~Write_Watch() { Stop(); }
};

int Usage()
{
    fputs(
        "usage: bench-install-driver start | extract IMAGE NAME | md5 FILE MD5_FILE |"
        " fetch URL PATH NAME [--count-calls] | download NAME [--count-writes]\n",
        stderr);
    return 2;
}

int Start_Record(const char *name)
{
    _T_PROGRESS_DATA_ start{};
    start.status = 0;
    start.start_time = time(nullptr);
    return Set_Install_Progress(name, &start);
}

long g_calls = 0;
double g_callback_seconds = 0;

int Counting_Callback(void *key, double total, double now, double upload_total, double upload_now)
{
    auto t0 = Clock::now();
    int rc = Callback_Download_Progress(key, total, now, upload_total, upload_now);
    g_callback_seconds += Seconds(t0, Clock::now());
    ++g_calls;
    return rc;
}

int Fetch(const char *url, const char *path, const char *name, bool count)
{
    if (Start_Record(name) != 0) return -1;
    O_CURL transfer(url);
    transfer.Set_Write_Callback_Download(path, 0);
    transfer.Set_Progress_Callback_Custom(const_cast<char *>(name),
                                          count ? Counting_Callback : Callback_Download_Progress);
    auto t0 = Clock::now();
    int rc = transfer.Perform();
    double seconds = Seconds(t0, Clock::now());
    if (rc != 0) {
        fprintf(stderr, "transfer: %d %s\n", rc, transfer.Get_Error_Text());
        return rc;
    }
    if (count)
        printf("%ld calls in %.3f s of transfer, %.1f ms in the callback\n", g_calls, seconds,
               g_callback_seconds * 1000);
    return transfer.Get_Response_Code() == 200 ? 0 : -1;
}

int Download(const char *name, bool count)
{
    Write_Watch watch;
    if (count && watch.Start() != 0) return -1;
    auto t0 = Clock::now();
    char image[PATH_BUFFER_SIZE];
    int rc = Download_Container(name, name, image, sizeof image);
    auto t1 = Clock::now();
    if (!count) return rc;
    watch.Stop();
    // The first write is the download's start record; the rest are the
    // progress callback's.
    double gap = 1e9;
    for (size_t i = 2; i < watch.writes.size(); ++i) {
        double g = Seconds(watch.writes[i - 1], watch.writes[i]);
        if (g < gap) gap = g;
    }
    size_t by_callback = watch.writes.empty() ? 0 : watch.writes.size() - 1;
    printf("rc=%d seconds=%.3f writes=%zu callback_writes=%zu min_gap=%.3f\n", rc, Seconds(t0, t1), watch.writes.size(),
           by_callback, by_callback > 1 ? gap : 0.0);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return Usage();
    std::string act = argv[1];
    int rc;
    if (act == "start" && argc == 2)
        rc = 0;
    else if (act == "extract" && argc == 4)
        rc = Install_Container(argv[2], argv[3]);
    else if (act == "md5" && argc == 4)
        rc = Check_MD5sum(argv[2], argv[3]);
    else if (act == "fetch" && (argc == 5 || (argc == 6 && strcmp(argv[5], "--count-calls") == 0)))
        rc = Fetch(argv[2], argv[3], argv[4], argc == 6);
    else if (act == "download" && (argc == 3 || (argc == 4 && strcmp(argv[3], "--count-writes") == 0)))
        rc = Download(argv[2], argc == 4);
    else
        return Usage();
    if (rc != 0) fprintf(stderr, "%s: %d\n", act.c_str(), rc);
    return rc == 0 ? 0 : 1;
}
