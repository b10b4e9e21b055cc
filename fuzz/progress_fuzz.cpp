// The install progress file as the progress request reads it: any bytes in
// the file. Checks: the reader answers only its documented results and a
// known status; a write of one entry then reads back as written and leaves
// every other entry of a readable document as it was.
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "json_doc.h"
#include "korvane_linux.h"
#include "paths.h"
#include "sandbox.h"

namespace {

constexpr const char *kCopy = APP_DIR "/etc/copy.json";

void Write_Bytes(const char *path, const uint8_t *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

bool Is_Number(json_object *v)
{
    return json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double);
}

// Same value. Numbers compare by value: the reader takes lenient spellings
// ("07e", "01") that the writer puts in their plain form.
bool Same(json_object *a, json_object *b)
{
    if (Is_Number(a) && Is_Number(b)) {
        if (json_object_is_type(a, json_type_int) && json_object_is_type(b, json_type_int))
            return json_object_get_int64(a) == json_object_get_int64(b);
        double x = json_object_get_double(a), y = json_object_get_double(b);
        return x == y || (x != x && y != y);
    }
    if (json_object_get_type(a) != json_object_get_type(b)) return false;
    switch (json_object_get_type(a)) {
    case json_type_object: {
        if (json_object_object_length(a) != json_object_object_length(b)) return false;
        json_object_object_foreach (a, key, value) {
            json_object *other = nullptr;
            if (!json_object_object_get_ex(b, key, &other) || !Same(value, other)) return false;
        }
        return true;
    }
    case json_type_array: {
        size_t n = json_object_array_length(a);
        if (n != json_object_array_length(b)) return false;
        for (size_t i = 0; i < n; ++i)
            if (!Same(json_object_array_get_idx(a, i), json_object_array_get_idx(b, i))) return false;
        return true;
    }
    default: return json_object_equal(a, b);
    }
}

void Check_Read(const char *name)
{
    _T_PROGRESS_DATA_ record{};
    int rc = Get_Install_Progress(name, &record);
    if (rc != 0 && rc != -ENODATA && rc != -231) abort();
    if (rc == 0 && (record.status < -1 || record.status > 3)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Enter(0);
    fuzz::Mount_Tmpfs(APP_DIR);
    fuzz::Make_Dirs(APP_DIR "/etc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unlink(PROGRESS_PATH ".damaged");
    Write_Bytes(PROGRESS_PATH, data, size);
    // The same bytes read by the same reader elsewhere: what the document
    // holds before any request touches it.
    Write_Bytes(kCopy, data, size);
    json_object *before = Json_From_File(kCopy);
    if (!before) abort();

    // The names to ask for: every key of the document, and a few others.
    std::vector<std::string> names = {"fuzz", ""};
    {
        json_object_object_foreach (before, key, value) {
            (void)value;
            if (names.size() < 8) names.push_back(key);
        }
    }
    for (const std::string &name : names) Check_Read(name.c_str());

    // One entry written: it reads back as written, the others stay.
    const std::string target = names.back();
    _T_PROGRESS_DATA_ record{};
    record.status = 1;
    record.start_time = 1234;
    if (Set_Install_Progress(target.c_str(), &record) != 0) abort();
    _T_PROGRESS_DATA_ back{};
    if (Get_Install_Progress(target.c_str(), &back) != 0 || back.status != 1 || back.pid != getpid()) abort();
    unlink(PROGRESS_PATH ".damaged");
    json_object *after = Json_From_File(PROGRESS_PATH);
    if (!after || access(PROGRESS_PATH ".damaged", F_OK) == 0) abort();
    json_object_object_foreach (before, name, value) {
        if (target == name) continue;
        json_object *now = nullptr;
        if (!json_object_object_get_ex(after, name, &now) || !Same(value, now)) abort();
    }
    json_object_put(after);
    json_object_put(before);
    return 0;
}
