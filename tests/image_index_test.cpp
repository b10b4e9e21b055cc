// Image servers through the real CGI: list-images, add-distribution,
// remove-distribution and get-sources against lighttpd over HTTPS with a
// test CA trusted as the system's, index files written by the tests.
#include <json-c/json.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "harness.h"

using namespace pt;

namespace {

const std::string kCatalog = std::string(kApp) + "/etc/containers.conf";
const std::string kServers = std::string(kApp) + "/etc/image-servers.conf";
// Each server has one file in this folder, named after it: the cache of "main" is main.list. The
// tests compare that file byte for byte to tell whether a request renewed the cache.
const std::string kCache = std::string(kApp) + "/var/image-index";
const std::string kRootA = "/tmp/pellucor-test/server-a";
const std::string kRootB = "/tmp/pellucor-test/server-b";
// What the owner's catalog holds before the tests add to it: its comments
// and sections must come through every rewrite byte for byte.
const std::string kOwnCatalog =
    "# the owner's catalog\n[busybox]\nDisplay = BusyBox\nDownload_Url = path:/images/busybox.tar.xz\n"
    "Support_HDMI = no\n\n; a note of the owner's\n[plain]\nDisplay = Plain\n"
    "Download_Url = https://example.invalid/plain.tar.xz\nSupport_HDMI = no\n[signed]\nDisplay = Signed\n"
    "Download_Url = https://example.invalid/signed.tar.xz\nSupport_HDMI = no\nSha256 = " +
    std::string(64, 'a') + "\n";

std::string Sha_Of(const std::string &build)
{
    std::string hex;
    for (size_t i = 0; hex.size() < 64; ++i)
        hex += "0123456789abcdef"[static_cast<unsigned char>(build[i % build.size()]) % 16];
    return hex;
}

// Gives a path relative to the server's root, with no leading slash, such as
// images/debian/bookworm/amd64/default/20250101_05:24/rootfs.tar.xz. The os goes in as given, so
// callers pass it in lower case.
std::string Default_Path(const std::string &os, const std::string &release, const std::string &arch,
                         const std::string &variant, const std::string &build)
{
    return "images/" + os + "/" + release + "/" + arch + "/" + variant + "/" + build + "/rootfs.tar.xz";
}

// One product of images.json. The newest build's root item takes the
// overrides (raw JSON text) when given.
struct Product {
    // The tests fill these by position (os, release, arch, variant, builds), so the order of the
    // fields matters. The last element of builds counts as the newest.
    std::string os, release, arch = "amd64", variant = "default";
    std::vector<std::string> builds = {"20250101_05:24"};
    // An empty string here means "use the well-formed default". Anything else is pasted into the
    // JSON as it stands, so text needs its own quotes: path = "7" publishes a number. os_json
    // replaces the "os" value alone; the key is still made from os, so the product can be asked
    // for under a normal name.
    std::string path, sha, size, os_json;
    // The product's name in the index and in requests: {"Debian", "bookworm", "amd64", "cloud"}
    // gives debian:bookworm:amd64:cloud. Only the os is lowered.
    std::string Key() const
    {
        std::string lower;
        for (char c : os) lower += static_cast<char>(tolower(c));
        return lower + ":" + release + ":" + arch + ":" + variant;
    }
    std::string Json() const
    {
        // The part of the key before its first colon is the lowered os, so os itself must hold no
        // colon.
        std::string lower = Key().substr(0, Key().find(':'));
        std::string versions;
        for (size_t i = 0; i < builds.size(); ++i) {
            const std::string &b = builds[i];
            // Overrides land on the last build alone. Older builds stay well-formed, so a product
            // with several builds still has good ones beside the spoiled newest.
            bool newest = i + 1 == builds.size();
            std::string p =
                newest && !path.empty() ? path : "\"" + Default_Path(lower, release, arch, variant, b) + "\"";
            std::string s = newest && !sha.empty() ? sha : "\"" + Sha_Of(b) + "\"";
            std::string z = newest && !size.empty() ? size : "123456";
            if (!versions.empty()) versions += ",";
            // Each build also carries an lxd.tar.xz item with its own path, size 10 and digest. A
            // reader that took the wrong item would show up in the Download_Url, Sha256 and
            // Image_Size that Section() expects.
            versions += "\"" + b +
                        "\":{\"items\":{\"lxd.tar.xz\":{\"ftype\":\"lxd.tar.xz\",\"path\":\"x/lxd.tar.xz\","
                        "\"size\":10,\"sha256\":\"" +
                        Sha_Of("lxd") +
                        "\"},\"root.tar.xz\":{\"ftype\":\"root.tar.xz\","
                        "\"path\":" +
                        p + ",\"size\":" + z + ",\"sha256\":" + s + "}}}";
        }
        return "\"" + Key() + "\":{\"aliases\":\"" + lower + "/" + release + "\",\"arch\":\"" + arch +
               "\",\"os\":" + (os_json.empty() ? "\"" + os + "\"" : os_json) + ",\"release\":\"" + release +
               "\",\"release_title\":\"" + release + "\",\"variant\":\"" + variant + "\",\"versions\":{" + versions +
               "}}";
    }
};

// Builds the images file from the products in the order given. extra is raw JSON for one more
// member of "products", without a comma of its own; the size case uses it to pad the file.
std::string Images_Json(const std::vector<Product> &products, const std::string &extra = "")
{
    std::string text;
    for (const Product &p : products) text += (text.empty() ? "" : ",") + p.Json();
    if (!extra.empty()) text += (text.empty() ? "" : ",") + extra;
    return "{\"content_id\":\"images\",\"datatype\":\"image-downloads\",\"format\":\"products:1.0\",\"products\":{" +
           text + "}}";
}

// Points at the images file by a path relative to the server's root. Its own "products" list is
// empty although images are expected in the replies, so these must come from the images file.
const std::string kStreamsIndex =
    "{\"format\":\"index:1.0\",\"index\":{\"images\":{\"datatype\":\"image-downloads\",\"path\":"
    "\"streams/v1/images.json\",\"format\":\"products:1.0\",\"products\":[]}}}";

// Overwrites both index files under root. A server already running on that root hands out the new
// text on the next request, so tests change what a server offers without restarting it. Passing
// another index lets a test spoil the first file while the second stays good.
void Publish(const std::string &root, const std::string &images, const std::string &index = kStreamsIndex)
{
    Make_Dirs(root + "/streams/v1");
    Write_File(root + "/streams/v1/index.json", index);
    Write_File(root + "/streams/v1/images.json", images);
}

// Replaces the whole list of servers, so a server left out here is gone for the next request. The
// "servers" array of the reply is expected in the order given here.
void Write_Servers(const std::vector<std::pair<std::string, std::string>> &servers)
{
    std::string text = "# the owner's servers\n";
    for (const auto &[name, url] : servers) text += "[" + name + "]\nUrl = " + url + "\n";
    Write_File(kServers, text);
}

// The reply's JSON body; fails the test when it is not a success.
struct Reply {
    // Owns the parsed body, and json_object_put releases it with the last copy of the Reply.
    // Pointers from Get() and List() are borrowed from it, so they must not outlive the Reply they
    // came from.
    std::shared_ptr<json_object> doc;
    explicit Reply(const Cgi_Result &r)
    {
        EXPECT_EQ(r.out.compare(0, strlen(kHeader), kHeader), 0) << r.out;
        // The length check keeps the parser from being pointed past the end of a short reply. A
        // body that doesn't parse becomes an empty object, so later lookups find nothing instead
        // of crashing, and the check of "success" below records the failure.
        json_object *o = r.out.size() > strlen(kHeader) ? json_tokener_parse(r.out.c_str() + strlen(kHeader)) : nullptr;
        doc.reset(o ? o : json_object_new_object(), json_object_put);
        EXPECT_TRUE(Bool(doc.get(), "success")) << r.out;
    }
    static json_object *Get(json_object *o, const char *key)
    {
        json_object *v = nullptr;
        json_object_object_get_ex(o, key, &v);
        return v;
    }
    // Returns "<absent>" for a missing member, so a test expecting "" can tell an empty value from
    // one that was left out. JSON null reads as absent too, since json-c represents it as a null
    // pointer.
    static std::string Str(json_object *o, const char *key)
    {
        json_object *v = Get(o, key);
        return v ? json_object_get_string(v) : "<absent>";
    }
    // A missing member reads as false, because json-c takes a null object for false.
    static bool Bool(json_object *o, const char *key) { return json_object_get_boolean(Get(o, key)); }
    // An absent list gives an empty vector. The elements still belong to doc.
    std::vector<json_object *> List(const char *key) const
    {
        std::vector<json_object *> out;
        json_object *l = Get(doc.get(), key);
        for (size_t i = 0; l && i < json_object_array_length(l); ++i) out.push_back(json_object_array_get_idx(l, i));
        return out;
    }
};

// "server product build entry" of each listed image, in reply order.
std::vector<std::string> Images_Of(const Reply &r)
{
    // An image with no catalog entry has an empty "entry", which leaves a blank at the end of its
    // line. The expected strings in the tests end in that blank on purpose.
    std::vector<std::string> out;
    for (json_object *i : r.List("images"))
        out.push_back(Reply::Str(i, "server") + " " + Reply::Str(i, "product") + " " + Reply::Str(i, "build") + " " +
                      Reply::Str(i, "entry"));
    return out;
}

// Writes out the catalog section that adding p should produce, from the same Default_Path() and
// Sha_Of() that Json() publishes with. It describes the last build and ignores the raw overrides,
// so p must be a product without them. base comes without a slash at its end, since one is put in
// here.
std::string Section(const std::string &name, const std::string &base, const Product &p, const std::string &server,
                    const std::string &hdmi = "no")
{
    std::string lower = p.Key().substr(0, p.Key().find(':'));
    const std::string &b = p.builds.back();
    return "[" + name + "]\nDisplay = " + p.os + " " + p.release + "\nDownload_Url = " + base + "/" +
           Default_Path(lower, p.release, p.arch, p.variant, b) + "\nSha256 = " + Sha_Of(b) + "\nImage_Build = " + b +
           "\nImage_Size = 123456\nSupport_HDMI = " + hdmi + "\nImage_Server = " + server +
           "\nImage_Product = " + p.Key() + "\n";
}

// Every test that isn't skipped starts with the owner's catalog, one running server called "main"
// on kRootA, and a logged-in session. That server publishes four products, three of them for
// amd64.
class Image_Index : public Sandboxed {
protected:
    // The order counts. The sandbox comes first because it lays fresh folders under the paths
    // written next, and the authority must exist before a server can use its certificate. The
    // servers file comes after the server has started, as the port in its Url is chosen only then.
    void SetUp() override
    {
        Sandboxed::SetUp();
        struct utsname u;
        ASSERT_EQ(uname(&u), 0);
        // The expected lists name amd64 products, which another machine would not be offered.
        // Skipping here ends SetUp early and keeps the test body from running, so it can't meet
        // the members that are still null.
        if (std::string(u.machine) != "x86_64") GTEST_SKIP() << "the index cases are written for amd64";
        ca.reset(new Test_Ca());  // inside the sandbox, which a member's constructor is not
        ca->Trust();
        Write_File(kCatalog, kOwnCatalog);
        // other_arch is published so that its absence from the lists means something.
        Publish(kRootA, Images_Json({bookworm, alpine, other_arch, cloud}));
        a.reset(new Https_Server(kRootA, ca->server_pem));
        Write_Servers({{"main", a->Base()}});
        cookie = Login();
    }
    // Returns the raw result, so it serves for refusals as well as successes. more is appended as
    // it is and must start with "&".
    Cgi_Result Add(const std::string &product, const std::string &server = "main", const std::string &more = "")
    {
        return Cgi("act=add-distribution&server=" + server + "&product=" + product + more, cookie, "POST");
    }
    // For adds that must succeed: Reply fails the test otherwise, and the name comes back as
    // "<absent>". The temporary Reply lives until the string has been copied out.
    std::string Added_Name(const std::string &product, const std::string &server = "main")
    {
        return Reply::Str(Reply(Add(product, server)).doc.get(), "name");
    }

    std::unique_ptr<Test_Ca> ca;
    // Tests may change these products and publish them again. Section() then follows, because it
    // looks at the last build at the time of the call.
    Product bookworm{"Debian", "bookworm", "amd64", "default", {"20250101_05:24", "20250102_05:24"}};
    Product alpine{"Alpine", "3.20"};
    Product other_arch{"Debian", "bookworm", "arm64"};
    Product cloud{"Debian", "bookworm", "amd64", "cloud"};
    std::unique_ptr<Https_Server> a;
    std::string cookie;
};

}  // namespace

// The newest build of every product of this NAS's architecture, sorted by
// os, release and variant, with the entry added from it once there is one.
TEST_F(Image_Index, ListsTheNewestBuildOfThisArchitecture)
{
    Reply r(Cgi("act=list-images", cookie));
    EXPECT_EQ(Reply::Str(r.doc.get(), "arch"), "amd64");
    ASSERT_EQ(r.List("servers").size(), 1u);
    json_object *s = r.List("servers")[0];
    EXPECT_EQ(Reply::Str(s, "name"), "main");
    EXPECT_EQ(Reply::Str(s, "url"), a->Base());
    EXPECT_TRUE(Reply::Bool(s, "ok"));
    EXPECT_EQ(Reply::Str(s, "error"), "");
    // The arm64 product is missing, bookworm shows the second of its two builds, and "cloud" sorts
    // before "default" within the same release.
    EXPECT_EQ(Images_Of(r), (std::vector<std::string>{"main alpine:3.20:amd64:default 20250101_05:24 ",
                                                      "main debian:bookworm:amd64:cloud 20250101_05:24 ",
                                                      "main debian:bookworm:amd64:default 20250102_05:24 "}));
    // Fatal on a mismatch, because the next line takes the third element.
    ASSERT_EQ(r.List("images").size(), 3u);
    json_object *d = r.List("images")[2];
    EXPECT_EQ(Reply::Str(d, "os"), "Debian");
    EXPECT_EQ(Reply::Str(d, "release"), "bookworm");
    EXPECT_EQ(Reply::Str(d, "release_title"), "bookworm");
    EXPECT_EQ(Reply::Str(d, "variant"), "default");
    EXPECT_EQ(Reply::Str(d, "display"), "Debian bookworm");
    EXPECT_EQ(json_object_get_int64(Reply::Get(d, "size")), 123456);

    // The variant "default" adds nothing to the name, while the cloud variant becomes
    // debian-bookworm-cloud in the next test. Once the entry exists, the same listing names it in
    // its last field.
    EXPECT_EQ(Added_Name("debian:bookworm:amd64:default"), "debian-bookworm");
    EXPECT_EQ(Images_Of(Reply(Cgi("act=list-images", cookie)))[2],
              "main debian:bookworm:amd64:default 20250102_05:24 debian-bookworm");
}

// The section as the contract has it, appended to the owner's catalog; the
// container folder laid out as the shipped ones are, with a MAC address of
// its own; a second add of the same image gets the next free name.
TEST_F(Image_Index, AddDistributionAppendsItsSectionAndMakesItsFolder)
{
    EXPECT_EQ(Added_Name("debian:bookworm:amd64:default"), "debian-bookworm");
    // Adding the same image twice is allowed. hdmi=1 is what turns Support_HDMI to "yes" in the
    // second section, while the first, added without it, says "no".
    Reply second(Add("debian:bookworm:amd64:default", "main", "&hdmi=1"));
    EXPECT_EQ(Reply::Str(second.doc.get(), "name"), "debian-bookworm-2");
    EXPECT_EQ(Added_Name("debian:bookworm:amd64:cloud"), "debian-bookworm-cloud");
    // Compares the whole file, so the sections must follow in the order of the adds and the
    // owner's text must stay untouched in front of them. The cloud section has the same Display as
    // the default one; only its section name, path and product tell them apart.
    EXPECT_EQ(Read_File(kCatalog), kOwnCatalog + Section("debian-bookworm", a->Base(), bookworm, "main") +
                                       Section("debian-bookworm-2", a->Base(), bookworm, "main", "yes") +
                                       Section("debian-bookworm-cloud", a->Base(), cloud, "main"));

    const std::string dir = std::string(kApp) + "/containers/debian-bookworm";
    // No rootfs is among these: adding an entry prepares the folder but installs nothing.
    EXPECT_EQ(List_Dir(dir), (std::vector<std::string>{"config", "container.conf", "net", "share"}));
    const std::string config = Read_File(dir + "/config");
    // The hardware address can be given in full because the containers folder starts empty: the
    // first container ends in 01:00 and the second, checked below, in 01:01.
    for (const char *line : {"lxc.uts.name = debian-bookworm\n",
                             "lxc.rootfs.path = dir:/usr/local/Vantmere/pellucor/containers/debian-bookworm/rootfs\n",
                             "lxc.net.0.hwaddr = 00:16:3e:5e:01:00\n", "lxc.signal.halt = SIGRTMIN+3\n",
                             "lxc.include = /usr/local/Vantmere/pellucor/containers/debian-bookworm/net\n"})
        EXPECT_NE(config.find(line), std::string::npos) << line << config;
    EXPECT_EQ(config.find('@'), std::string::npos) << config;
    EXPECT_NE(Read_File(std::string(kApp) + "/containers/debian-bookworm-2/config").find("00:16:3e:5e:01:01"),
              std::string::npos);
    EXPECT_EQ(Read_File(dir + "/container.conf"),
              "[Setting]\nNET=\nHDMI=0\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n");

    // The page's list and settings read the new entry like any other.
    const std::string list = Cgi("act=list-containers", cookie).out;
    // Matches the reply as text, including its blanks after colons and commas, so a change in how
    // the list is formatted fails here even when the data is right.
    EXPECT_NE(list.find("\"name\": \"debian-bookworm\", \"display_name\": \"Debian bookworm\""), std::string::npos)
        << list;
    EXPECT_NE(Cgi("act=get-settings&name=debian-bookworm", cookie).out.find("\"success\": true"), std::string::npos);
}

// An image published since the cache was made is not refused for that: the
// server is asked again before the answer is "not offered".
TEST_F(Image_Index, AddDistributionFindsAnImagePublishedSinceTheCache)
{
    // Fills the cache, which then lacks the image published next. Without this call the add would
    // have no older list to look past.
    Reply(Cgi("act=list-images", cookie));
    Product trixie{"Debian", "trixie"};
    Publish(kRootA, Images_Json({bookworm, alpine, trixie}));
    EXPECT_EQ(Added_Name(trixie.Key()), "debian-trixie");
    EXPECT_EQ(Read_File(kCatalog), kOwnCatalog + Section("debian-trixie", a->Base(), trixie, "main"));
}

// Refusals name what was wrong and change nothing.
TEST_F(Image_Index, AddDistributionRefusalsChangeNothing)
{
    // reply is the CGI's complete output, header block included. The arm64 image is in the
    // published index and still gets the same answer as the unknown trixie. A missing parameter is
    // named in the reply, and so is the wrong method when the parameters are good.
    struct Case {
        std::string params, method;
        std::string reply;
    } cases[] = {
        {"server=nowhere&product=debian:bookworm:amd64:default", "POST", Err(5701, "no image server of that name")},
        {"server=main&product=debian:trixie:amd64:default", "POST",
         Err(5702, "the server offers no such image for this NAS")},
        {"server=main&product=debian:bookworm:arm64:default", "POST",
         Err(5702, "the server offers no such image for this NAS")},
        {"product=debian:bookworm:amd64:default", "POST", Err(3202, "server")},
        {"server=main&product=debian:bookworm:amd64:default", "GET", Err(3202, "method")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params + " " + c.method);
        EXPECT_EQ(Cgi("act=add-distribution&" + c.params, cookie, c.method).out, c.reply);
        EXPECT_EQ(Read_File(kCatalog), kOwnCatalog);
        // The add makes a container folder as well as a catalog section, so a refusal must leave
        // neither behind.
        EXPECT_EQ(List_Dir(std::string(kApp) + "/containers"), std::vector<std::string>{});
    }
}

// Only an entry from a server that is neither installed nor being installed
// goes, with its container and image folders; the rest of the catalog stays
// byte for byte.
TEST_F(Image_Index, RemoveDistributionTakesOnlyAnUninstalledServerEntry)
{
    const std::string installed = Added_Name("debian:bookworm:amd64:default");
    // The rootfs folder alone makes the entry count as installed; nothing needs to be in it.
    Make_Dirs(std::string(kApp) + "/containers/" + installed + "/rootfs");
    // Taken after the first add and before the other two. When those two are removed at the end,
    // the catalog must match this text again, with the installed entry still in it.
    const std::string before = Read_File(kCatalog);
    const std::string gone = Added_Name("alpine:3.20:amd64:default");
    Make_Dirs(std::string(kApp) + "/" + gone);
    Write_File(std::string(kApp) + "/" + gone + "/" + gone + ".tar.xz", "part of an image");

    // An installer of its own that lives until the test ends it.
    const std::string installing = Added_Name("debian:bookworm:amd64:cloud");
    // The child only waits for a signal and leaves through _exit, so it never returns into the
    // test framework. What matters is that its process id belongs to a living process.
    pid_t installer = fork();
    if (installer == 0) {
        pause();
        _exit(0);
    }
    // Status 0 with the id of a living process makes this entry count as being installed.
    Write_File(std::string(kApp) + "/etc/download.json",
               "{\"" + installing + "\": {\"status\": 0, \"pid\": " + std::to_string(installer) + "}}");

    const std::string refused =
        Err(5704, "the entry was not added from an image server, or it is installed or being installed");
    // One refusal for each reason: busybox is local, signed has a Sha256 but names no
    // Image_Server, and the next two are installed and being installed. A name that isn't in the
    // catalog gets a different error.
    struct Case {
        std::string name, reply;
    } cases[] = {{"busybox", refused},
                 {"signed", refused},
                 {installed, refused},
                 {installing, refused},
                 {"nothing", Err(3202, "name")}};
    const std::string with_both = Read_File(kCatalog);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Cgi("act=remove-distribution&name=" + c.name, cookie, "POST").out, c.reply);
        EXPECT_EQ(Read_File(kCatalog), with_both);
    }
    EXPECT_TRUE(Exists(std::string(kApp) + "/containers/" + installed + "/rootfs"));
    kill(installer, SIGKILL);
    // Reaping matters as much as killing: a dead child that hasn't been waited for still holds its
    // process id and could pass for a living installer.
    waitpid(installer, nullptr, 0);

    EXPECT_EQ(Cgi("act=remove-distribution&name=" + gone, cookie, "POST").out, kOk);
    // This entry was refused above and now goes, with download.json unchanged. The end of the
    // installer process is what makes the difference.
    EXPECT_EQ(Cgi("act=remove-distribution&name=" + installing, cookie, "POST").out, kOk);
    EXPECT_EQ(Read_File(kCatalog), before);
    EXPECT_FALSE(Exists(std::string(kApp) + "/containers/" + gone));
    EXPECT_FALSE(Exists(std::string(kApp) + "/" + gone));
}

// Where each entry's image is believed from; newer builds of installed
// server entries from the cached index, which only a refresh (or an hour)
// renews: get-sources itself does not wait on the server.
TEST_F(Image_Index, GetSourcesTellsVerificationRemovalAndNewerBuilds)
{
    const std::string installed = Added_Name("debian:bookworm:amd64:default");
    const std::string spare = Added_Name("alpine:3.20:amd64:default");
    Make_Dirs(std::string(kApp) + "/containers/" + installed + "/rootfs");
    // Puts each source on one line: name, server, how it is verified, whether it can be removed,
    // newer build. Empty fields leave their blanks, so a local entry shows two blanks after its
    // name and one without a newer build ends in a blank.
    auto sources = [&] {
        std::vector<std::string> out;
        Reply r(Cgi("act=get-sources", cookie));
        for (json_object *s : r.List("sources"))
            out.push_back(Reply::Str(s, "name") + " " + Reply::Str(s, "server") + " " + Reply::Str(s, "verified") +
                          " " + (Reply::Bool(s, "removable") ? "removable" : "kept") + " " + Reply::Str(s, "newer"));
        return out;
    };
    // The Download_Url with "path:" counts as local, the https one without a digest as "none", and
    // those with a Sha256 as "sha256". Of the two server entries, the one with a rootfs is kept
    // and the other is removable.
    const std::vector<std::string> now = {"busybox  local kept ", "plain  none kept ", "signed  sha256 kept ",
                                          installed + " main sha256 kept ", spare + " main sha256 removable "};
    EXPECT_EQ(sources(), now);

    // Both server entries get a newer build, but only the installed one may report it after the
    // refresh.
    bookworm.builds.push_back("20250103_05:24");
    alpine.builds.push_back("20250103_05:24");
    Publish(kRootA, Images_Json({bookworm, alpine}));
    const std::string cached = Read_File(kCache + "/main.list");
    // The server already offers the newer builds, yet the answer must be the old one and the cache
    // file must be unchanged.
    EXPECT_EQ(sources(), now);
    EXPECT_EQ(Read_File(kCache + "/main.list"), cached);

    Reply(Cgi("act=list-images&refresh=1", cookie));
    std::vector<std::string> newer = now;
    // Index 3 is the installed entry, after the owner's three. The uninstalled one keeps its empty
    // last field.
    newer[3] = installed + " main sha256 kept 20250103_05:24";
    EXPECT_EQ(sources(), newer);
}

// A server that can't be reached is told in words, its images are absent,
// the other server's are listed, and nothing is added from it.
TEST_F(Image_Index, AServerDownIsToldAndChangesNothing)
{
    Publish(kRootB, Images_Json({alpine}));
    int port = 0;
    {
        // Started only to learn a free port. Its destructor runs at the end of this block, so
        // nothing should answer on that port when the CGI tries it.
        Https_Server gone(kRootB, ca->server_pem);
        port = gone.Port();
    }
    Write_Servers({{"main", a->Base()}, {"down", "https://127.0.0.1:" + std::to_string(port)}});
    // Must exist before the request, since it can only catch messages sent while its socket is in
    // place.
    System_Log log;
    Reply r(Cgi("act=list-images", cookie));
    ASSERT_EQ(r.List("servers").size(), 2u);
    json_object *down = r.List("servers")[1];
    EXPECT_FALSE(Reply::Bool(down, "ok"));
    // Looks at the beginning alone, as the words after it depend on how the connection failed.
    EXPECT_EQ(Reply::Str(down, "error").rfind("it could not be reached: ", 0), 0u) << Reply::Str(down, "error");
    for (const std::string &i : Images_Of(r)) EXPECT_EQ(i.rfind("main ", 0), 0u) << i;
    EXPECT_EQ(Images_Of(r).size(), 3u);

    // Error 5703 says the server could not be asked. It differs from 5702, where the index was
    // read and has no such image.
    EXPECT_EQ(Add("alpine:3.20:amd64:default", "down").out,
              Err(5703, "the image server could not be reached or its index is unreadable"));
    EXPECT_EQ(Read_File(kCatalog), kOwnCatalog);
    EXPECT_EQ(List_Dir(std::string(kApp) + "/containers"), std::vector<std::string>{});
    const std::string logged = log.Take();
    EXPECT_NE(logged.find("image server down: it could not be reached"), std::string::npos) << logged;
}

// A mirror the owner added is one more server: its images beside the
// default's, and an entry added from it downloads from it.
TEST_F(Image_Index, AnOwnerAddedMirrorIsAServerOfItsOwn)
{
    Publish(kRootB, Images_Json({alpine}));
    Https_Server mirror(kRootB, ca->server_pem);
    // The Url ends in a slash here, while the section expected below is built from Base() without
    // one. The add must therefore join address and path with a single slash.
    Write_Servers({{"main", a->Base()}, {"mirror.example", mirror.Base() + "/"}});
    Reply r(Cgi("act=list-images", cookie));
    // The same alpine image appears once for each server instead of being merged, so the server is
    // part of what an add has to name.
    EXPECT_EQ(Images_Of(r), (std::vector<std::string>{"main alpine:3.20:amd64:default 20250101_05:24 ",
                                                      "mirror.example alpine:3.20:amd64:default 20250101_05:24 ",
                                                      "main debian:bookworm:amd64:cloud 20250101_05:24 ",
                                                      "main debian:bookworm:amd64:default 20250102_05:24 "}));
    // The dot in the release becomes a dash: "3.20" gives alpine-3-20.
    EXPECT_EQ(Added_Name("alpine:3.20:amd64:default", "mirror.example"), "alpine-3-20");
    EXPECT_EQ(Read_File(kCatalog), kOwnCatalog + Section("alpine-3-20", mirror.Base(), alpine, "mirror.example"));
}

// What a server sends is never taken on its word. A whole index that is not
// what it should be (junk, the wrong shape, too large, from a server that
// can't prove its name, over plain HTTP) fails the server with a reason and
// leaves its cache and the catalog as they were; a single image with a
// field that can't be trusted is left out and the rest listed.
TEST_F(Image_Index, HostileIndexesAreRefused)
{
    // Makes the good cache that the refused indexes below must leave alone. The check that it
    // isn't empty keeps the later comparisons from passing on two missing files.
    Reply(Cgi("act=list-images&refresh=1", cookie));
    const std::string cache = Read_File(kCache + "/main.list");
    ASSERT_NE(cache, "");
    Http_Server plain;
    // Declared before the table because its functions hold references to them. They are null at
    // this point and get their servers in each pass of the loop, before arrange runs.
    std::unique_ptr<Https_Server> other, redirecting;
    Make_Dirs(std::string(Http_Server::kRoot) + "/streams/v1");
    // The plain server has an index at the usual path, so a client that followed the redirect to
    // it would find one there.
    Write_File(std::string(Http_Server::kRoot) + "/streams/v1/index.json", kStreamsIndex);

    // arrange introduces one fault into a setup that the loop has just made good again, so the
    // reason reported can be laid to that fault.
    struct Whole {
        const char *what;
        std::function<void()> arrange;
        std::string error;  // how the reason begins
    } wholes[] = {
        {"junk lines", [] { Publish(kRootA, "<html>\nnot an index\n</html>\n"); }, "its index is unreadable: "},
        {"junk after the JSON", [&] { Publish(kRootA, Images_Json({alpine}) + "\njunk\n"); },
         "its index is unreadable: the index "},
        {"no products", [] { Publish(kRootA, "[1, 2, 3]"); },
         "its index is unreadable: the images file lists no products"},
        {"images file outside the server",
         [&] { Publish(kRootA, Images_Json({alpine}), "{\"index\":{\"images\":{\"path\":\"../../etc/passwd\"}}}"); },
         "its index is unreadable: the index names an images file outside the server"},
        {"images file at another host",
         [&] { Publish(kRootA, Images_Json({alpine}), "{\"index\":{\"images\":{\"path\":\"https://evil/x.json\"}}}"); },
         "its index is unreadable: the index names an images file outside the server"},
        {"streams index over its bound",
         [&] {
             // The padding alone is 1 << 20, or 1048576 bytes, so the file as a whole exceeds 1
             // MiB. The path in it is a good one, which leaves the size as the only thing to
             // refuse.
             Publish(kRootA, Images_Json({alpine}),
                     "{\"index\":{\"images\":{\"path\":\"streams/v1/images.json\"," + std::string("\"pad\":\"") +
                         std::string(1 << 20, 'x') + "\"}}}");
         },
         "its index is larger than the app takes"},
        {"images file over its bound",
         [&] { Publish(kRootA, Images_Json({alpine}, "\"pad\":\"" + std::string((64 << 20) + 1, 'x') + "\"")); },
         "its index is larger than the app takes"},
        {"certificate for another host",
         [&] {
             // Serves the same good files, but its certificate is for other.invalid while the Url
             // says 127.0.0.1.
             Write_Servers({{"main", "https://127.0.0.1:" + std::to_string(other->Port())}});
         },
         "it could not be reached: "},
        {"redirect to plain http",
         [&] {
             // This server's own certificate is good, so the request gets as far as the redirect
             // and has to fail there.
             Write_Servers({{"main", redirecting->Base()}});
         },
         "it could not be reached: "},
        {"a Url that is not https",
         [&] {
             Write_Servers({{"main", plain.Url("")}});
         },
         "its Url is not https://, so its index would not be trusted"},
    };
    for (const Whole &w : wholes) {
        SCOPED_TRACE(w.what);
        // Undoes what the previous case did to the files and the server list. The two extra
        // servers are started afresh as well, which may change their ports; the functions ask for
        // the port when they run.
        Publish(kRootA, Images_Json({bookworm, alpine}));
        Write_Servers({{"main", a->Base()}});
        other.reset(new Https_Server(kRootA, ca->other_pem));
        redirecting.reset(
            new Https_Server(kRootA, ca->server_pem, "url.redirect = (\"^/(.*)$\" => \"" + plain.Url("/") + "$1\")"));
        w.arrange();
        // refresh=1 makes the app ask the server. Without it the list cached above could answer
        // and the fault would go unseen.
        Reply r(Cgi("act=list-images&refresh=1", cookie));
        ASSERT_EQ(r.List("servers").size(), 1u);
        EXPECT_FALSE(Reply::Bool(r.List("servers")[0], "ok"));
        const std::string error = Reply::Str(r.List("servers")[0], "error");
        EXPECT_EQ(error.rfind(w.error, 0), 0u) << error;
        // The cache file still holds good images, as the next line checks, but a failed refresh
        // must not offer them in its reply.
        EXPECT_EQ(r.List("images").size(), 0u);
        EXPECT_EQ(Read_File(kCache + "/main.list"), cache);
        EXPECT_EQ(Read_File(kCatalog), kOwnCatalog);
    }

    // Starts from a product that would be accepted and changes one field, so that field is the
    // reason for leaving it out.
    auto with = [&](std::function<void(Product &)> change) {
        Product p{"Evil", "one"};
        change(p);
        return p;
    };
    // The overrides pass through two layers of escaping, C++ and then JSON: four backslashes in
    // the source are two in the file and one in the decoded path. The largest size still fits a
    // signed 64-bit integer, so it has to be refused as a value. Sixty letters of os with " one"
    // after them make a display name of 64 characters.
    struct Single {
        const char *what;
        Product product;
    } singles[] = {
        {"path up and out", with([](Product &p) { p.path = "\"images/../../../etc/passwd\""; })},
        {"absolute path", with([](Product &p) { p.path = "\"/etc/passwd\""; })},
        {"path with a scheme", with([](Product &p) { p.path = "\"https://evil/rootfs.tar.xz\""; })},
        {"path with a host", with([](Product &p) { p.path = "\"//evil/rootfs.tar.xz\""; })},
        {"path with a backslash", with([](Product &p) { p.path = "\"images\\\\..\\\\x\""; })},
        {"path with an escape", with([](Product &p) { p.path = "\"images/%2e%2e/x\""; })},
        {"path with a control character", with([](Product &p) { p.path = "\"images/a\\nb\""; })},
        {"path with a NUL", with([](Product &p) { p.path = "\"images/a\\u0000b\""; })},
        {"path as a number", with([](Product &p) { p.path = "7"; })},
        {"path too long for the catalog", with([](Product &p) { p.path = "\"" + std::string(600, 'a') + "\""; })},
        {"digest too short", with([](Product &p) { p.sha = "\"" + std::string(63, 'a') + "\""; })},
        {"digest not hex", with([](Product &p) { p.sha = "\"" + std::string(64, 'g') + "\""; })},
        {"size zero", with([](Product &p) { p.size = "0"; })},
        {"size negative", with([](Product &p) { p.size = "-5"; })},
        {"size as text", with([](Product &p) { p.size = "\"12\""; })},
        {"size beyond any image", with([](Product &p) { p.size = "9223372036854775807"; })},
        {"display too long", with([](Product &p) { p.os_json = "\"" + std::string(60, 'E') + "\""; })},
        {"os with a line break", with([](Product &p) { p.os_json = "\"Evil\\n[busybox]\""; })},
    };
    for (const Single &s : singles) {
        SCOPED_TRACE(s.what);
        // Needed because the last case above left "main" pointing at the plain HTTP server.
        Write_Servers({{"main", a->Base()}});
        // The good alpine image is published beside the bad one, to show that one bad image
        // doesn't cost the server its others.
        Publish(kRootA, Images_Json({alpine, s.product}));
        System_Log log;
        Reply r(Cgi("act=list-images&refresh=1", cookie));
        EXPECT_TRUE(Reply::Bool(r.List("servers")[0], "ok"));
        EXPECT_EQ(Images_Of(r), std::vector<std::string>{"main alpine:3.20:amd64:default 20250101_05:24 "});
        // An image that was left out can't be added by asking for its key directly; it is answered
        // like one that doesn't exist.
        EXPECT_EQ(Add(s.product.Key()).out, Err(5702, "the server offers no such image for this NAS"));
        EXPECT_EQ(Read_File(kCatalog), kOwnCatalog);
        const std::string logged = log.Take();
        EXPECT_NE(logged.find("image server main: left out 1 images whose fields can't be trusted"), std::string::npos)
            << logged;
    }
}

// A reset looks at the server's index first: a newer build is written into
// the entry (and the old build's image dropped) before the download; a
// server that can't be reached leaves the entry as it is, and says so.
TEST_F(Image_Index, ResetTakesTheNewestBuild)
{
    const std::string name = Added_Name("debian:bookworm:amd64:default");
    const std::string folder = std::string(kApp) + "/" + name;
    Make_Dirs(std::string(kApp) + "/containers/" + name + "/rootfs");
    Make_Dirs(folder);
    Write_File(folder + "/" + name + ".tar.xz", "the old build");
    const std::string before = Read_File(kCatalog);

    // Nothing in the test's own network namespace listens on port 1, so the look at the index
    // fails. The entry's Download_Url still names the first server.
    Write_Servers({{"main", "https://127.0.0.1:1"}});
    {
        System_Log log;
        EXPECT_EQ(Cgi("act=reset&name=" + name, cookie, "POST").out, kOk);
        // The reply to reset comes before the work is done, so the catalog may be read only after
        // the progress has reached an end. Either end will do: the tests publish no rootfs.tar.xz,
        // and what is checked is the entry and not the installation.
        Wait_Progress(cookie, name.c_str(), {"error", "finish"});
        EXPECT_EQ(Read_File(kCatalog), before);
        const std::string logged = log.Take();
        EXPECT_NE(logged.find("reset " + name + ": goes on with the entry as it is"), std::string::npos) << logged;
    }

    Write_Servers({{"main", a->Base()}});
    Product newer = bookworm;
    newer.builds.push_back("20250103_05:24");
    Publish(kRootA, Images_Json({newer, alpine}));
    // Written again so that the file is there whatever the first reset did with it; its absence at
    // the end is then the second reset's doing.
    Write_File(folder + "/" + name + ".tar.xz", "the old build");
    EXPECT_EQ(Cgi("act=reset&name=" + name, cookie, "POST").out, kOk);
    Wait_Progress(cookie, name.c_str(), {"error", "finish"});
    // The section must be rewritten in place with the path, digest and build of 20250103_05:24. A
    // second section appended beside the old one would fail this comparison.
    EXPECT_EQ(Read_File(kCatalog), kOwnCatalog + Section(name, a->Base(), newer, "main"));
    EXPECT_FALSE(Exists(folder + "/" + name + ".tar.xz"));
}
