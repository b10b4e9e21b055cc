// Distributions from an image server, as the owner meets them: the real CGI
// lists a server's images over HTTPS (a test CA the sandbox trusts), adds
// one to the catalog, installs and boots it, tells of a newer build, takes
// it with a reset, and takes the entry out of the catalog again. The server
// publishes our own trees with tools/publish-images, in the public server's
// layout.
#include <json-c/json.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kNas = "[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n";
const std::string kWww = "/tmp/pellucor-test/image-server";
const std::string kCatalog = std::string(kApp) + "/etc/containers.conf";

std::string Source_Dir()
{
    std::string file = __FILE__;
    file = file.substr(0, file.rfind('/'));
    return file.substr(0, file.rfind('/'));
}

// Publishes a busybox tree whose /etc/marker says marker as build of
// busybox/stable; the product's key.
std::string Publish(const std::string &build, const std::string &marker)
{
    const std::string image = "/tmp/pellucor-test/busybox-" + marker + ".tar.xz";
    // Started as /sbin/init and halted on SIGUSR1, as busybox's init is:
    // the meta names that signal.
    std::vector<fx::Item> tree = fx::Busybox_Rootfs(marker);
    for (fx::Item &i : tree)
        if (i.path == "rootfs/init") i.body = "#!/bin/sh\ntrap 'exit 0' USR1\nwhile true; do sleep 1 & wait $!; done\n";
    tree.push_back({fx::Kind::Dir, "rootfs/sbin"});
    tree.push_back({fx::Kind::Symlink, "rootfs/sbin/init", "/init"});
    fx::Write_Archive(image, tree);
    Capture({Source_Dir() + "/tools/publish-images", kWww, image, "--dist", "busybox", "--release", "stable", "--os",
             "BusyBox", "--build", build});
    return "busybox:stable:" + Capture({"dpkg", "--print-architecture"}).substr(0, 5) + ":default";
}

// A reply's body as JSON, and its members by path.
struct Doc {
    std::shared_ptr<json_object> root;
    explicit Doc(const Cgi_Result &r)
    {
        size_t at = r.out.find("\r\n\r\n");
        json_object *o = json_tokener_parse(r.out.c_str() + (at == std::string::npos ? 0 : at + 4));
        root.reset(o ? o : json_object_new_object(), json_object_put);
    }
    // The member key of the element of array whose "match" member is value.
    std::string Of(const char *array, const char *match, const std::string &value, const char *key) const
    {
        json_object *list = nullptr;
        if (!json_object_object_get_ex(root.get(), array, &list)) return "<no " + std::string(array) + ">";
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object *e = json_object_array_get_idx(list, i), *m = nullptr, *v = nullptr;
            if (json_object_object_get_ex(e, match, &m) && value == json_object_get_string(m))
                return json_object_object_get_ex(e, key, &v) ? json_object_get_string(v) : "<absent>";
        }
        return "<none>";
    }
    std::string Get(const char *key) const
    {
        json_object *v = nullptr;
        return json_object_object_get_ex(root.get(), key, &v) ? json_object_get_string(v) : "<absent>";
    }
};

class Image_Server : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNas);
        Make_Nas_Interface("eth0", false);
        ca.reset(new Test_Ca());
        ca->Trust();
        Make_Dirs(kWww);
        Write_File(kCatalog, "");
        Write_Share_Templates();
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }
    std::unique_ptr<Test_Ca> ca;
    std::string cookie;
};

}  // namespace

TEST_F(Image_Server, AddInstallBootTakeANewerBuildAndRemove)
{
    System_Log log;
    const std::string product = Publish("20260101_00:00", "first");
    Https_Server server(kWww, ca->server_pem);
    Write_File(std::string(kApp) + "/etc/image-servers.conf", "[test]\nUrl = " + server.Base() + "\n");

    Doc list(Cgi("act=list-images", cookie));
    ASSERT_EQ(list.Get("success"), "true") << list.Get("servers");
    EXPECT_EQ(list.Of("images", "product", product, "build"), "20260101_00:00");
    EXPECT_EQ(list.Of("images", "product", product, "entry"), "");

    Doc added(Cgi("act=add-distribution&server=test&product=" + product, cookie, "POST"));
    const std::string name = added.Get("name");
    ASSERT_EQ(added.Get("success"), "true") << name;
    EXPECT_EQ(Doc(Cgi("act=list-images", cookie)).Of("images", "product", product, "entry"), name);
    Doc sources(Cgi("act=get-sources", cookie));
    EXPECT_EQ(sources.Of("sources", "name", name, "verified"), "sha256");
    EXPECT_EQ(sources.Of("sources", "name", name, "removable"), "true");

    // Installed from the server's files alone (no md5 file is asked for),
    // and started: the tree came from the archive's top, the name from the
    // meta's templates.
    EXPECT_EQ(Cgi("act=install&name=" + name, cookie, "POST").out, kOk);
    EXPECT_NE(Wait_Progress(cookie, name.c_str(), {"finish", "error"}).find("finish"), std::string::npos)
        << Cgi("act=get-install-detail&name=" + name, cookie).out;
    const std::string rootfs = std::string(kApp) + "/containers/" + name + "/rootfs";
    EXPECT_EQ(Read_File(rootfs + "/etc/marker"), "first");
    EXPECT_TRUE(Running(name)) << log.Take();
    std::string host;
    EXPECT_EQ(In_Container(name, "hostname", &host), 0);
    EXPECT_EQ(host, name + "\n");
    EXPECT_EQ(Read_File(Https_Server::kLog).find(".md5sum"), std::string::npos) << Read_File(Https_Server::kLog);
    EXPECT_NE(Read_File(std::string(kApp) + "/containers/" + name + "/image-config").find("lxc.signal.halt = SIGUSR1"),
              std::string::npos);
    Doc installed(Cgi("act=get-sources", cookie));
    EXPECT_EQ(installed.Of("sources", "name", name, "removable"), "false");
    EXPECT_EQ(installed.Of("sources", "name", name, "newer"), "");

    // A newer build: told, and taken by a reset.
    Publish("20260202_00:00", "second");
    EXPECT_EQ(Doc(Cgi("act=list-images&refresh=1", cookie)).Of("images", "product", product, "build"),
              "20260202_00:00");
    EXPECT_EQ(Doc(Cgi("act=get-sources", cookie)).Of("sources", "name", name, "newer"), "20260202_00:00");
    EXPECT_EQ(Cgi("act=reset&name=" + name + "&clear=1", cookie, "POST").out, kOk);
    EXPECT_NE(Wait_Progress(cookie, name.c_str(), {"finish", "error"}).find("finish"), std::string::npos)
        << Cgi("act=get-install-detail&name=" + name, cookie).out;
    EXPECT_EQ(Read_File(rootfs + "/etc/marker"), "second");
    EXPECT_NE(Read_File(kCatalog).find("Image_Build = 20260202_00:00"), std::string::npos) << Read_File(kCatalog);
    EXPECT_EQ(Doc(Cgi("act=get-sources", cookie)).Of("sources", "name", name, "newer"), "");

    // Out of the catalog again, once it is no longer installed.
    EXPECT_EQ(
        Cgi("act=remove-container&name=" + name, cookie, "POST").out.find("\"success\": true") != std::string::npos,
        true);
    EXPECT_EQ(Doc(Cgi("act=remove-distribution&name=" + name, cookie, "POST")).Get("success"), "true");
    EXPECT_EQ(Read_File(kCatalog).find("[" + name + "]"), std::string::npos);
    EXPECT_FALSE(Exists(std::string(kApp) + "/containers/" + name));
    EXPECT_EQ(Doc(Cgi("act=list-images", cookie)).Of("images", "product", product, "entry"), "");
    // Every stop (the reset's, the removal's) was a clean halt on the image's own signal.
    EXPECT_EQ(log.Take().find("did not halt"), std::string::npos);
}
