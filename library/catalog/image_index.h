// Inside the library: the index of an image server as read and kept.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Bounds of what a server may send.
constexpr long long kStreamsIndexMaxBytes = 1LL << 20;  // streams/v1/index.json
constexpr long long kImagesMaxBytes = 64LL << 20;       // the products file it names
// What the catalog keeps of an image: longer fields leave the image out.
constexpr size_t kDisplayMax = 63;       // _T_SIMPLE_INFO_::display, without its terminator
constexpr size_t kDownloadUrlMax = 511;  // _T_SIMPLE_INFO_::download_url
constexpr size_t kFieldMax = 64;         // os, release, release title, variant, product, build
constexpr int64_t kImageSizeMax = 1LL << 40;

struct Image_Server {
    std::string name, url;  // url without a slash at its end
};

// One product's newest build that has a root filesystem.
struct Server_Image {
    std::string product, os, release, release_title, variant, build, path, sha256;
    int64_t size = 0;
    std::string Display() const { return os + " " + release_title; }
};

struct Server_Index {
    bool ok = false;
    std::string error;  // words fit for the page, when not ok
    int64_t fetched = 0;
    int skipped = 0;          // images left out for fields that can't be trusted
    bool from_cache = false;  // answered by the cache, the server not asked
    std::vector<Server_Image> images;
};

// The configured servers in file order; a missing file: none. 0, or the
// read's negative errno.
int Read_Image_Servers(std::vector<Image_Server> &servers);

// "path" of the images entry of a streams index; false with reason when the
// text is not such an index.
bool Parse_Streams_Index(const char *text, size_t size, std::string &path, std::string &reason);
// The newest build of each product of arch with a root filesystem; images
// whose fields can't be trusted are left out and counted in skipped. False
// with reason when the text is not a products file.
bool Parse_Images(const char *text, size_t size, const char *arch, std::vector<Server_Image> &images, int &skipped,
                  std::string &reason);
struct json_object;
// key = v added to the JSON object o.
void Add_Json_Text(json_object *o, const char *key, const std::string &v);
// An image's names, build and size added to the JSON object o, as both the
// cache and list-images give them.
void Add_Image_Fields(json_object *o, const Server_Image &img);

// A path below the server's base: relative, plain segments, no scheme.
bool Is_Safe_Image_Path(const std::string &path);

enum class Index_Source { Server, Cache_If_Fresh };
// The server's index: from its cache when asked and younger than an hour,
// else fetched and parsed (and cached). A fetch that fails answers ok false
// with the reason; the cache, when there is one, is left as it was and its
// images are in index all the same (fetched keeps its time).
void Load_Server_Index(const Image_Server &server, Index_Source source, Server_Index &index);

// The image of product in the index, or null.
const Server_Image *Find_Image(const Server_Index &index, const std::string &product);

// Something a reader of the log should know that is no failure of the
// request (a server that failed, images left out); kept until taken.
void Add_Image_Index_Notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
