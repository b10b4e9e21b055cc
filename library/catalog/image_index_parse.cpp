// Reading an image server's index: the streams index names the products
// file, which gives each build's files with their sizes and SHA-256 digests.
// Everything in them is the server's word: each field is checked before it
// can reach the catalog, a URL or a file name.
#include <ctype.h>
#include <json-c/json.h>
#include <string.h>

#include <new>

#include "catalog/image_index.h"
#include "own.h"

namespace {

// strchr finds the terminator too: a NUL byte is in no set.
bool In_Set(unsigned char c, const char *set) { return c != 0 && strchr(set, c) != nullptr; }

using Json_Ptr = own::Ptr<json_object, json_object_put>;

// The whole text as one JSON document; null when it is anything else
// (trailing junk included).
Json_Ptr Parse_Document(const char *text, size_t size, std::string &reason)
{
    if (size > static_cast<size_t>(INT32_MAX) || memchr(text, '\0', size)) {
        reason = "the index is not JSON text";
        return Json_Ptr();
    }
    own::Ptr<json_tokener, json_tokener_free> tok(json_tokener_new_ex(64));
    if (!tok) throw std::bad_alloc();
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    Json_Ptr doc(json_tokener_parse_ex(tok.get(), text, static_cast<int>(size)));
    if (!doc || json_tokener_get_error(tok.get()) != json_tokener_success) {
        reason = "the index is not JSON";
        return Json_Ptr();
    }
    // Only blanks may follow the document.
    for (size_t i = json_tokener_get_parse_end(tok.get()); i < size; ++i) {
        if (!strchr(" \t\r\n", text[i])) {
            reason = "the index has text after its JSON";
            return Json_Ptr();
        }
    }
    return doc;
}

json_object *Member(json_object *o, const char *key, json_type type)
{
    json_object *v = nullptr;
    if (!o || !json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, key, &v)) return nullptr;
    return json_object_is_type(v, type) ? v : nullptr;
}

bool Text_Member(json_object *o, const char *key, std::string &out)
{
    json_object *v = Member(o, key, json_type_string);
    if (!v) return false;
    out.assign(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    return true;
}

// Words that go into the catalog and the page: printable ASCII without the
// characters that mean something in a catalog line or a section header.
bool Is_Plain_Words(const std::string &s)
{
    if (s.empty() || s.size() > kFieldMax) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e || strchr("[];#\"\\=", c)) return false;
    return s.front() != ' ' && s.back() != ' ';
}

// A product or build name: what the public server uses and nothing else.
bool Is_Plain_Name(const std::string &s)
{
    if (s.empty() || s.size() > kFieldMax) return false;
    for (unsigned char c : s)
        if (!isalnum(c) && !In_Set(c, "-._:+~")) return false;
    return true;
}

bool Is_Sha256(const std::string &s)
{
    if (s.size() != 64) return false;
    for (unsigned char c : s)
        if (!isxdigit(c)) return false;
    return true;
}

}  // namespace

bool Is_Safe_Image_Path(const std::string &path)
{
    if (path.empty() || path.size() > kDownloadUrlMax) return false;
    // Characters that need no escaping in a URL and mean nothing special in
    // one: no percent escapes, query, fragment, backslash or control byte.
    for (unsigned char c : path)
        if (!isalnum(c) && !In_Set(c, "-._~:/+@,=")) return false;
    size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string seg = path.substr(start, end - start);
        // An empty segment is a leading slash (absolute) or "//"; a colon in
        // the first one would read as a scheme.
        if (seg.empty() || seg == "." || seg == ".." || (first && seg.find(':') != std::string::npos)) return false;
        first = false;
        start = end + 1;
    }
    return true;
}

bool Parse_Streams_Index(const char *text, size_t size, std::string &path, std::string &reason)
{
    Json_Ptr doc = Parse_Document(text, size, reason);
    if (!doc) return false;
    json_object *images = Member(Member(doc.get(), "index", json_type_object), "images", json_type_object);
    std::string found;
    if (!images || !Text_Member(images, "path", found)) {
        reason = "the index names no images file";
        return false;
    }
    if (!Is_Safe_Image_Path(found)) {
        reason = "the index names an images file outside the server";
        return false;
    }
    path = found;
    return true;
}

bool Parse_Images(const char *text, size_t size, const char *arch, std::vector<Server_Image> &images, int &skipped,
                  std::string &reason)
{
    Json_Ptr doc = Parse_Document(text, size, reason);
    if (!doc) return false;
    json_object *products = Member(doc.get(), "products", json_type_object);
    if (!products) {
        reason = "the images file lists no products";
        return false;
    }
    std::vector<Server_Image> out;
    int left_out = 0;
    json_object_object_foreach (products, key, product) {
        std::string product_arch;
        if (!Text_Member(product, "arch", product_arch) || product_arch != arch) continue;
        json_object *versions = Member(product, "versions", json_type_object);
        // The newest version that has a root filesystem: names sort as text.
        const char *newest = nullptr;
        json_object *root = nullptr;
        if (versions) {
            json_object_object_foreach (versions, version, v) {
                json_object *item = Member(Member(v, "items", json_type_object), "root.tar.xz", json_type_object);
                if (!item) continue;
                if (!newest || strcmp(version, newest) > 0) {
                    newest = version;
                    root = item;
                }
            }
        }
        if (!newest) continue;
        Server_Image img;
        img.product = key;
        img.build = newest;
        json_object *size_field = Member(root, "size", json_type_int);
        bool ok = Is_Plain_Name(img.product) && Is_Plain_Name(img.build) && Text_Member(product, "os", img.os) &&
                  Text_Member(product, "release", img.release) && Is_Plain_Words(img.os) &&
                  Is_Plain_Words(img.release) && Text_Member(root, "path", img.path) && Is_Safe_Image_Path(img.path) &&
                  Text_Member(root, "sha256", img.sha256) && Is_Sha256(img.sha256) && size_field;
        if (ok) {
            img.size = json_object_get_int64(size_field);
            if (!Text_Member(product, "release_title", img.release_title)) img.release_title = img.release;
            if (!Text_Member(product, "variant", img.variant)) img.variant = "default";
            ok = img.size > 0 && img.size <= kImageSizeMax && Is_Plain_Words(img.release_title) &&
                 Is_Plain_Words(img.variant) && img.Display().size() <= kDisplayMax;
        }
        if (!ok) {
            ++left_out;
            continue;
        }
        for (char &c : img.sha256) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        out.push_back(std::move(img));
    }
    images = std::move(out);
    skipped = left_out;
    return true;
}

const Server_Image *Find_Image(const Server_Index &index, const std::string &product)
{
    for (const Server_Image &img : index.images)
        if (img.product == product) return &img;
    return nullptr;
}
