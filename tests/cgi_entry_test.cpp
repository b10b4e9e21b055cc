// The request entry: session check, act matching, reply forms byte for byte.
#include <json-c/json.h>
#include <lxc/lxccontainer.h>

#include "harness.h"

using namespace pt;

namespace {

// Compared with the whole output, so a match also proves that kHeader was not sent; kUnknown works
// the same way.
const std::string kNoSession = "{ \"success\": false, \"error_code\": 5000 }\n";
const std::string kUnknown = "{ \"success\": false, \"error_code\": 5301 }\n";

// Returns nullptr when the output does not start with kHeader or when the rest does not parse, so
// a null check covers both. Otherwise the caller owns the object and must release it with
// json_object_put.
json_object *Body_Json(const std::string &out)
{
    std::string h(kHeader);
    if (out.compare(0, h.size(), h) != 0) return nullptr;
    return json_tokener_parse(out.c_str() + h.size());
}

}  // namespace

using CgiEntry = Sandboxed;

TEST_F(CgiEntry, NoSessionIsRefusedBeforeAnything)
{
    Write_Catalog({{"a", "A", "u", "no"}});
    std::string forged = std::string("nas_sid=") + std::string(32, '0');
    for (const std::string &cookie : {std::string(), forged, Login("other-app"), std::string("nas_sid=zz")}) {
        // The empty query matches no action, yet it must get the session error and not kUnknown:
        // that pins the session check ahead of act matching.
        for (const char *q : {"act=list-containers", "act=install&name=a", ""}) {
            Cgi_Result r = Cgi(q, cookie);
            EXPECT_EQ(r.out, kNoSession) << q << " " << cookie;
            EXPECT_EQ(r.status, 0);
        }
    }
    // A live session without its anti-forgery header: a cross-site request.
    std::string cookie = Login();
    // The cookie is the same valid one in both rounds, so only the header can cause the refusal.
    // GET is tried as well as POST, since reading the list needs the header too.
    for (Csrf mode : {Csrf::Omit, Csrf::Wrong}) {
        EXPECT_EQ(Cgi("act=install&name=a", cookie, "POST", mode).out, kNoSession);
        EXPECT_EQ(Cgi("act=list-containers", cookie, "GET", mode).out, kNoSession);
    }
    // No install ran: no progress file appeared.
    EXPECT_FALSE(Exists(std::string(kApp) + "/etc/download.json"));
}

TEST_F(CgiEntry, UnrecognisedActGetsFixedReplyWithoutHeader)
{
    // With a live session the request gets past the session check, so the reply can only come from
    // act matching.
    std::string cookie = Login();
    const std::string huge = "act=" + std::string(100000, 'a');
    // The match must be exact: no case folding, no trimming of a decoded trailing space, no prefix
    // match. The %00 case would pass as list-containers if the decoded value were compared only up
    // to its first NUL.
    for (const std::string &q :
         {std::string(""), std::string("act="), std::string("act=Install"), std::string("act=list-containers%20"),
          std::string("act=list"), std::string("act=list-containers%00"), std::string("ACT=list-containers"),
          std::string("act=%zz"), huge}) {
        Cgi_Result r = Cgi(q, cookie);
        EXPECT_EQ(r.out, kUnknown) << q;
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(CgiEntry, ListContainersReplyForm)
{
    std::string cookie = Login();
    Write_Catalog({{"deb", "Debian 12", "http://h/d.tar.xz", "yes"}, {"alp", "Alpine", "path:/x", "no"}});
    // The rootfs folder is what separates the two entries: deb has one and is listed as shutdown,
    // alp has none and is listed as uninstall.
    Make_Dirs(std::string(kApp) + "/containers/deb/rootfs");
    for (const char *method : {"GET", "POST"}) {
        // With act given twice, the first value decides.
        Cgi_Result r = Cgi("act=list-containers&act=ignored", cookie, method);
        EXPECT_EQ(r.status, 0);
        // This reply ends without a newline, unlike the error replies, and the comparison is
        // exact.
        EXPECT_EQ(r.out, std::string(kHeader) +
                             "{ \"containers\": [ { \"status\": \"shutdown\", \"name\": \"deb\", \"display_name\": "
                             "\"Debian 12\", \"support_hdmi\": true }, { \"status\": \"uninstall\", \"name\": \"alp\", "
                             "\"display_name\": \"Alpine\", \"support_hdmi\": false } ], \"success\": true }")
            << method;
    }
}

TEST_F(CgiEntry, ListContainersEmptyAndUnreadable)
{
    std::string cookie = Login();
    Write_File(std::string(kApp) + "/etc/containers.conf", "");
    // An empty catalog is a valid one with no entries; only a missing or broken file gives 5006.
    EXPECT_EQ(Cgi("act=list-containers", cookie).out,
              std::string(kHeader) + "{ \"containers\": [ ], \"success\": true }");
    unlink((std::string(kApp) + "/etc/containers.conf").c_str());
    EXPECT_EQ(
        Cgi("act=list-containers", cookie).out,
        std::string(kHeader) + "{ \"success\": false, \"error_code\": 5006, \"error_msg\": \"read conf fail\" }\n");
    // A broken section hides the catalog rather than listing part of it.
    Write_File(std::string(kApp) + "/etc/containers.conf", "[a]\nDisplay = A\n");
    EXPECT_EQ(
        Cgi("act=list-containers", cookie).out,
        std::string(kHeader) + "{ \"success\": false, \"error_code\": 5006, \"error_msg\": \"read conf fail\" }\n");
}

TEST_F(CgiEntry, ListShowsRealContainerRunningThenShutdown)
{
    std::string cookie = Login();
    Make_Nas_Interface("eth0", true);
    Write_Catalog({{"box", "Box", "u", "no"}});
    Make_Busybox_Container("box");
    lxc_container *c = lxc_container_new("box", "/usr/local/Vantmere/pellucor/containers");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->start(c, 0, nullptr));
    // Waits up to 10 seconds for the state to settle, so that the first listing cannot catch the
    // container still starting.
    ASSERT_TRUE(c->wait(c, "RUNNING", 10));

    // Each call makes a fresh request, so it sees the container's state at that moment. Index 0 is
    // enough because the catalog holds one entry.
    auto status_of = [&]() {
        json_object *doc = Body_Json(Cgi("act=list-containers", cookie).out);
        EXPECT_NE(doc, nullptr);
        // ASSERT macros need a void function, so a failed parse returns an empty string, which
        // then fails the caller's comparison.
        if (!doc) return std::string();
        json_object *list = json_object_object_get(doc, "containers");
        // Copied into a std::string because the text belongs to doc and is gone after
        // json_object_put.
        std::string s = json_object_get_string(json_object_object_get(json_object_array_get_idx(list, 0), "status"));
        json_object_put(doc);
        return s;
    };
    EXPECT_EQ(status_of(), "running");
    ASSERT_TRUE(c->stop(c));
    EXPECT_EQ(status_of(), "shutdown");
    lxc_container_put(c);
}

TEST_F(CgiEntry, NameIsRequiredByNamedActions)
{
    std::string cookie = Login();
    Write_Catalog({{"a", "A", "u", "no"}});
    // Actions whose header the dispatcher writes vs those that write their own:
    // either way exactly one header precedes the reply.
    for (const char *act : {"stop-container", "force-stop-container", "start-container", "get-progress", "install",
                            "reset", "get-settings", "set-settings", "get-ip", "stop-install"}) {
        Cgi_Result r = Cgi(std::string("act=") + act, cookie);
        EXPECT_EQ(r.out.compare(0, strlen(kHeader), kHeader), 0) << act;
        // Searching from offset 1 skips the header just checked at 0, so a hit means it was
        // written twice.
        EXPECT_EQ(r.out.find(kHeader, 1), std::string::npos) << act;
        json_object *doc = Body_Json(r.out);
        ASSERT_NE(doc, nullptr) << act << ": " << r.out;
        EXPECT_FALSE(json_object_get_boolean(json_object_object_get(doc, "success"))) << act;
        json_object_put(doc);
    }
}
