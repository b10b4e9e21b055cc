// list-images against an index of 2,000 images of this NAS's architecture
// (three builds each, beside as many of another architecture; both counts
// can be set), served by
// lighttpd over HTTPS on loopback: the wall time of one pellucor-cgi run
// that fetches and parses the index afresh (refresh=1), and of one answered
// from the cache. Medians of the passes; goal: both within 50 ms.
//
//   [PASSES=30] [IMAGES=2000] [OTHERS=IMAGES] build/bench/bench-image-index
//     IMAGES: products of this architecture, OTHERS: of another one
//
// Needs root; runs in the test harness's sandbox (private mount and network
// namespaces), so nothing outside is touched.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

double Now_Ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string Images(int count, int others)
{
    std::string products;
    for (const char *arch : {"amd64", "arm64"}) {
        for (int i = 0; i < (arch[1] == 'm' ? count : others); ++i) {
            std::string release = "r" + std::to_string(i);
            std::string key = "distro" + std::to_string(i % 40) + ":" + release + ":" + arch + ":default";
            std::string versions;
            for (const char *build : {"20250101_05:24", "20250102_05:24", "20250103_05:24"}) {
                std::string dir = "images/distro/" + release + "/" + arch + "/default/" + build;
                if (!versions.empty()) versions += ",";
                versions += "\"" + std::string(build) +
                            "\":{\"items\":{\"lxd.tar.xz\":{\"ftype\":\"lxd.tar.xz\",\"path\":\"" + dir +
                            "/lxd.tar.xz\",\"size\":812,\"sha256\":\"" + std::string(64, 'b') +
                            "\"},\"root.tar.xz\":{\"ftype\":\"root.tar.xz\",\"path\":\"" + dir +
                            "/rootfs.tar.xz\",\"size\":123456789,\"sha256\":\"" + std::string(64, 'a') + "\"}}}";
            }
            if (!products.empty()) products += ",";
            products += "\"" + key + "\":{\"aliases\":\"distro/" + release + "\",\"arch\":\"" + arch +
                        "\",\"os\":\"Distro" + std::to_string(i % 40) + "\",\"release\":\"" + release +
                        "\",\"release_title\":\"" + release + "\",\"variant\":\"default\",\"versions\":{" + versions +
                        "}}";
        }
    }
    return "{\"content_id\":\"images\",\"datatype\":\"image-downloads\",\"format\":\"products:1.0\",\"products\":{" +
           products + "}}";
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

TEST(Bench, ListImages)
{
    int passes = getenv("PASSES") ? atoi(getenv("PASSES")) : 30;
    pt::Enter_Sandbox();
    pt::Test_Ca ca;
    ca.Trust();
    const std::string root = "/tmp/pellucor-test/bench-images";
    pt::Make_Dirs(root + "/streams/v1");
    const int count = getenv("IMAGES") ? atoi(getenv("IMAGES")) : 2000;
    const int others = getenv("OTHERS") ? atoi(getenv("OTHERS")) : count;
    const std::string images = Images(count, others);
    pt::Write_File(root + "/streams/v1/index.json",
                   "{\"format\":\"index:1.0\",\"index\":{\"images\":{\"path\":\"streams/v1/images.json\"}}}");
    pt::Write_File(root + "/streams/v1/images.json", images);
    pt::Https_Server server(root, ca.server_pem);
    pt::Write_File(std::string(pt::kApp) + "/etc/image-servers.conf", "[bench]\nUrl = " + server.Base() + "\n");
    pt::Write_File(std::string(pt::kApp) + "/etc/containers.conf", "");
    std::string cookie = pt::Login();
    std::vector<double> fresh, cached;
    size_t reply = 0;
    for (int i = 0; i < passes; ++i) {
        double t0 = Now_Ms();
        pt::Cgi_Result r = pt::Cgi("act=list-images&refresh=1", cookie);
        double t1 = Now_Ms();
        pt::Cgi_Result c = pt::Cgi("act=list-images", cookie);
        double t2 = Now_Ms();
        ASSERT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out.substr(0, 400);
        ASSERT_EQ(r.out, c.out);
        reply = c.out.size();
        fresh.push_back(t1 - t0);
        cached.push_back(t2 - t1);
    }
    printf("images.json: %zu bytes, %d images of this architecture, %d of another, 3 builds each; reply %zu bytes\n",
           images.size(), count, others, reply);
    printf("list-images, index fetched and parsed: median %.1f ms (min %.1f)\n", Median(fresh),
           *std::min_element(fresh.begin(), fresh.end()));
    printf("list-images, from the cache:          median %.1f ms (min %.1f)\n", Median(cached),
           *std::min_element(cached.begin(), cached.end()));
}
