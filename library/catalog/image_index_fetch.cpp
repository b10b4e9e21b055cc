// The image servers the owner configured, and each one's index: fetched
// over verified HTTPS, parsed, and kept in a cache of the app's own so that
// the page's questions are answered without waiting on the network.
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "atomic_file.h"
#include "catalog/image_index.h"
#include "conf_file.h"
#include "failure_reason.h"
#include "http_transfer.h"
#include "image_servers.h"
#include "own.h"

namespace {

// strchr finds the terminator too: a NUL byte is in no set.
bool In_Set(unsigned char c, const char *set) { return c != 0 && strchr(set, c) != nullptr; }

std::string g_notices;

using Json_Ptr = own::Ptr<json_object, json_object_put>;

// A server's name names its cache file.
bool Is_File_Name(const std::string &s)
{
    if (s.empty() || s.size() > 128 || s[0] == '.') return false;
    for (unsigned char c : s)
        if (!isalnum(c) && !In_Set(c, "-._")) return false;
    return true;
}

std::string Cache_Path(const std::string &server) { return std::string(IMAGE_INDEX_DIR "/") + server + ".list"; }

// The cache folder, root's alone.
int Make_Cache_Dir()
{
    if (mkdir(APP_DIR "/var", 0755) != 0 && errno != EEXIST) return -errno;
    if (mkdir(IMAGE_INDEX_DIR, 0700) != 0 && errno != EEXIST) return -errno;
    struct stat st;
    if (lstat(IMAGE_INDEX_DIR, &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return -EPERM;
    if ((st.st_mode & 077) != 0 && chmod(IMAGE_INDEX_DIR, 0700) != 0) return -errno;
    return 0;
}

// The body of url, at most max_bytes, into text; false with words for the
// page in error (and the transfer's own in the log).
bool Fetch(const Image_Server &server, const std::string &path, long long max_bytes, std::string &text,
           std::string &error)
{
    const std::string url = server.url + "/" + path;
    char tmp[PATH_BUFFER_SIZE];
    snprintf(tmp, sizeof tmp, IMAGE_INDEX_DIR "/.%s.%d.part", server.name.c_str(), static_cast<int>(getpid()));
    struct Unlink {
        const char *p;
        ~Unlink() { unlink(p); }
    } gone{tmp};
    O_CURL t(url.c_str());
    t.max_bytes = max_bytes;
    t.stall_seconds = 30;
    if (t.Set_Write_Callback_Download(tmp, 0600) != 0) {
        error = "the index could not be stored on the NAS";
        return false;
    }
    int rc = t.Perform();
    if (rc != 0) {
        if (rc == -63)
            error = "its index is larger than the app takes";
        else
            error = std::string("it could not be reached: ") + t.Get_Error_Text();
        return false;
    }
    if (t.Get_Response_Code() != 200) {
        error = "it answered " + std::to_string(t.Get_Response_Code()) + " for " + path;
        return false;
    }
    char *data = nullptr;
    size_t size = 0;
    if (Read_Whole_File(tmp, static_cast<size_t>(max_bytes), &data, &size) != 0) {
        error = "its index could not be read back";
        return false;
    }
    own::Mem<char> held(data);
    text.assign(data, size);
    return true;
}

int Write_Cache(const Image_Server &server, const Server_Index &index)
{
    Json_Ptr doc(json_object_new_object());
    Json_Ptr list(json_object_new_array_ext(static_cast<int>(index.images.size())));
    if (!doc || !list) return -ENOMEM;
    for (const Server_Image &img : index.images) {
        json_object *o = json_object_new_object();
        if (!o || json_object_array_add(list.get(), o) != 0) {
            json_object_put(o);
            return -ENOMEM;
        }
        Add_Image_Fields(o, img);
        Add_Json_Text(o, "path", img.path);
        Add_Json_Text(o, "sha256", img.sha256);
    }
    Add_Json_Text(doc.get(), "url", server.url);
    json_object_object_add(doc.get(), "fetched", json_object_new_int64(index.fetched));
    json_object_object_add(doc.get(), "skipped", json_object_new_int(index.skipped));
    json_object_object_add(doc.get(), "images", list.release());
    size_t len = 0;
    const char *text = json_object_to_json_string_length(doc.get(), JSON_C_TO_STRING_PLAIN, &len);
    if (!text) return -ENOMEM;
    return Write_File_Atomic(Cache_Path(server.name).c_str(), text, len, 0600);
}

std::string Text_Of(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) return std::string();
    return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

// The cached index of server, when it is one of the server's present Url.
bool Read_Cache(const Image_Server &server, Server_Index &index)
{
    char *data = nullptr;
    size_t size = 0;
    if (Read_Whole_File(Cache_Path(server.name).c_str(), static_cast<size_t>(kImagesMaxBytes), &data, &size) != 0)
        return false;
    own::Mem<char> held(data);
    own::Ptr<json_tokener, json_tokener_free> tok(json_tokener_new());
    if (!tok) return false;
    Json_Ptr doc(json_tokener_parse_ex(tok.get(), data, static_cast<int>(size)));
    json_object *list = nullptr, *fetched = nullptr, *skipped = nullptr;
    if (!doc || Text_Of(doc.get(), "url") != server.url || !json_object_object_get_ex(doc.get(), "images", &list) ||
        !json_object_is_type(list, json_type_array) || !json_object_object_get_ex(doc.get(), "fetched", &fetched))
        return false;
    Server_Index read;
    read.fetched = json_object_get_int64(fetched);
    if (json_object_object_get_ex(doc.get(), "skipped", &skipped)) read.skipped = json_object_get_int(skipped);
    size_t n = json_object_array_length(list);
    read.images.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        json_object *o = json_object_array_get_idx(list, i);
        json_object *sz = nullptr;
        Server_Image img;
        img.product = Text_Of(o, "product");
        img.os = Text_Of(o, "os");
        img.release = Text_Of(o, "release");
        img.release_title = Text_Of(o, "release_title");
        img.variant = Text_Of(o, "variant");
        img.build = Text_Of(o, "build");
        img.path = Text_Of(o, "path");
        img.sha256 = Text_Of(o, "sha256");
        if (json_object_object_get_ex(o, "size", &sz)) img.size = json_object_get_int64(sz);
        // Written by us, but a path is checked wherever it comes from.
        if (!Is_Safe_Image_Path(img.path)) return false;
        read.images.push_back(std::move(img));
    }
    index.fetched = read.fetched;
    index.skipped = read.skipped;
    index.images = std::move(read.images);
    return true;
}

// Reads the server's index files now; false with the reason in error.
bool Fetch_Index(const Image_Server &server, Server_Index &fresh, std::string &error)
{
    std::string text, images_path, reason;
    if (!Fetch(server, "streams/v1/index.json", kStreamsIndexMaxBytes, text, error)) return false;
    if (!Parse_Streams_Index(text.data(), text.size(), images_path, reason)) {
        error = "its index is unreadable: " + reason;
        return false;
    }
    if (!Fetch(server, images_path, kImagesMaxBytes, text, error)) return false;
    if (!Parse_Images(text.data(), text.size(), Nas_Image_Arch(), fresh.images, fresh.skipped, reason)) {
        error = "its index is unreadable: " + reason;
        return false;
    }
    // An image whose address would not fit the catalog is left out too.
    size_t before = fresh.images.size();
    fresh.images.erase(std::remove_if(fresh.images.begin(), fresh.images.end(),
                                      [&](const Server_Image &img) {
                                          return server.url.size() + 1 + img.path.size() > kDownloadUrlMax;
                                      }),
                       fresh.images.end());
    fresh.skipped += static_cast<int>(before - fresh.images.size());
    if (fresh.skipped > 0)
        Add_Image_Index_Notice("image server %s: left out %d images whose fields can't be trusted", server.name.c_str(),
                               fresh.skipped);
    fresh.fetched = static_cast<int64_t>(time(nullptr));
    fresh.ok = true;
    return true;
}

}  // namespace

void Add_Image_Index_Notice(const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (g_notices.size() > 4096) return;
    if (!g_notices.empty()) g_notices += "; ";
    g_notices += line;
}

extern "C" const char *Take_Image_Index_Notices(void)
{
    static std::string taken;
    taken.swap(g_notices);
    g_notices.clear();
    return taken.c_str();
}

extern "C" const char *Nas_Image_Arch(void)
{
    static const struct {
        const char *machine, *arch;
    } kArch[] = {{"x86_64", "amd64"},    {"aarch64", "arm64"}, {"armv7l", "armhf"},   {"armv8l", "armhf"},
                 {"armv6l", "armhf"},    {"i686", "i386"},     {"i586", "i386"},      {"i386", "i386"},
                 {"ppc64le", "ppc64el"}, {"s390x", "s390x"},   {"riscv64", "riscv64"}};
    struct utsname u;
    if (uname(&u) == 0)
        for (const auto &a : kArch)
            if (strcmp(u.machine, a.machine) == 0) return a.arch;
    return "unknown";
}

int Read_Image_Servers(std::vector<Image_Server> &servers)
{
    Set_Pair_Format(0);
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(IMAGE_SERVERS_PATH, &raw);
    Sect_List_Ptr list(raw);
    if (rc == -ENOENT) {
        servers.clear();
        return 0;
    }
    if (rc < 0) return rc;
    std::vector<Image_Server> out;
    for (_T_STR_SECT_NODE_ *s = list.get(); s; s = s->next) {
        if (!s->name[0]) continue;
        char url[kDownloadUrlMax + 2] = {};
        Image_Server server;
        server.name = s->name;
        if (Get_Pair_String_Value(s->pairs, "Url", sizeof url, url) == 0) server.url = url;
        while (!server.url.empty() && server.url.back() == '/') server.url.pop_back();
        out.push_back(std::move(server));
    }
    servers = std::move(out);
    return 0;
}

void Load_Server_Index(const Image_Server &server, Index_Source source, Server_Index &index)
{
    index = Server_Index();
    if (!Is_File_Name(server.name)) {
        index.error = "its name can't be used (letters, digits, '-', '_' and '.' only)";
        return;
    }
    bool https = server.url.compare(0, 8, "https://") == 0 && server.url.size() > 8;
    for (unsigned char c : server.url) https = https && c > 0x20 && c < 0x7f;
    if (!https) {
        index.error = "its Url is not https://, so its index would not be trusted";
        return;
    }
    if (Make_Cache_Dir() != 0) {
        index.error = "the app's index folder can't be used";
        return;
    }
    int64_t now = static_cast<int64_t>(time(nullptr));
    if (source == Index_Source::Cache_If_Fresh && Read_Cache(server, index) && index.fetched <= now &&
        now - index.fetched < IMAGE_INDEX_MAX_AGE_SECONDS) {
        index.ok = true;
        index.from_cache = true;
        return;
    }
    Server_Index fresh;
    std::string error;
    if (!Fetch_Index(server, fresh, error)) {
        // What the server gave last stands for it where a stale answer will do.
        if (source == Index_Source::Server) Read_Cache(server, index);
        index.ok = false;
        index.from_cache = false;
        index.error = error;
        Set_Failure_Reason("image server %s: %s", server.name.c_str(), error.c_str());
        Add_Image_Index_Notice("image server %s: %s", server.name.c_str(), error.c_str());
        return;
    }
    int rc = Write_Cache(server, fresh);
    if (rc != 0)
        Add_Image_Index_Notice("image server %s: its index could not be cached (result %d)", server.name.c_str(), rc);
    index = std::move(fresh);
}

void Add_Json_Text(json_object *o, const char *key, const std::string &v)
{
    json_object_object_add(o, key, json_object_new_string_len(v.data(), static_cast<int>(v.size())));
}

void Add_Image_Fields(json_object *o, const Server_Image &img)
{
    Add_Json_Text(o, "product", img.product);
    Add_Json_Text(o, "os", img.os);
    Add_Json_Text(o, "release", img.release);
    Add_Json_Text(o, "release_title", img.release_title);
    Add_Json_Text(o, "variant", img.variant);
    Add_Json_Text(o, "build", img.build);
    json_object_object_add(o, "size", json_object_new_int64(img.size));
}
