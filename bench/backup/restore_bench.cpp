// A restore of the Debian container from its backup against decoding the
// same archive, in turn (restore, decode, unpack, restore, ...): the
// container installed by the library in the test harness's sandbox (its
// folder on the sandbox's tmpfs), backed up once by Write_Backup_Archive,
// then per round
//   restore   Restore_Backup_Archive into the container (stopped)
//   decode    zstd -dc ARCHIVE > /dev/null
//   unpack    zstd -dc ARCHIVE | tar -x into a new folder beside it
// Medians [min-max] of ROUNDS (default 7) and the median of the rounds'
// ratios restore/decode and restore/unpack, with the load average.
//
//   PELLUCOR_DEBIAN_IMAGE=/var/cache/pellucor-test/debian.tar.xz
//     [ROUNDS=7] build/bench/backup/bench-backup-restore   (both on one line)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/backup_archive.h"
#include "failure_reason.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Figure(const std::vector<double> &v)
{
    char text[128];
    snprintf(text, sizeof text, "%.3f [%.3f-%.3f]", Median(v), *std::min_element(v.begin(), v.end()),
             *std::max_element(v.begin(), v.end()));
    return text;
}

double Timed(const std::string &command)
{
    double t0 = Now();
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return Now() - t0;
}

std::string Load() { return Read_File("/proc/loadavg").substr(0, 14); }

class Restore_Speed : public Sandboxed {};

}  // namespace

TEST_F(Restore_Speed, AgainstDecoding)
{
    const char *image = getenv("PELLUCOR_DEBIAN_IMAGE");
    if (!image || !*image) GTEST_SKIP() << "PELLUCOR_DEBIAN_IMAGE names no image";
    const char *rounds_text = getenv("ROUNDS");
    const int rounds = rounds_text ? std::max(1, atoi(rounds_text)) : 7;
    Write_Catalog({{"debian", "Debian", std::string("path:") + image, "no"}});
    Write_Settings("debian", "eth0", 0, 0, 0, 0);
    Write_Share_Templates();
    ASSERT_EQ(Install_Container(image, "debian"), 0) << Get_Failure_Reason();
    const std::string archive = "/tmp/pellucor-test/debian.tar.zst";
    ASSERT_EQ(Write_Backup_Archive("debian", archive.c_str(), nullptr), 0) << Get_Failure_Reason();
    printf("load average before: %s\n", Load().c_str());
    std::vector<double> restore, decode, unpack, by_decode, by_unpack;
    const std::string scratch = std::string(kApp) + "/unpacked";
    for (int i = 0; i < rounds; ++i) {
        double t0 = Now();
        ASSERT_EQ(Restore_Backup_Archive(archive.c_str(), "debian", nullptr), 0) << Get_Failure_Reason();
        restore.push_back(Now() - t0);
        decode.push_back(Timed("zstd -q -dc " + archive + " > /dev/null"));
        Timed("rm -rf " + scratch + " && mkdir " + scratch);
        unpack.push_back(Timed("zstd -q -dc " + archive + " | tar -xf - -C " + scratch));
        Timed("rm -rf " + scratch);
        by_decode.push_back(restore.back() / decode.back());
        by_unpack.push_back(restore.back() / unpack.back());
    }
    printf("load average after: %s\n", Load().c_str());
    printf("restore (Restore_Backup_Archive): %s s\n", Figure(restore).c_str());
    printf("decode (zstd -dc > /dev/null):    %s s\n", Figure(decode).c_str());
    printf("unpack (zstd -dc | tar -x):       %s s\n", Figure(unpack).c_str());
    printf("restore / decode, median of %d rounds: %.2f; restore / unpack: %.2f\n", rounds, Median(by_decode),
           Median(by_unpack));
}
