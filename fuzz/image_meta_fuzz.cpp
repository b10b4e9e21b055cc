// An image server's meta archive, any bytes, as the installer reads it.
// Checks: whatever the bytes, reading stays within its bounds, and of the
// settings it carries only the allowlisted keys reach the fragment a start
// applies.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/image_meta.h"
#include "runtime/image_config.h"

namespace {

// The key of a fragment line "key = value".
std::string Key_Of(const std::string &line) { return line.substr(0, line.find(" = ")); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char path[] = "/tmp/fuzz-meta-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) abort();
    if (write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
    Image_Meta meta;
    std::string why;
    int rc = Read_Image_Meta(path, meta, why);
    unlink(path);
    if (rc != 0) return 0;
    if (meta.config.size() > kMetaMemberMax) abort();
    for (const std::string &text : {meta.config, std::string(reinterpret_cast<const char *>(data), size)}) {
        std::string fragment;
        std::vector<std::string> notes;
        Sift_Image_Config(text, fragment, notes);
        for (size_t at = 0, end; at < fragment.size(); at = end + 1) {
            end = fragment.find('\n', at);
            if (end == std::string::npos) abort();  // every taken setting is a whole line
            const std::string key = Key_Of(fragment.substr(at, end - at));
            if (key != "lxc.arch" && key != "lxc.include" && key != "lxc.signal.halt") abort();
            if (key == "lxc.include" && fragment.compare(at, strlen("lxc.include = /usr/share/lxc/config/"),
                                                         "lxc.include = /usr/share/lxc/config/") != 0)
                abort();
        }
    }
    for (const std::string &pattern : meta.excludes) Is_Excluded(meta.excludes, pattern);
    return 0;
}
