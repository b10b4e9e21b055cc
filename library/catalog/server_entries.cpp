// Catalog entries from image servers: what the servers offer for this NAS,
// adding and removing such entries, where each entry's image is believed
// from, and moving an entry on to its server's newest build.
#include <ctype.h>
#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/container_folder.h"
#include "catalog/image_index.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "holders.h"
#include "image_servers.h"
#include "install/install_internal.h"
#include "korvane_linux.h"
#include "nas_net.h"
#include "nas_utils.h"
#include "paths.h"

namespace {

// Ties catalog sections to images on image servers: a section holding Image_Server is a server
// entry, and Image_Server with Image_Product is what finds its image again in a server's index.
// Adding writes both once; Set_Image_Pairs writes the URL, digest, build and size, both on adding
// and on moving to a newer build. Functions that change the catalog load the index first where
// they need one, then take the global lock, read the catalog and write it back while still holding
// it. Listing functions take no lock, so their answers can be out of date by the time they are
// used.
constexpr const char *kServerKey = "Image_Server";
constexpr const char *kProductKey = "Image_Product";
constexpr const char *kBuildKey = "Image_Build";
constexpr const char *kSizeKey = "Image_Size";
constexpr const char *kShaKey = "Sha256";
// _T_SIMPLE_INFO_::name, without its terminator.
constexpr size_t kNameMax = 63;

// Returns 0 or a negative errno, folding positive results into 0. With missing_is_empty, an absent
// catalog counts as one without sections, which lets the first entry be added; callers that need
// an existing entry pass false and get -ENOENT.
int Read_Catalog(Sect_List_Ptr &out, bool missing_is_empty)
{
    // The pair format is set apart from the read, and the settings file reader sets it to 1, so it
    // is chosen again before each read here.
    Set_Pair_Format(0);
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &raw);
    // Taken over before rc is looked at, so a list handed back along with an error is still owned.
    // Any list the caller held in out is replaced, and pointers into it go stale.
    out.reset(raw);
    if (rc == -ENOENT && missing_is_empty) return 0;
    return rc < 0 ? rc : 0;
}

// Sections with an empty name are passed over, so looking for "" finds nothing. With duplicate
// names the first one wins.
_T_STR_SECT_NODE_ *Find_Section(_T_STR_SECT_NODE_ *s, const char *name)
{
    for (; s; s = s->next)
        if (s->name[0] && strcmp(s->name, name) == 0) return s;
    return nullptr;
}

// A missing section, a missing key and an empty value all give an empty string. Where the
// difference matters, Has_Key is the test.
std::string Value(const _T_STR_SECT_NODE_ *s, const char *key)
{
    for (const _T_STR_PAIR_NODE_ *p = s ? s->pairs : nullptr; p; p = p->next)
        if (p->key && p->value && strcmp(p->key, key) == 0) return p->value;
    return std::string();
}

bool Has_Key(const _T_STR_SECT_NODE_ *s, const char *key)
{
    for (const _T_STR_PAIR_NODE_ *p = s ? s->pairs : nullptr; p; p = p->next)
        if (p->key && strcmp(p->key, key) == 0) return true;
    return false;
}

// The result points into the caller's vector and holds only while that vector is neither changed
// nor destroyed.
const Image_Server *Find_Server(const std::vector<Image_Server> &servers, const std::string &name)
{
    for (const Image_Server &s : servers)
        if (s.name == name) return &s;
    return nullptr;
}

// A staging folder counts as much as a root filesystem, so an entry whose install has only got
// that far is already treated as installed. Any answer from Is_Folder other than 1 means not
// there.
bool Installed(const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, ROOTFS_PATH_FMT, name);
    if (Is_Folder(0, path) == 1) return true;
    snprintf(path, sizeof path, STAGING_PATH_FMT, name);
    return Is_Folder(0, path) == 1;
}

bool Being_Installed(const char *name)
{
    Installer_Id id;
    return Read_Installer_Id(name, &id) == 0 && Check_Installer(id) == 0;
}

// The answer can change as soon as an install starts. Remove_Server_Distribution therefore asks
// while holding the progress lock; Get_Catalog_Sources asks without it and only reports a
// snapshot.
bool Is_Removable(const _T_STR_SECT_NODE_ *s)
{
    return Has_Key(s, kServerKey) && !Installed(s->name) && !Being_Installed(s->name);
}

// Lower case letters and digits, other runs as one '-'.
std::string Name_Part(const std::string &text)
{
    // "My OS 9.4!" becomes "my-os-9-4": the blank and the dot each turn into '-', and the one left
    // by '!' is trimmed at the end. Leading separators are dropped because out is still empty, and
    // text without letters or digits gives an empty string.
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c))
            out += static_cast<char>(tolower(c));
        else if (!out.empty() && out.back() != '-')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// A name is taken by a catalog section and by anything already at its
// container or image folder (the app's own folders among them).
bool Name_Taken(_T_STR_SECT_NODE_ *catalog, const std::string &name)
{
    if (Find_Section(catalog, name.c_str())) return true;
    char path[PATH_BUFFER_SIZE];
    struct stat st;
    // lstat rather than stat: a symbolic link whose target is gone still occupies the name.
    snprintf(path, sizeof path, CONTAINER_PATH_FMT, name.c_str());
    if (lstat(path, &st) == 0) return true;
    snprintf(path, sizeof path, IMAGE_FOLDER_FMT, name.c_str());
    return lstat(path, &st) == 0;
}

// Builds the name from os, release and variant, leaving out the variant "default". Os "Alpha",
// release "3.1", variant "cloud" gives "alpha-3-1-cloud", and if that is taken
// "alpha-3-1-cloud-2". Returns an empty string when every number up to 999 is taken. The name
// stays free only as long as the caller holds the global lock.
std::string Free_Name(_T_STR_SECT_NODE_ *catalog, const Server_Image &img)
{
    std::string base = Name_Part(img.os);
    std::string release = Name_Part(img.release);
    if (!release.empty()) base += (base.empty() ? "" : "-") + release;
    if (img.variant != "default") {
        std::string variant = Name_Part(img.variant);
        if (!variant.empty()) base += (base.empty() ? "" : "-") + variant;
    }
    // Words made of punctuation alone pass the index checks yet leave nothing after Name_Part.
    if (base.empty()) base = "image";
    // Leaves room for the longest suffix, "-999": 59 characters plus 4 make 63. The cut can fall
    // right after a '-', so the end is trimmed once more.
    if (base.size() > kNameMax - 4) base.resize(kNameMax - 4);
    while (!base.empty() && base.back() == '-') base.pop_back();
    for (int n = 1; n < 1000; ++n) {
        std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        if (!Name_Taken(catalog, name)) return name;
    }
    return std::string();
}

// The pairs of an image in its catalog section.
int Set_Image_Pairs(_T_STR_SECT_NODE_ **catalog, const char *name, const Image_Server &server, const Server_Image &img)
{
    // Is_Safe_Image_Path refuses an empty first segment, so the path has no leading slash and one
    // is put in here.
    const std::string url = server.url + "/" + img.path;
    const std::string size = std::to_string(img.size);
    const std::pair<const char *, const std::string *> pairs[] = {
        {"Download_Url", &url}, {kShaKey, &img.sha256}, {kBuildKey, &img.build}, {kSizeKey, &size}};
    // Stops at the first failure with the earlier pairs already set in the list. That is harmless
    // only because callers write the file solely when this returns 0.
    for (const auto &[key, value] : pairs)
        if (int rc = Set_Sect_String_Value(catalog, name, key, value->c_str()); rc != 0) return rc;
    return 0;
}

// Borrowed pointers into the servers and indexes vectors of List_Server_Images, so sorting moves
// two pointers instead of whole images. Neither vector may change size while these are in use.
struct Listed {
    const Image_Server *server;
    const Server_Image *image;
};

// Indexes read once per request, each from its cache where fresh.
class Index_Reader {
public:
    // Keeps a reference, not a copy: the servers vector must outlive the reader.
    explicit Index_Reader(const std::vector<Image_Server> &servers) : servers_(servers) {}
    const Server_Index *Get(const std::string &name)
    {
        // Null means only that no server has this name. An index that failed to load is remembered
        // too, so a server that is down is tried once per request and not once per entry. Map
        // nodes stay put, so earlier results remain valid as more indexes are read.
        auto it = read_.find(name);
        if (it != read_.end()) return &it->second;
        const Image_Server *server = Find_Server(servers_, name);
        if (!server) return nullptr;
        Server_Index &index = read_[name];
        Load_Server_Index(*server, Index_Source::Cache_If_Fresh, index);
        return &index;
    }

private:
    const std::vector<Image_Server> &servers_;
    std::map<std::string, Server_Index> read_;
};

}  // namespace

extern "C" {

// One failing server does not fail the request: it is listed with ok false and its error, and the
// images of the others still follow. A non-zero refresh goes to the servers even where a cache is
// fresh.
int List_Server_Images(int refresh, T_JSON *reply)
{
    return own::No_Throw([&]() -> int {
        if (!reply) return -EINVAL;
        std::vector<Image_Server> servers;
        if (int rc = Read_Image_Servers(servers); rc != 0) return rc;
        Sect_List_Ptr catalog;
        Read_Catalog(catalog, true);  // an unreadable catalog only leaves "entry" empty
        // Maps server and product to the section made from them. emplace keeps the first, so when
        // an image was added twice the earlier section in the catalog is the one shown.
        std::map<std::pair<std::string, std::string>, std::string> entries;
        for (_T_STR_SECT_NODE_ *s = catalog.get(); s; s = s->next)
            if (s->name[0] && Has_Key(s, kServerKey))
                entries.emplace(std::make_pair(Value(s, kServerKey), Value(s, kProductKey)), s->name);

        // Given its full size up front, since listed will hold pointers to images inside its
        // elements.
        std::vector<Server_Index> indexes(servers.size());
        json_object *server_list = json_object_new_array();
        json_object_object_add(reply, "arch", json_object_new_string(Nas_Image_Arch()));
        // json-c passes ownership to the parent, so arrays and objects are attached first and
        // filled through the borrowed pointer afterwards.
        json_object_object_add(reply, "servers", server_list);
        std::vector<Listed> listed;
        for (size_t i = 0; i < servers.size(); ++i) {
            Load_Server_Index(servers[i], refresh ? Index_Source::Server : Index_Source::Cache_If_Fresh, indexes[i]);
            json_object *o = json_object_new_object();
            json_object_array_add(server_list, o);
            Add_Json_Text(o, "name", servers[i].name);
            Add_Json_Text(o, "url", servers[i].url);
            json_object_object_add(o, "ok", json_object_new_boolean(indexes[i].ok));
            Add_Json_Text(o, "error", indexes[i].ok ? std::string() : indexes[i].error);
            if (!indexes[i].ok) continue;
            for (const Server_Image &img : indexes[i].images) listed.push_back({&servers[i], &img});
        }
        // All fields compare as text, so release "10" comes before "9". Server and product come
        // last to settle the order of images with the same words.
        std::sort(listed.begin(), listed.end(), [](const Listed &a, const Listed &b) {
            return std::tie(a.image->os, a.image->release, a.image->variant, a.server->name, a.image->product) <
                   std::tie(b.image->os, b.image->release, b.image->variant, b.server->name, b.image->product);
        });
        json_object *images = json_object_new_array_ext(static_cast<int>(listed.size()));
        json_object_object_add(reply, "images", images);
        for (const Listed &l : listed) {
            const Server_Image &img = *l.image;
            json_object *o = json_object_new_object();
            json_object_array_add(images, o);
            Add_Json_Text(o, "server", l.server->name);
            Add_Image_Fields(o, img);
            Add_Json_Text(o, "display", img.Display());
            auto e = entries.find(std::make_pair(l.server->name, img.product));
            Add_Json_Text(o, "entry", e == entries.end() ? std::string() : e->second);
        }
        return 0;
    });
}

// Loads the index before taking the lock, so a slow server does not hold up others waiting for it.
// From the choice of name to the catalog write everything happens under the lock. On success name
// receives the section name; on failure it is left untouched.
int Add_Server_Distribution(const char *server_name, const char *product, int hdmi, char *name, size_t name_size)
{
    return own::No_Throw([&]() -> int {
        if (!server_name || !product || !name || name_size == 0) return -EINVAL;
        Clear_Failure_Reason();
        std::vector<Image_Server> servers;
        if (int rc = Read_Image_Servers(servers); rc != 0) {
            Set_Failure_Reason("the image servers setting can't be read");
            return rc;
        }
        const Image_Server *server = Find_Server(servers, server_name);
        if (!server) {
            Set_Failure_Reason("no image server %s", server_name);
            return IMAGE_NO_SERVER;
        }
        Server_Index index;
        Load_Server_Index(*server, Index_Source::Cache_If_Fresh, index);
        if (!index.ok) return IMAGE_SERVER_FAILED;  // the reason is recorded
        const Server_Image *img = Find_Image(index, product);
        // Only a cached index is worth a second try; one just fetched would give the same answer.
        if (!img && index.from_cache) {  // published since the cache was made, perhaps
            Load_Server_Index(*server, Index_Source::Server, index);
            if (!index.ok) return IMAGE_SERVER_FAILED;
            img = Find_Image(index, product);
        }
        if (!img) {
            Set_Failure_Reason("image server %s offers no %s for %s", server_name, product, Nas_Image_Arch());
            return IMAGE_NOT_IN_INDEX;
        }

        RAIIful::Lock lock;
        if (lock.Get(GLOBAL_LOCK_NAME) != 0) return -ENOLCK;
        Sect_List_Ptr catalog;
        if (int rc = Read_Catalog(catalog, true); rc != 0) {
            Set_Failure_Reason("the catalog can't be read");
            return rc;
        }
        std::string chosen = Free_Name(catalog.get(), *img);
        // Checked before anything is created, with >= because the terminator needs a byte too.
        // Names have at most 63 characters, so a 64-byte buffer is enough.
        if (chosen.empty() || chosen.size() >= name_size) return -ENAMETOOLONG;
        if (int rc = Make_Added_Container_Folder(chosen.c_str()); rc != 0) {
            Set_Failure_Reason("the container folder of %s could not be made: %s", chosen.c_str(), strerror(-rc));
            return rc;
        }
        // Setting a value may change the head of the list, so ownership is given up here and taken
        // back at the reset below. An early return in between would leak the list, hence the chain
        // on rc.
        _T_STR_SECT_NODE_ *head = catalog.release();
        const char *n = chosen.c_str();
        int rc = Set_Sect_String_Value(&head, n, "Display", img->Display().c_str());
        if (rc == 0) rc = Set_Image_Pairs(&head, n, *server, *img);
        if (rc == 0) rc = Set_Sect_String_Value(&head, n, "Support_HDMI", hdmi ? "yes" : "no");
        if (rc == 0) rc = Set_Sect_String_Value(&head, n, kServerKey, server->name.c_str());
        if (rc == 0) rc = Set_Sect_String_Value(&head, n, kProductKey, img->product.c_str());
        catalog.reset(head);
        if (rc == 0) rc = Update_Conf_File(CATALOG_PATH, catalog.get());
        if (rc != 0) {
            // Free_Name found nothing at this path, so the tree removed is the one made above. The
            // removal's own result is ignored to keep the first error in rc.
            char folder[PATH_BUFFER_SIZE];
            snprintf(folder, sizeof folder, CONTAINER_PATH_FMT, n);
            Remove_Folder_Tree(folder, 0, nullptr);
            Set_Failure_Reason("the catalog could not be written: %s", strerror(-rc));
            return rc;
        }
        memcpy(name, chosen.c_str(), chosen.size() + 1);
        return 0;
    });
}

// Takes the global lock first, then the progress lock, and holds both to the end. The section goes
// before the folders: if the catalog can't be written, the container and image folders are still
// there. If a folder can't be removed, the entry is gone all the same, and Name_Taken keeps that
// name from being given out again.
int Remove_Server_Distribution(const char *name)
{
    return own::No_Throw([&]() -> int {
        if (!name) return -EINVAL;
        Clear_Failure_Reason();
        RAIIful::Lock global;
        if (global.Get(GLOBAL_LOCK_NAME) != 0) return -ENOLCK;
        // No install starts while the entry goes.
        RAIIful::Lock progress;
        if (progress.Get(PROGRESS_LOCK_NAME) != 0) return -ENOLCK;
        Sect_List_Ptr catalog;
        if (int rc = Read_Catalog(catalog, false); rc != 0) return rc;
        _T_STR_SECT_NODE_ *s = Find_Section(catalog.get(), name);
        if (!s) return -EINVAL;
        if (!Is_Removable(s)) {
            Set_Failure_Reason("%s", !Has_Key(s, kServerKey) ? "the entry was not added from an image server"
                                                             : "the container is installed or being installed");
            return IMAGE_NOT_REMOVABLE;
        }
        // A failed install's entry would outlive the name otherwise.
        if (int rc = Clean_Install_Progress(name); rc != 0) return rc;
        if (int rc = Set_Conf_File_Section(CATALOG_PATH, name, nullptr); rc != 0) {
            Set_Failure_Reason("the catalog could not be written: %s", strerror(-rc));
            return rc;
        }
        Set_Nat_Dhcp_Host(name, nullptr);
        char path[PATH_BUFFER_SIZE];
        snprintf(path, sizeof path, CONTAINER_PATH_FMT, name);
        int rc = Remove_Folder_Tree(path, 0, nullptr);
        snprintf(path, sizeof path, IMAGE_FOLDER_FMT, name);
        int image = Remove_Folder_Tree(path, 0, nullptr);
        // A folder that was not there counts as removed. Both removals are tried, and the first
        // real failure is reported: -ENOENT then -EBUSY gives -EBUSY, while -EACCES then -EBUSY
        // gives -EACCES.
        if (rc == -ENOENT) rc = 0;
        if (rc == 0 && image != -ENOENT) rc = image;
        if (rc != 0) Set_Failure_Reason("the folders of %s were not all removed: %s", name, strerror(-rc));
        return rc;
    });
}

int Get_Catalog_Sources(T_JSON *list)
{
    return own::No_Throw([&]() -> int {
        if (!list) return -EINVAL;
        Sect_List_Ptr catalog;
        if (int rc = Read_Catalog(catalog, false); rc != 0) return rc;
        std::vector<Image_Server> servers;
        Read_Image_Servers(servers);  // unreadable: no entry is newer
        Index_Reader indexes(servers);
        for (_T_STR_SECT_NODE_ *s = catalog.get(); s; s = s->next) {
            if (!s->name[0]) continue;
            std::string server = Value(s, kServerKey);
            const char *verified = "none";
            if (Has_Key(s, kShaKey))
                verified = "sha256";
            else if (Value(s, "Download_Url").compare(0, 5, "path:") == 0)
                verified = "local";
            std::string newer;
            // Only installed entries look for a newer build, so no index is loaded for the rest.
            if (!server.empty() && Installed(s->name)) {
                const Server_Index *index = indexes.Get(server);
                const Server_Image *img = index ? Find_Image(*index, Value(s, kProductKey)) : nullptr;
                // Text order, the same by which Parse_Images picks the newest build: "0102" is
                // newer than "0101". An entry without a build has "", which sorts before any name.
                if (img && img->build > Value(s, kBuildKey)) newer = img->build;
            }
            json_object *o = json_object_new_object();
            json_object_array_add(list, o);
            Add_Json_Text(o, "name", s->name);
            Add_Json_Text(o, "server", server);
            json_object_object_add(o, "verified", json_object_new_string(verified));
            json_object_object_add(o, "removable", json_object_new_boolean(Is_Removable(s)));
            Add_Json_Text(o, "newer", newer);
        }
        return 0;
    });
}

// Returns 1 when the entry was moved to a newer build and 0 when there was nothing to do: no such
// entry, not from a server, already newest, or changed by someone else meanwhile. Other values are
// failures.
int Take_Newest_Build(const char *name, int wait_ms)
{
    return own::No_Throw([&]() -> int {
        if (!name) return -EINVAL;
        Sect_List_Ptr catalog;
        if (int rc = Read_Catalog(catalog, false); rc != 0) return rc;
        _T_STR_SECT_NODE_ *s = Find_Section(catalog.get(), name);
        if (!s || !Has_Key(s, kServerKey)) return 0;
        // Copies, because the second Read_Catalog frees the list s points into; they are also what
        // the entry is compared with afterwards.
        const std::string server_name = Value(s, kServerKey), product = Value(s, kProductKey);
        const std::string build = Value(s, kBuildKey);
        std::vector<Image_Server> servers;
        if (int rc = Read_Image_Servers(servers); rc != 0) return rc;
        const Image_Server *server = Find_Server(servers, server_name);
        if (!server) {
            Set_Failure_Reason("no image server %s is configured", server_name.c_str());
            return IMAGE_NO_SERVER;
        }
        Server_Index index;
        Load_Server_Index(*server, Index_Source::Server, index);
        if (!index.ok) return IMAGE_SERVER_FAILED;
        const Server_Image *img = Find_Image(index, product);
        if (!img) {
            Set_Failure_Reason("image server %s no longer offers %s", server_name.c_str(), product.c_str());
            return IMAGE_NOT_IN_INDEX;
        }
        if (img->build <= build) return 0;

        RAIIful::Lock lock;
        if (lock.Get(GLOBAL_LOCK_NAME, wait_ms) != 0) return -ENOLCK;
        // Read again under the lock: the entry as it is now is rewritten.
        if (int rc = Read_Catalog(catalog, false); rc != 0) return rc;
        // The earlier s is stale after the second read. An entry that was removed or now names
        // another server or product is left alone, since img no longer belongs to it.
        s = Find_Section(catalog.get(), name);
        if (!s || Value(s, kServerKey) != server_name || Value(s, kProductKey) != product) return 0;
        _T_STR_SECT_NODE_ *head = catalog.release();
        int rc = Set_Image_Pairs(&head, name, *server, *img);
        catalog.reset(head);
        if (rc == 0) rc = Update_Conf_File(CATALOG_PATH, catalog.get());
        if (rc != 0) {
            Set_Failure_Reason("the catalog could not be written: %s", strerror(-rc));
            return rc;
        }
        // The old build's image must not stand for the new one.
        char path[PATH_BUFFER_SIZE];
        // Done only after the catalog is written: had that failed, the old entry would still need
        // its image. The results are ignored, as the files may never have been downloaded.
        snprintf(path, sizeof path, IMAGE_PATH_FMT, name, name);
        unlink(path);
        snprintf(path, sizeof path, IMAGE_FOLDER_FMT "/%s.meta.tar.xz", name, name);
        unlink(path);
        return 1;
    });
}

}  // extern "C"
