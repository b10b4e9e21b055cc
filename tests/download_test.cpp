// Image download and verification against a real loopback HTTP server: the
// results and the files each failure leaves, the cache, local images, md5
// line forms, and the transfer's own limits (schemes, TLS, stalls).
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "failure_reason.h"
#include "harness.h"
#include "http_transfer.h"
#include "install/install_internal.h"
#include "korvane_linux.h"
#include "md5_check.h"

using namespace pt;

namespace {

const std::string kWww = Http_Server::kRoot;
const std::string kLog = Http_Server::kLog;
const std::string kImage = std::string(kApp) + "/c/c.tar.xz";
const std::string kMd5 = kImage + ".md5sum";
const std::string kPartial = kImage + ".partial";
const std::string kRecord = kPartial + ".resume";

std::string Image_Bytes()
{
    std::string s;
    for (int i = 0; i < 200000; ++i) s += "image line " + std::to_string(i) + "\n";
    return s;
}
const char kImageSum[] = "92a1867bcbfbd4c04c553fa269eff176";

std::string Local_Bytes()
{
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "local image " + std::to_string(i) + "\n";
    return s;
}
const char kLocalSum[] = "5bf52c673a4fea0fd612139308bc0482";

// Valid from 2000 to 2126 for 127.0.0.1; trusted by nothing but the tests.
const char kCert[] = R"(-----BEGIN CERTIFICATE-----
MIIBWzCCAQKgAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w
LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjEyNjAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABOPfG9Ca6AMrl2SK
kjWm6QfXQec1QF3d0zukalFw8jsvhCTGj1agftEnu8WZ6P/I3v+j7fZUA68ggQZ+
3/S6tlWjQzBBMA8GA1UdEQQIMAaHBH8AAAEwDwYDVR0TAQH/BAUwAwEB/zAdBgNV
HQ4EFgQUHfKR+6KtxFx5+SPAIIyEb1jP+KwwCgYIKoZIzj0EAwIDRwAwRAIgPH+o
rXUreS0jFQdn9hJuD6ToDXdlFkK7nanVGfd4MXwCID6/uMAnyni7/Yf+uojoFdsY
Ymb33dwy3QMBwV2WjtaG
-----END CERTIFICATE-----
)";
const char kKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgWxRjuJ1CiabRM/x0
fgeZhdhgavLSqDBNvLyqXRCXPjyhRANCAATj3xvQmugDK5dkipI1pukH10HnNUBd
3dM7pGpRcPI7L4Qkxo9WoH7RJ7vFmej/yN7/o+32VAOvIIEGft/0urZV
-----END PRIVATE KEY-----
)";

std::string Dir_Of(const std::string &path) { return path.substr(0, path.rfind('/')); }

std::vector<std::string> Requests()
{
    std::vector<std::string> lines;
    std::istringstream in(Read_File(kLog));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

void Forget_Requests()
{
    Write_File(kLog, "");
    Write_File(kLog + ".served", "");
}

// Body bytes the server sent in its answers to path.
long Served(const std::string &path)
{
    long total = 0, n = 0;
    int code = 0;
    std::istringstream in(Read_File(kLog + ".served"));
    for (std::string p; in >> p >> code >> n;)
        if (p == path) total += n;
    return total;
}

// bytes as the image of folder dir on the server, with its md5 file.
void Publish(const std::string &dir, const std::string &bytes)
{
    const std::string image = kWww + "/" + dir + "/c.tar.xz";
    Make_Dirs(kWww + "/" + dir);
    Write_File(image, bytes);
    Write_File(image + ".md5sum", Capture({"md5sum", image}).substr(0, 32) + "  c.tar.xz\n");
}

// Another version of the image: other bytes, shorter than half the first.
std::string Changed_Bytes() { return Image_Bytes().substr(0, Image_Bytes().size() / 3) + "changed\n"; }

long File_Size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A download from url into the partial image, as a transfer that broke off
// would leave it: the first keep bytes and the record of where they came from.
void Leave_Partial(const std::string &url, long keep)
{
    Make_Dirs(Dir_Of(kPartial));
    O_CURL t(url.c_str());
    t.Set_Write_Callback_Download(kPartial.c_str(), 0);
    t.Set_Resumable(kRecord.c_str());
    ASSERT_EQ(t.Perform(), 0) << t.Get_Error_Text();
    ASSERT_TRUE(Exists(kRecord));
    ASSERT_EQ(truncate(kPartial.c_str(), keep), 0);
}

// An installer of the catalog's image, killed once the partial image holds
// bytes bytes (the server holding back the rest).
void Kill_Download_At(long bytes)
{
    pid_t installer = fork();
    if (installer == 0) {
        char path[4096];
        _exit(Download_Container("c", "c", path, sizeof path) == 0 ? 0 : 1);
    }
    ASSERT_GT(installer, 0);
    for (int wait = 0; File_Size(kPartial) != bytes; ++wait) {
        if (wait == 3000) kill(installer, SIGKILL);
        ASSERT_LT(wait, 3000) << "the partial image never reached " << bytes << " bytes";
        usleep(10000);
    }
    kill(installer, SIGKILL);
    ASSERT_EQ(waitpid(installer, nullptr, 0), installer);
}

class Download : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        const std::string image = Image_Bytes();
        for (const char *dir : {"good", "bad", "nomd5"}) {
            Make_Dirs(kWww + "/" + dir);
            Write_File(kWww + "/" + dir + "/c.tar.xz", image);
        }
        Write_File(kWww + "/good/c.tar.xz.md5sum", std::string(kImageSum) + "  c.tar.xz\n");
        Write_File(kWww + "/bad/c.tar.xz.md5sum", "0123456789abcdef0123456789abcdef  c.tar.xz\n");
        Forget_Requests();
        server_.reset(new Http_Server());
        ASSERT_GT(server_->Port(), 0) << "loopback HTTP server did not start";
    }
    void TearDown() override { server_.reset(); }

    void Catalog_Url(const std::string &url) { Write_Catalog({{"c", "C", url, "no"}}); }
    // The entry c with lines added to its section ("Key = value\n" each).
    void Catalog_Url(const std::string &url, const std::string &lines)
    {
        Write_File(std::string(kApp) + "/etc/containers.conf",
                   "[c]\nDisplay = C\nDownload_Url = " + url + "\nSupport_HDMI = no\n" + lines);
    }

    std::unique_ptr<Http_Server> server_;
};

}  // namespace

TEST_F(Download, VerifiedImageStaysAsTheCacheAndIsFoundWithoutATransfer)
{
    Catalog_Url(server_->Url("/files/good/c.tar.xz"));
    char path[4096] = {};
    ASSERT_EQ(Download_Container("c", "p", path, sizeof path), 0);
    EXPECT_EQ(std::string(path), kImage);
    EXPECT_EQ(Read_File(kImage), Image_Bytes());
    EXPECT_EQ(Read_File(kMd5), std::string(kImageSum) + "  c.tar.xz\n");
    EXPECT_FALSE(Exists(kPartial));
    EXPECT_FALSE(Exists(kRecord));
    EXPECT_EQ(Requests(), (std::vector<std::string>{"/files/good/c.tar.xz", "/files/good/c.tar.xz.md5sum"}));
    // The first write goes to the progress name, the transfer's figures to the container's.
    EXPECT_EQ(Progress_Member("p", "status"), "0");
    EXPECT_NE(Progress_Member("p", "start_time"), "0");
    EXPECT_EQ(Progress_Member("p", "last_time"), "0");
    EXPECT_EQ(Progress_Member("c", "status"), "0");
    EXPECT_NE(Progress_Member("c", "last_time"), "");
    EXPECT_NE(Progress_Member("c", "last_time"), "0");

    Forget_Requests();
    char cached[4096] = {};
    ASSERT_EQ(Get_Container_Cache("c", cached, sizeof cached), 0);
    EXPECT_EQ(std::string(cached), kImage);
    EXPECT_TRUE(Requests().empty());

    // No room for the terminator: refused, the buffer untouched, the cache kept.
    char small[4096];
    memset(small, 'X', sizeof small);
    EXPECT_NE(Get_Container_Cache("c", small, kImage.size()), 0);
    EXPECT_EQ(small[0], 'X');
    EXPECT_TRUE(Exists(kImage));
}

TEST_F(Download, EachFailureGivesItsCodeAndDeletesBothFiles)
{
    struct Case {
        std::string url;
        int rc;
        std::vector<std::string> requests;
    } cases[] = {
        {server_->Url("/files/missing/c.tar.xz"), -310, {"/files/missing/c.tar.xz"}},  // no md5 transfer
        {server_->Url("/files/nomd5/c.tar.xz"), -310, {"/files/nomd5/c.tar.xz", "/files/nomd5/c.tar.xz.md5sum"}},
        // Cut short by a server without ranges: tried again whole, then given up.
        {server_->Url("/truncated/good/c.tar.xz"), -313, std::vector<std::string>(4, "/truncated/good/c.tar.xz")},
        {server_->Url("/files/bad/c.tar.xz"), -182, {"/files/bad/c.tar.xz", "/files/bad/c.tar.xz.md5sum"}},
        // Redirects lead only to http and https.
        {server_->Url("/redirect-to/file%3A%2F%2F%2Fetc%2Fpasswd"),
         -313,
         {"/redirect-to/file%3A%2F%2F%2Fetc%2Fpasswd"}},
        {server_->Url("/redirect-to/ftp%3A%2F%2F127.0.0.1%2Fc.tar.xz"),
         -313,
         {"/redirect-to/ftp%3A%2F%2F127.0.0.1%2Fc.tar.xz"}},
        {"file://" + kWww + "/good/c.tar.xz", -313, {}},
        {"Path:" + kWww + "/good/c.tar.xz", -313, {}},              // the local prefix is lower case only
        {server_->Url("/files/good/c.tar.xz", "https"), -313, {}},  // a plain HTTP server
    };
    for (const auto &c : cases) {
        Catalog_Url(c.url);
        // A stale image left by an earlier attempt goes too.
        Make_Dirs(Dir_Of(kImage));
        Write_File(kImage, "stale");
        Write_File(kMd5, "stale");
        Write_File(kPartial, "stale");
        Forget_Requests();
        char path[4096] = {};
        EXPECT_EQ(Download_Container("c", "c", path, sizeof path), c.rc) << c.url;
        EXPECT_EQ(Requests(), c.requests) << c.url;
        EXPECT_FALSE(Exists(kImage)) << c.url;
        EXPECT_FALSE(Exists(kMd5)) << c.url;
        EXPECT_FALSE(Exists(kPartial)) << c.url;  // nothing there a later install could resume
        EXPECT_FALSE(Exists(kRecord)) << c.url;
        EXPECT_TRUE(Exists(Dir_Of(kImage))) << c.url;
    }

    // A mismatch leaves no cache behind, so the next install downloads again.
    Catalog_Url(server_->Url("/files/bad/c.tar.xz"));
    Forget_Requests();
    char path[4096] = {};
    EXPECT_NE(Get_Container_Cache("c", path, sizeof path), 0);
    EXPECT_EQ(Download_Container("c", "c", path, sizeof path), -182);
    EXPECT_EQ(Requests().size(), 2u);
}

// A failed download says why: the HTTP status, the transfer's own words, the
// checksum, the system's text for the errno. A password in the URL is never
// told.
TEST_F(Download, FailuresRecordTheirReason)
{
    std::string with_password = server_->Url("/files/missing/c.tar.xz");
    with_password.insert(with_password.find("://") + 3, "user:hunter2@");
    struct Case {
        const char *what;
        std::string url;
        bool folder_is_file;  // the image folder's name taken by a file
        std::string says;
    } cases[] = {
        {"not on the server", server_->Url("/files/missing/c.tar.xz"), false, "HTTP 404"},
        {"no md5 file on the server", server_->Url("/files/nomd5/c.tar.xz"), false, "HTTP 404"},
        {"password in the URL", with_password, false, "HTTP 404"},
        {"cut short", server_->Url("/truncated/good/c.tar.xz"), false, "transfer closed"},
        {"checksum mismatch", server_->Url("/files/bad/c.tar.xz"), false, "checksum"},
        {"unwritable image folder", server_->Url("/files/good/c.tar.xz"), true, strerror(ENOTDIR)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Catalog_Url(c.url);
        pt::Run({"rm", "-rf", Dir_Of(kImage)});
        if (c.folder_is_file) Write_File(Dir_Of(kImage), "a file");
        Set_Failure_Reason("left from before");
        char path[4096] = {};
        EXPECT_NE(Download_Container("c", "c", path, sizeof path), 0);
        const std::string reason = Get_Failure_Reason();
        EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
        EXPECT_EQ(reason.find("hunter2"), std::string::npos) << reason;
        unlink(Dir_Of(kImage).c_str());
    }

    // No image in the cache: the missing md5 file is named.
    char path[4096] = {};
    EXPECT_NE(Get_Container_Cache("c", path, sizeof path), 0);
    EXPECT_NE(std::string(Get_Failure_Reason()).find(kMd5 + ": " + strerror(ENOENT)), std::string::npos)
        << Get_Failure_Reason();
}

TEST_F(Download, RedirectsWithinHttpAreFollowed)
{
    Catalog_Url(server_->Url("/redirect/good/c.tar.xz"));
    char path[4096] = {};
    ASSERT_EQ(Download_Container("c", "c", path, sizeof path), 0);
    EXPECT_EQ(Read_File(kImage), Image_Bytes());
    EXPECT_EQ(Requests(), (std::vector<std::string>{"/redirect/good/c.tar.xz", "/files/good/c.tar.xz",
                                                    "/redirect/good/c.tar.xz.md5sum", "/files/good/c.tar.xz.md5sum"}));
}

// An installer killed halfway through the image: the next install asks only
// for the rest, when the server still has the same version and takes ranges,
// and else fetches the image whole. Either way the image ends verified and
// nothing partial stays.
TEST_F(Download, KilledDownloadResumesWhereItStopped)
{
    const long size = static_cast<long>(Image_Bytes().size());
    const long half = size / 2;
    struct Case {
        const char *what;
        const char *opts;  // of the server's /x route; "hold" stops the first answer halfway
        bool changed;      // the server's image changes while no installer runs
        bool ranged;       // the second install asks for the rest
        long served;       // image bytes the server sends the second time
    } cases[] = {
        {"strong ETag", "hold", false, true, size - half},
        {"Last-Modified only", "hold+lastmod", false, true, size - half},
        {"image changed", "hold", true, true, static_cast<long>(Changed_Bytes().size())},
        {"weak ETag only", "hold+weak", false, false, size},
        {"server without ranges", "hold+norange", false, false, size},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = "kill" + std::to_string(i++);
        const std::string route = std::string("/x/") + c.opts + "/" + dir + "/c.tar.xz";
        Publish(dir, Image_Bytes());
        Catalog_Url(server_->Url(route));
        pt::Run({"rm", "-rf", Dir_Of(kImage)});

        ASSERT_NO_FATAL_FAILURE(Kill_Download_At(half));
        EXPECT_FALSE(Exists(kImage));
        EXPECT_EQ(Exists(kRecord), c.ranged);

        const std::string expect = c.changed ? Changed_Bytes() : Image_Bytes();
        if (c.changed) Publish(dir, expect);
        char path[4096] = {};
        EXPECT_NE(Get_Container_Cache("c", path, sizeof path), 0);  // a partial image is no cache
        Forget_Requests();
        ASSERT_EQ(Download_Container("c", "c", path, sizeof path), 0) << Get_Failure_Reason();
        EXPECT_EQ(std::string(path), kImage);
        EXPECT_TRUE(Read_File(kImage) == expect);
        EXPECT_FALSE(Exists(kPartial));
        EXPECT_FALSE(Exists(kRecord));
        const std::vector<std::string> requests = Requests();
        ASSERT_EQ(requests.size(), 2u);
        const std::string asked = route + " Range=bytes=" + std::to_string(half) + "- If-Range=";
        if (c.ranged)
            EXPECT_EQ(requests[0].compare(0, asked.size(), asked), 0) << requests[0];
        else
            EXPECT_EQ(requests[0], route);
        EXPECT_EQ(Served(route), c.served);
        if (c.ranged && !c.changed) {
            EXPECT_LE(Served(route) * 100, size * 55);
        }
    }
}

// The speed and time left of a resumed download count only what this install
// fetches: the half the partial file held came before its start.
TEST_F(Download, ResumedDownloadsSpeedCountsOnlyWhatItFetches)
{
    // Long enough at the server's pace for a figure more than a second in.
    const std::string bytes(10 << 20, 'i');
    const long half = static_cast<long>(bytes.size() / 2);
    Publish("paced", bytes);
    Catalog_Url(server_->Url("/x/hold+slow/paced/c.tar.xz"));
    ASSERT_NO_FATAL_FAILURE(Kill_Download_At(half));

    char path[4096] = {};
    ASSERT_EQ(Download_Container("c", "c", path, sizeof path), 0) << Get_Failure_Reason();

    _T_PROGRESS_DATA_ rec{};
    ASSERT_EQ(Get_Install_Progress("c", &rec), 0);
    const double elapsed = static_cast<double>(rec.last_time - rec.start_time);
    ASSERT_GT(elapsed, 0) << "no figure was taken during the transfer";
    EXPECT_GT(rec.download_now, half);
    // Within a read or two of the answer's start: when the first figure came.
    EXPECT_NEAR(rec.download_speed, (rec.download_now - half) / elapsed, 65536 / elapsed);
    EXPECT_EQ(rec.estimated_time, static_cast<int64_t>((rec.download_total - rec.download_now) / rec.download_speed));
}

// A connection that drops mid-transfer is resumed within the same download,
// a few times; a server that can't resume gets whole tries. What is given up
// on stays for the next install only when it can be resumed.
TEST_F(Download, DroppedConnectionsAreResumedAFewTimes)
{
    const long size = static_cast<long>(Image_Bytes().size());
    const long d40 = size * 2 / 5, d10 = size / 10;
    struct Case {
        std::string opts;
        int rc;
        std::vector<long> ranges;  // where each try began (-1: no Range asked)
        long kept;                 // size of the partial image after a failure (-1: none)
    } cases[] = {
        {"drop=" + std::to_string(d40), 0, {-1, d40, 2 * d40}, -1},
        {"drop=" + std::to_string(d10), -313, {-1, d10, 2 * d10, 3 * d10}, 4 * d10},
        {"norange+drop=" + std::to_string(d40), -313, {-1, -1, -1, -1}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        const std::string route = "/x/" + c.opts + "/good/c.tar.xz";
        Catalog_Url(server_->Url(route));
        pt::Run({"rm", "-rf", Dir_Of(kImage)});
        Forget_Requests();
        char path[4096] = {};
        EXPECT_EQ(Download_Container("c", "c", path, sizeof path), c.rc);
        std::vector<long> ranges;
        for (const std::string &r : Requests()) {
            if (r.rfind(route + ".md5sum", 0) == 0) continue;
            size_t at = r.find("Range=bytes=");
            ranges.push_back(at == std::string::npos ? -1 : atol(r.c_str() + at + 12));
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(File_Size(kPartial), c.kept);
        EXPECT_EQ(Exists(kRecord), c.kept >= 0);
        if (c.rc == 0) {
            EXPECT_TRUE(Read_File(kImage) == Image_Bytes());
            EXPECT_EQ(Served(route), size);
        } else {
            EXPECT_FALSE(Exists(kImage));
            EXPECT_NE(std::string(Get_Failure_Reason()).find("broke off 4 times"), std::string::npos)
                << Get_Failure_Reason();
        }
    }
}

// A whole image under the partial name (the installer stopped between the
// transfer and the check) is no cache; the next download finds it complete
// without fetching it again. A bad one is deleted, never resumed.
TEST_F(Download, CompletePartialImageIsCheckedNotFetched)
{
    const long size = static_cast<long>(Image_Bytes().size());
    struct Case {
        const char *dir;
        int rc;
    } cases[] = {{"good", 0}, {"bad", -182}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string route = std::string("/files/") + c.dir + "/c.tar.xz";
        pt::Run({"rm", "-rf", Dir_Of(kImage)});
        Leave_Partial(server_->Url(route), size);
        Write_File(kMd5, std::string(kImageSum) + "  c.tar.xz\n");
        char path[4096] = {};
        EXPECT_NE(Get_Container_Cache("c", path, sizeof path), 0);

        Catalog_Url(server_->Url(route));
        Forget_Requests();
        EXPECT_EQ(Download_Container("c", "c", path, sizeof path), c.rc);
        const std::vector<std::string> requests = Requests();
        ASSERT_EQ(requests.size(), 2u);
        const std::string asked = route + " Range=bytes=" + std::to_string(size) + "- If-Range=\"";
        EXPECT_EQ(requests[0].compare(0, asked.size(), asked), 0) << requests[0];
        EXPECT_EQ(requests[1], route + ".md5sum");
        EXPECT_EQ(Served(route), 0);
        EXPECT_EQ(Exists(kImage), c.rc == 0);
        EXPECT_FALSE(Exists(kPartial));
        EXPECT_FALSE(Exists(kRecord));
    }
}

// A kept part longer than the image (the server's image shrank under the
// same validator, or the file was damaged) gets a 416: the image is fetched
// whole again within the same download.
TEST_F(Download, PartialLongerThanTheImageIsFetchedWhole)
{
    const long size = static_cast<long>(Image_Bytes().size());
    const std::string route = "/files/good/c.tar.xz";
    Leave_Partial(server_->Url(route), size);
    ASSERT_EQ(truncate(kPartial.c_str(), size + 5000), 0);
    Catalog_Url(server_->Url(route));
    Forget_Requests();
    char path[4096] = {};
    Clear_Failure_Reason();
    EXPECT_EQ(Download_Container("c", "c", path, sizeof path), 0) << Get_Failure_Reason();
    const std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), 3u) << testing::PrintToString(requests);
    const std::string asked = route + " Range=bytes=" + std::to_string(size + 5000) + "-";
    EXPECT_EQ(requests[0].compare(0, asked.size(), asked), 0) << requests[0];
    EXPECT_EQ(requests[1], route);
    EXPECT_EQ(requests[2], route + ".md5sum");
    EXPECT_EQ(Read_File(kImage), Image_Bytes());
    EXPECT_FALSE(Exists(kPartial));
    EXPECT_FALSE(Exists(kRecord));
}

// A download that fills the volume gives every byte back at once (so that
// its failure can still be recorded), and says why.
TEST_F(Download, FullVolumeGivesTheBytesBack)
{
    Make_Dirs(Dir_Of(kImage));
    ASSERT_EQ(mount("tmpfs", Dir_Of(kImage).c_str(), "tmpfs", 0, "size=1m"), 0);
    Catalog_Url(server_->Url("/files/good/c.tar.xz"));
    char path[4096] = {};
    Clear_Failure_Reason();
    EXPECT_EQ(Download_Container("c", "c", path, sizeof path), -ENOSPC);
    EXPECT_NE(std::string(Get_Failure_Reason()).find("no room left on the NAS"), std::string::npos)
        << Get_Failure_Reason();
    EXPECT_EQ(List_Dir(Dir_Of(kImage)), std::vector<std::string>{});
    EXPECT_EQ(umount2(Dir_Of(kImage).c_str(), MNT_DETACH), 0);
}

// The same against a real web server's Range and If-Range handling.
TEST_F(Download, ResumesFromLighttpd)
{
    const std::string dir = "/tmp/pellucor-test/lighttpd";
    Make_Dirs(dir);
    Write_File(dir + "/lighttpd.conf", "server.document-root = \"" + kWww +
                                           "\"\n"
                                           "server.bind = \"127.0.0.1\"\n"
                                           "server.port = 8089\n"
                                           "server.modules = (\"mod_accesslog\")\n"
                                           "server.errorlog = \"" +
                                           dir +
                                           "/error.log\"\n"
                                           "server.stat-cache-engine = \"disable\"\n"
                                           // no validators for a file of no known type
                                           "mimetype.assign = (\".xz\" => \"application/x-xz\")\n"
                                           "accesslog.filename = \"" +
                                           dir +
                                           "/access.log\"\n"
                                           "accesslog.format = \"%U %s %b %{Range}i\"\n");
    Publish("l", Image_Bytes());
    pid_t web = fork();
    if (web == 0) {
        execlp("lighttpd", "lighttpd", "-D", "-f", (dir + "/lighttpd.conf").c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(web, 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{web};
    const std::string url = "http://127.0.0.1:8089/l/c.tar.xz";
    for (int i = 0;; ++i) {
        O_CURL probe(url.c_str());
        if (probe.Perform() == 0 && probe.Get_Response_Code() == 200) break;
        ASSERT_LT(i, 500) << Read_File(dir + "/error.log");
        usleep(10000);
    }

    const long size = static_cast<long>(Image_Bytes().size()), half = size / 2;
    struct Case {
        const char *what;
        bool changed;
        std::string logged;  // the image's line in the access log
    } cases[] = {
        {"same image", false,
         "/l/c.tar.xz 206 " + std::to_string(size - half) + " bytes=" + std::to_string(half) + "-"},
        {"image changed", true,
         "/l/c.tar.xz 200 " + std::to_string(Changed_Bytes().size()) + " bytes=" + std::to_string(half) + "-"},
    };
    Catalog_Url(url);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Run({"rm", "-rf", Dir_Of(kImage)});
        Publish("l", Image_Bytes());
        Leave_Partial(url, half);
        const std::string expect = c.changed ? Changed_Bytes() : Image_Bytes();
        if (c.changed) Publish("l", expect);
        char path[4096] = {};
        ASSERT_EQ(Download_Container("c", "c", path, sizeof path), 0) << Get_Failure_Reason();
        EXPECT_TRUE(Read_File(kImage) == expect);
        EXPECT_FALSE(Exists(kPartial));
        EXPECT_FALSE(Exists(kRecord));
        // The server writes its log a moment later; the line before this
        // download's md5 file is its image.
        std::vector<std::string> lines;
        for (int i = 0;; ++i) {
            lines.clear();
            std::istringstream log(Read_File(dir + "/access.log"));
            for (std::string l; std::getline(log, l);) lines.push_back(l);
            if (std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
                    return l.find(".md5sum") != std::string::npos;
                }) == &c - cases + 1)
                break;
            ASSERT_LT(i, 500) << "no access log";
            usleep(10000);
        }
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.logged);
    }
}

TEST_F(Download, PathThatDoesNotFitTheBufferGivesOverflow)
{
    Catalog_Url(server_->Url("/files/good/c.tar.xz"));
    Make_Dirs(Dir_Of(kImage));
    Write_File(kImage, "old");
    Write_File(kMd5, "old");
    char path[4096];
    memset(path, 'X', sizeof path);
    EXPECT_EQ(Download_Container("c", "c", path, kImage.size()), -75);
    EXPECT_EQ(path[0], 'X');
    EXPECT_TRUE(Requests().empty());
    EXPECT_FALSE(Exists(kImage));
    EXPECT_FALSE(Exists(kMd5));

    // Exactly enough room works.
    EXPECT_EQ(Download_Container("c", "c", path, kImage.size() + 1), 0);
    EXPECT_EQ(std::string(path), kImage);
}

TEST_F(Download, LocalImagesAreCheckedWhereTheyLieAndNeverDeleted)
{
    // A folder name longer than a shell command buffer once allowed.
    const std::string part(100, 'd');
    const std::string deep = "/tmp/pellucor-test/local/" + part + "/" + part + "/" + part;
    const std::string local = deep + "/img.tar.xz";
    Make_Dirs(deep);
    struct Case {
        std::string md5;  // "-": no md5 file
        int rc;
    } cases[] = {
        {std::string(kLocalSum) + "  img.tar.xz\n", 0},
        {"ffffffffffffffffffffffffffffffff  img.tar.xz\n", -182},
        {"", -182},
        {"-", -182},
    };
    for (const auto &c : cases) {
        Write_Catalog({{"c", "C", "path:" + local, "no"}});
        Write_File(local, Local_Bytes());
        unlink((local + ".md5sum").c_str());
        if (c.md5 != "-") Write_File(local + ".md5sum", c.md5);
        char path[4096] = {};
        EXPECT_EQ(Download_Container("c", "c", path, sizeof path), c.rc) << c.md5;
        EXPECT_EQ(std::string(path), local) << c.md5;
        EXPECT_TRUE(Exists(local)) << c.md5;
        EXPECT_EQ(Exists(local + ".md5sum"), c.md5 != "-") << c.md5;
        EXPECT_FALSE(Exists(std::string(kApp) + "/c")) << c.md5;  // no image folder
        EXPECT_EQ(Progress_Member("c", "status"), "0");
        EXPECT_EQ(Progress_Member("c", "last_time"), "0");  // no transfer, no figures
    }
    // The image folder is the only cache: a local image is not found there.
    char path[4096] = {};
    EXPECT_EQ(Get_Container_Cache("c", path, sizeof path), -156);

    char small[4096];
    memset(small, 'X', sizeof small);
    EXPECT_EQ(Download_Container("c", "c", small, local.size()), -75);
    EXPECT_EQ(small[0], 'X');
    EXPECT_TRUE(Exists(local));

    // A local path too long to name with its md5 file is refused, not cut.
    Write_Catalog({{"c", "C", "path:/" + std::string(4090, 'x'), "no"}});
    EXPECT_EQ(Download_Container("c", "c", path, sizeof path), -75);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(Download, MissingUrlFailsAfterTheFirstProgressWrite)
{
    Write_File(std::string(kApp) + "/etc/containers.conf", "[c]\nDisplay = C\nSupport_HDMI = no\n");
    char path[4096] = {};
    EXPECT_EQ(Download_Container("c", "c", path, sizeof path), -ENOENT);
    EXPECT_EQ(Progress_Member("c", "status"), "0");
    EXPECT_FALSE(Exists(std::string(kApp) + "/c"));

    char *url = nullptr, *md5 = nullptr;
    EXPECT_EQ(Get_Download_Url("c", &url, &md5), -ENOENT);
    EXPECT_EQ(Get_Download_Url("absent", &url, &md5), -ENOENT);
    EXPECT_EQ(url, nullptr);
    EXPECT_EQ(md5, nullptr);

    Catalog_Url("http://mirror.example/img/c.tar.xz");
    ASSERT_EQ(Get_Download_Url("c", &url, &md5), 0);
    EXPECT_STREQ(url, "http://mirror.example/img/c.tar.xz");
    EXPECT_STREQ(md5, "http://mirror.example/img/c.tar.xz.md5sum");
    free(url);
    free(md5);
}

TEST_F(Download, SumIsTakenFromTheStartOfTheFirstLine)
{
    Make_Dirs(Dir_Of(kImage));
    Write_File(kImage, Image_Bytes());
    std::string upper = kImageSum;
    for (auto &ch : upper) ch = static_cast<char>(toupper(ch));
    const std::string wrong = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string md5;  // "-": no md5 file
        int rc;           // 1: any non-zero but -156
    } cases[] = {
        {std::string(kImageSum) + "  c.tar.xz\n", 0},
        {upper + "  c.tar.xz\n", 0},
        {std::string(kImageSum), 0},  // no line end
        {std::string(kImageSum) + " *c.tar.xz\r\n", 0},
        {std::string(kImageSum) + "  " + std::string(200, 'n') + "\n", 0},  // longer than the 127 read
        {std::string(kImageSum) + "\n" + wrong + "\n", 0},
        {wrong + "\n" + kImageSum + "\n", 1},  // only the first line counts
        {std::string(kImageSum).substr(0, 31) + "\n", 1},
        {" " + std::string(kImageSum) + "\n", 1},
        {"\n", 1},
        {"", -156},
        {"-", -156},
    };
    for (const auto &c : cases) {
        unlink(kMd5.c_str());
        if (c.md5 != "-") Write_File(kMd5, c.md5);
        char path[4096];
        memset(path, 'X', sizeof path);
        int rc = Get_Container_Cache("c", path, sizeof path);
        if (c.rc == 1) {
            EXPECT_NE(rc, 0) << c.md5;
            EXPECT_NE(rc, -156) << c.md5;
        } else {
            EXPECT_EQ(rc, c.rc) << c.md5;
        }
        if (rc == 0)
            EXPECT_EQ(std::string(path), kImage);
        else
            EXPECT_EQ(path[0], 'X') << c.md5;
        EXPECT_TRUE(Exists(kImage));  // the cache check deletes nothing
    }
    EXPECT_EQ(Check_MD5sum(kImage.c_str(), "/nonexistent.md5sum"), -156);
    EXPECT_EQ(Check_File_MD5sum(kImage.c_str(), kImageSum), 0);
    EXPECT_NE(Check_File_MD5sum("/nonexistent", kImageSum), 0);
    EXPECT_NE(Check_File_MD5sum(kImage.c_str(), ""), 0);
    Write_File("/tmp/pellucor-test/empty", "");
    EXPECT_EQ(Check_File_MD5sum("/tmp/pellucor-test/empty", "D41D8CD98F00B204E9800998ECF8427E"), 0);
}

std::string Sha256_Of(const std::string &file) { return Capture({"sha256sum", file}).substr(0, 64); }

std::string Upper(std::string s)
{
    for (auto &ch : s) ch = static_cast<char>(toupper(ch));
    return s;
}

// The catalog's Sha256 is checked wherever the image comes from: a
// download (beside its md5 file), a local image, the cache. A value that is
// not a digest fails before anything is fetched; a wrong image is not kept,
// a local one never deleted.
TEST_F(Download, ImagesAreCheckedAgainstTheCatalogsSha256)
{
    const std::string local = "/tmp/pellucor-test/local/img.tar.xz";
    Make_Dirs(Dir_Of(local));
    Write_File(local, Image_Bytes());
    Write_File(local + ".md5sum", std::string(kImageSum) + "  img.tar.xz\n");
    const std::string right = Sha256_Of(local);
    const std::string wrong = Sha256_Of("/etc/os-release");
    enum From { Url, Local, Cache };
    struct Case {
        const char *what;
        From from;
        std::string sha256;
        int rc;
        size_t requests;
    } cases[] = {
        {"download, right", Url, right, 0, 2},
        {"download, right in capitals", Url, Upper(right), 0, 2},
        {"download, wrong, md5 right", Url, wrong, -182, 1},  // no md5 file fetched for a wrong image
        {"download, one digit short", Url, right.substr(1), -182, 0},
        {"download, not hex", Url, std::string(64, 'g'), -182, 0},
        {"download, empty", Url, "", -182, 0},
        {"download, digest and more", Url, right + " x", -182, 0},
        {"local, right", Local, right, 0, 0},
        {"local, wrong", Local, wrong, -182, 0},
        {"local, not hex", Local, "sha256:" + right, -182, 0},
        {"cache, right", Cache, right, 0, 0},
        {"cache, wrong", Cache, wrong, -182, 0},
        {"cache, one digit short", Cache, right.substr(1), -182, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Run({"rm", "-rf", Dir_Of(kImage)});
        if (c.from == Cache) {
            Make_Dirs(Dir_Of(kImage));
            Write_File(kImage, Image_Bytes());
            Write_File(kMd5, std::string(kImageSum) + "  c.tar.xz\n");
        }
        Catalog_Url(c.from == Local ? "path:" + local : server_->Url("/files/good/c.tar.xz"),
                    "Sha256 = " + c.sha256 + "\n");
        Forget_Requests();
        Clear_Failure_Reason();
        char path[4096] = {};
        int rc = c.from == Cache ? Get_Container_Cache("c", path, sizeof path)
                                 : Download_Container("c", "c", path, sizeof path);
        EXPECT_EQ(rc, c.rc) << Get_Failure_Reason();
        EXPECT_EQ(Requests().size(), c.requests);
        const std::string reason = Get_Failure_Reason();
        if (c.rc != 0 && c.sha256 == wrong) {
            EXPECT_NE(reason.find(right), std::string::npos) << reason;  // what the image is
            EXPECT_NE(reason.find(wrong), std::string::npos) << reason;  // what was expected
        } else if (c.rc != 0) {
            EXPECT_NE(reason.find("not 64 hex digits"), std::string::npos) << reason;
        }
        EXPECT_TRUE(Exists(local));
        if (c.from == Url) {
            EXPECT_EQ(Exists(kImage), c.rc == 0);
            EXPECT_FALSE(Exists(kPartial));
            EXPECT_FALSE(Exists(kRecord));
        }
        if (c.from == Cache) {
            EXPECT_TRUE(Exists(kImage));  // the cache check deletes nothing
        }
    }
}

// The digest of a resumed image covers the bytes kept from before: an
// intact kept part gives the whole image's digests, a kept part of other
// bytes fails the check and is not kept, so the next install fetches it
// whole. The same for an md5 file and for the catalog's SHA-256.
TEST_F(Download, ResumedImagesDigestIncludesTheKeptPart)
{
    const long size = static_cast<long>(Image_Bytes().size()), half = size / 2;
    Publish("res", Image_Bytes());
    const std::string route = "/files/res/c.tar.xz", url = server_->Url(route);
    const std::string sha256 = Sha256_Of(kWww + "/res/c.tar.xz");
    struct Case {
        const char *what;
        std::string lines;  // added to the catalog entry
        bool other_bytes;   // the kept part is not the image's
        int rc;
    } cases[] = {
        {"md5 file, kept part intact", "", false, 0},
        {"md5 file, kept part of other bytes", "", true, -182},
        {"SHA-256, kept part intact", "Sha256 = " + sha256 + "\n", false, 0},
        {"SHA-256, kept part of other bytes", "Sha256 = " + sha256 + "\n", true, -182},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Run({"rm", "-rf", Dir_Of(kImage)});
        Leave_Partial(url, half);
        if (c.other_bytes) Write_File(kPartial, std::string(half, 'o'));  // the record still names the image
        Catalog_Url(url, c.lines);
        Forget_Requests();
        char path[4096] = {};
        EXPECT_EQ(Download_Container("c", "c", path, sizeof path), c.rc) << Get_Failure_Reason();
        const std::vector<std::string> requests = Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].rfind(route + " Range=bytes=" + std::to_string(half) + "-", 0), 0u) << requests[0];
        EXPECT_EQ(Served(route), size - half);
        EXPECT_EQ(Exists(kImage), c.rc == 0);
        EXPECT_FALSE(Exists(kPartial));
        EXPECT_FALSE(Exists(kRecord));
        if (c.rc == 0) {
            EXPECT_TRUE(Read_File(kImage) == Image_Bytes());
        }
    }
}

// An image server's entry over HTTPS: the image is believed on the catalog's
// SHA-256 alone (the server has no md5 files: asking for one would fail),
// and its meta comes from the same folder, whole and bounded, into the
// image folder; the cache needs both.
TEST_F(Download, ServerImageComesWithItsMetaOverHttps)
{
    Test_Ca ca;
    ca.Trust();
    const std::string root = "/tmp/pellucor-test/images",
                      folder = "/images/debian/bookworm/amd64/default/20250101_05:24";
    const std::string meta = kApp + std::string("/c/c.meta.tar.xz");
    Make_Dirs(root + folder);
    Write_File(root + folder + "/rootfs.tar.xz", Image_Bytes());
    Https_Server https(root, ca.server_pem);
    const std::string url = https.Base() + folder + "/rootfs.tar.xz";
    const std::string right = Sha256_Of(root + folder + "/rootfs.tar.xz");
    const std::string server = "Image_Server = test\nImage_Product = debian:bookworm:amd64:default\n";
    struct Case {
        const char *what;
        std::string lines;
        std::string meta;  // on the server; "-": none
        int rc;
        std::string says;
        size_t left;  // files left in the image folder
    } cases[] = {
        {"right", server + "Sha256 = " + right + "\n", "meta bytes", 0, "", 2},
        {"image's SHA-256 wrong", server + "Sha256 = " + Sha256_Of("/etc/os-release") + "\n", "meta bytes", -182, right,
         0},
        {"no SHA-256", server, "meta bytes", -182, "no SHA-256", 0},
        {"no meta on the server", server + "Sha256 = " + right + "\n", "-", -310, "HTTP 404", 0},
        // The verified image stays, partial, for the next install to find whole.
        {"meta too large", server + "Sha256 = " + right + "\n", std::string((16 << 20) + 1, 'm'), -313, "broke off", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pt::Run({"rm", "-rf", Dir_Of(kImage)});
        unlink((root + folder + "/meta.tar.xz").c_str());
        if (c.meta != "-") Write_File(root + folder + "/meta.tar.xz", c.meta);
        Catalog_Url(url, c.lines);
        Clear_Failure_Reason();
        char path[4096] = {};
        EXPECT_EQ(Download_Container("c", "c", path, sizeof path), c.rc) << Get_Failure_Reason();
        EXPECT_NE(std::string(Get_Failure_Reason()).find(c.says), std::string::npos) << Get_Failure_Reason();
        EXPECT_EQ(Exists(kImage), c.rc == 0);
        EXPECT_EQ(Exists(meta), c.rc == 0);
        EXPECT_FALSE(Exists(kMd5));
        EXPECT_EQ(List_Dir(Dir_Of(kImage)).size(), c.left) << testing::PrintToString(List_Dir(Dir_Of(kImage)));
        if (c.rc != 0) continue;
        EXPECT_EQ(std::string(path), kImage);
        EXPECT_TRUE(Read_File(kImage) == Image_Bytes());
        EXPECT_EQ(Read_File(meta), c.meta);

        ASSERT_EQ(Get_Container_Cache("c", path, sizeof path), 0) << Get_Failure_Reason();
        unlink(meta.c_str());
        EXPECT_NE(Get_Container_Cache("c", path, sizeof path), 0);
    }
}

// The transfer class on its own: limits that keep an install from hanging or
// from fetching what it should not.
using Transfer = Download;

TEST_F(Transfer, ReportsBodyStatusAndProgress)
{
    struct Seen {
        int calls = 0;
        double total = 0, now = 0;
    } seen;
    O_CURL t(server_->Url("/files/good/c.tar.xz").c_str());
    const std::string out = "/tmp/pellucor-test/out";
    Write_File(out, "previous content that is longer than nothing");
    t.Set_Write_Callback_Download(out.c_str(), 0);
    t.Set_Progress_Callback_Custom(&seen, [](void *user, double total, double now, double, double) {
        Seen *s = static_cast<Seen *>(user);
        ++s->calls;
        s->total = total;
        s->now = now;
        return 0;
    });
    ASSERT_EQ(t.Perform(), 0) << t.Get_Error_Text();
    EXPECT_EQ(t.Get_Response_Code(), 200);
    EXPECT_EQ(Read_File(out), Image_Bytes());
    EXPECT_GT(seen.calls, 0);
    EXPECT_EQ(seen.total, static_cast<double>(Image_Bytes().size()));
    EXPECT_EQ(seen.now, seen.total);

    O_CURL missing(server_->Url("/files/none").c_str());
    missing.Set_Write_Callback_Download(out.c_str(), 0);
    ASSERT_EQ(missing.Perform(), 0);
    EXPECT_EQ(missing.Get_Response_Code(), 404);
    EXPECT_EQ(Read_File(out), "not found\n");

    // A callback that says stop ends the transfer.
    O_CURL stopped(server_->Url("/files/good/c.tar.xz").c_str());
    stopped.Set_Progress_Callback_Custom(nullptr, [](void *, double, double, double, double) { return 1; });
    EXPECT_NE(stopped.Perform(), 0);
}

TEST_F(Transfer, StalledOrEndlesslyRedirectedTransfersFail)
{
    O_CURL stalled(server_->Url("/stall/good/c.tar.xz").c_str());
    stalled.stall_seconds = 2;
    EXPECT_EQ(stalled.Perform(), -28);  // libcurl's time-out

    // A redirect to itself, for ever: the bound ends it.
    Forget_Requests();
    O_CURL endless(server_->Url("/loop").c_str());
    endless.max_redirects = 3;
    EXPECT_EQ(endless.Perform(), -47);  // too many redirects
    EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(Transfer, TlsCertificatesAreVerified)
{
    const std::string cert = "/tmp/pellucor-test/cert.pem", key = "/tmp/pellucor-test/key.pem";
    Write_File(cert, kCert);
    Write_File(key, kKey, 0600);
    Http_Server tls(cert, key);
    ASSERT_GT(tls.Port(), 0);
    const std::string url = tls.Url("/files/good/c.tar.xz", "https");

    O_CURL untrusted(url.c_str());
    EXPECT_EQ(untrusted.Perform(), -60);  // peer certificate not trusted
    EXPECT_EQ(untrusted.Get_Response_Code(), 0);

    // The certificate as the sandbox's only trust anchor.
    Make_Dirs("/etc/ssl/certs");
    Write_File("/etc/ssl/certs/ca-certificates.crt", kCert);
    O_CURL trusted(url.c_str());
    const std::string out = "/tmp/pellucor-test/out";
    trusted.Set_Write_Callback_Download(out.c_str(), 0);
    ASSERT_EQ(trusted.Perform(), 0) << trusted.Get_Error_Text();
    EXPECT_EQ(trusted.Get_Response_Code(), 200);
    EXPECT_EQ(Read_File(out), Image_Bytes());

    // The right certificate for another name is still refused.
    O_CURL wrong_name(tls.Url("/files/good/c.tar.xz", "https").replace(8, 9, "localhost").c_str());
    EXPECT_NE(wrong_name.Perform(), 0);
}

// The system's trust store is what verifies: a server of the test CA is
// believed once the CA is the sandbox's anchor, a certificate it signed for
// another host name is not.
TEST_F(Transfer, SystemTrustStoreVerifiesLighttpd)
{
    Test_Ca ca;
    ca.Trust();
    const std::string root = "/tmp/pellucor-test/tls-www", out = "/tmp/pellucor-test/out";
    Make_Dirs(root);
    Write_File(root + "/f.txt", "hello\n");
    Https_Server good(root, ca.server_pem);
    O_CURL trusted((good.Base() + "/f.txt").c_str());
    trusted.Set_Write_Callback_Download(out.c_str(), 0);
    ASSERT_EQ(trusted.Perform(), 0) << trusted.Get_Error_Text();
    EXPECT_EQ(Read_File(out), "hello\n");

    Https_Server other(root, ca.other_pem);
    O_CURL refused((other.Base() + "/f.txt").c_str());
    EXPECT_EQ(refused.Perform(), -60) << refused.Get_Error_Text();
}

// What came over a verified connection never continues over plain HTTP or
// another scheme, and a body past the caller's bound is cut off.
TEST_F(Transfer, HttpsRedirectsStayHttpsAndBodiesAreBounded)
{
    Test_Ca ca;
    ca.Trust();
    const std::string root = "/tmp/pellucor-test/tls-www", out = "/tmp/pellucor-test/out";
    Make_Dirs(root);
    Write_File(root + "/f.txt", std::string(1000, 'x'));
    const std::string plain = server_->Url("/files/good/c.tar.xz");
    Https_Server tls(root, ca.server_pem,
                     "url.redirect = (\"^/to-http$\" => \"" + plain +
                         "\", \"^/to-file$\" => \"file:///etc/passwd\", \"^/to-https$\" => \"/f.txt\")");
    struct Case {
        const char *path;
        long long bound;
        int rc;
    } cases[] = {
        {"/to-https", 0, 0}, {"/to-http", 0, -1}, {"/to-file", 0, -1}, {"/f.txt", 1000, 0}, {"/f.txt", 999, -63}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " bound " + std::to_string(c.bound));
        O_CURL t((tls.Base() + c.path).c_str());
        t.Set_Write_Callback_Download(out.c_str(), 0);
        t.max_bytes = c.bound;
        EXPECT_EQ(t.Perform(), c.rc) << t.Get_Error_Text();
        if (c.rc == 0) {
            EXPECT_EQ(Read_File(out), std::string(1000, 'x'));
        }
    }
}

// The digests asked of a transfer are those of the file's whole body, the
// bytes it kept from before included; none come with a body that is not the
// one asked for.
TEST_F(Transfer, DigestsAreThoseOfTheWholeBody)
{
    const long size = static_cast<long>(Image_Bytes().size());
    Publish("dig", Image_Bytes());
    const std::string file = kWww + "/dig/c.tar.xz", url = server_->Url("/files/dig/c.tar.xz");
    const std::string md5 = Capture({"md5sum", file}).substr(0, 32), sha256 = Sha256_Of(file);
    struct Case {
        const char *what;
        std::string url;
        long keep;  // bytes of an earlier transfer kept; -1: none
        long status;
        bool digests;  // of the image expected
    } cases[] = {
        {"whole", url, -1, 200, true},
        {"resumed", url, size / 3, 206, true},
        {"already whole", url, size, 416, true},
        {"not found", server_->Url("/files/none"), -1, 404, false},
    };
    Make_Dirs(Dir_Of(kPartial));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kPartial.c_str());
        unlink(kRecord.c_str());
        if (c.keep >= 0) Leave_Partial(url, c.keep);
        O_CURL t(c.url.c_str());
        t.Set_Write_Callback_Download(kPartial.c_str(), 0);
        t.Set_Resumable(kRecord.c_str());
        t.digests = O_CURL::kMd5 | O_CURL::kSha256;
        ASSERT_EQ(t.Perform(), 0) << t.Get_Error_Text();
        EXPECT_EQ(t.Get_Response_Code(), c.status);
        EXPECT_EQ(t.Get_Md5_Hex(), c.digests ? md5 : "");
        EXPECT_EQ(t.Get_Sha256_Hex(), c.digests ? sha256 : "");
    }
    // Only those asked for.
    for (int asked : {0, O_CURL::kMd5, O_CURL::kSha256}) {
        O_CURL t(url.c_str());
        t.Set_Write_Callback_Download(kPartial.c_str(), 0);
        t.digests = asked;
        ASSERT_EQ(t.Perform(), 0);
        EXPECT_EQ(t.Get_Md5_Hex(), asked == O_CURL::kMd5 ? md5 : "");
        EXPECT_EQ(t.Get_Sha256_Hex(), asked == O_CURL::kSha256 ? sha256 : "");
    }
}

// A resumed body: the kept bytes stay only for a 206 from where they end,
// anything else rewrites the file; the callback is told about the whole body.
TEST_F(Transfer, ResumesOnlyTheSameVersionAndCountsTheWholeBody)
{
    const long size = static_cast<long>(Image_Bytes().size()), half = size / 2;
    struct Case {
        const char *what;
        bool changed;  // to a version shorter than the bytes kept
        long resumed;
        long status;
    } cases[] = {{"same image", false, half, 206}, {"image changed", true, 0, 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = server_->Url("/files/res/c.tar.xz");
        Publish("res", Image_Bytes());
        Leave_Partial(url, half);
        const std::string expect = c.changed ? Changed_Bytes() : Image_Bytes();
        if (c.changed) Publish("res", expect);
        struct Seen {
            double whole;
            double least = 1e18, total = -1, now = -1;
            bool totals_whole = true;  // every total told: unknown yet (0) or the whole body
        } seen{static_cast<double>(expect.size())};
        O_CURL t(url.c_str());
        t.Set_Write_Callback_Download(kPartial.c_str(), 0);
        t.Set_Resumable(kRecord.c_str());
        t.Set_Progress_Callback_Custom(&seen, [](void *user, double total, double now, double, double) {
            Seen *s = static_cast<Seen *>(user);
            s->least = std::min(s->least, now);
            s->totals_whole = s->totals_whole && (total == 0 || total == s->whole);
            s->total = total;
            s->now = now;
            return 0;
        });
        ASSERT_EQ(t.Perform(), 0) << t.Get_Error_Text();
        EXPECT_EQ(t.Get_Response_Code(), c.status);
        EXPECT_TRUE(t.Has_Whole_Body());
        EXPECT_EQ(t.Get_Resumed_From(), c.resumed);
        EXPECT_TRUE(Read_File(kPartial) == expect);
        EXPECT_TRUE(seen.totals_whole);
        EXPECT_EQ(seen.total, seen.whole);
        EXPECT_EQ(seen.now, seen.whole);
        if (c.resumed) {
            EXPECT_EQ(seen.least, static_cast<double>(half));
        }
        EXPECT_TRUE(Exists(kRecord));  // the new version is resumable in its turn
    }
}
