#include "json_doc.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <new>
#include <string>

#include "atomic_file.h"

namespace {

constexpr size_t kMaxJsonSize = 16u << 20;

bool Is_Dict(T_JSON *o) { return o && json_object_is_type(o, json_type_object); }
bool Is_List(T_JSON *o) { return o && json_object_is_type(o, json_type_array); }

// Sets a member to a value made here; the value is dropped on failure.
int Add(T_JSON *dict, const char *key, json_object *value)
{
    if (!value) return -ENOMEM;
    if (!Is_Dict(dict) || !key) {
        json_object_put(value);
        return -EINVAL;
    }
    // json-c replaces an existing member and drops its old value, but keeps
    // the new one when it fails.
    if (json_object_object_add(dict, key, value) != 0) {
        json_object_put(value);
        return -ENOMEM;
    }
    return 0;
}

// Hands the caller's child to the parent. On failure the child stays the
// caller's: freeing it here would leave the caller a dangling handle to a
// child it may go on filling.
int Add_Child(T_JSON *dict, const char *key, T_JSON *child)
{
    if (!Is_Dict(dict) || !key || child == dict) return -EINVAL;
    json_object *old = nullptr;
    // Adding the same child again under its key: json-c would drop the only
    // reference before storing it again.
    if (json_object_object_get_ex(dict, key, &old) && old == child) return 0;
    return json_object_object_add(dict, key, child) == 0 ? 0 : -ENOMEM;
}

json_object *Find(T_JSON *dict, const char *key)
{
    json_object *v = nullptr;
    if (!Is_Dict(dict) || !key || !json_object_object_get_ex(dict, key, &v)) return nullptr;
    return v;
}

// The integer's value when v is an integer in the range of int64_t.
bool Get_Integer(json_object *v, int64_t *out)
{
    if (!v || !json_object_is_type(v, json_type_int)) return false;
    int64_t i = json_object_get_int64(v);
    // json-c keeps values above INT64_MAX unsigned and clamps them here.
    if (i == INT64_MAX && json_object_get_uint64(v) != static_cast<uint64_t>(INT64_MAX)) return false;
    *out = i;
    return true;
}

// Reads the file and notes which file it was, so that a damaged one is moved
// aside only while it is still the file at path.
int Read_Json_File(const char *path, std::string &text, struct stat &st)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -errno;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -errno;
    } else if (!S_ISREG(st.st_mode)) {
        rc = S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    } else {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rc = -errno;
                break;
            }
            if (n == 0) break;
            if (text.size() + static_cast<size_t>(n) > kMaxJsonSize) {
                rc = -EFBIG;
                break;
            }
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return rc;
}

// The dictionary the text holds, or null when it holds anything else, is cut
// short or has more than white space after the document.
json_object *Parse_Dict(const std::string &text)
{
    if (text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok) return nullptr;
    json_object *doc = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    bool whole = json_tokener_get_error(tok) == json_tokener_success;
    for (size_t i = json_tokener_get_parse_end(tok); whole && i < text.size(); ++i)
        whole = strchr(" \t\r\n", text[i]) != nullptr && text[i] != '\0';
    json_tokener_free(tok);
    if (whole && Is_Dict(doc)) return doc;
    json_object_put(doc);
    return nullptr;
}

}  // namespace

extern "C" {

T_JSON *Json_From_File(const char *path)
{
    if (!path || !*path) return nullptr;
    try {
        std::string text;
        struct stat st;
        int rc = Read_Json_File(path, text, st);
        if (rc == -ENOENT) return json_object_new_object();
        if (rc < 0 && rc != -EFBIG) return nullptr;
        if (rc == 0 && text.empty()) return json_object_new_object();
        if (rc == 0) {
            json_object *doc = Parse_Dict(text);
            if (doc) return doc;
        }
        // Keep the damaged bytes for whoever wants to look, and start afresh.
        // A writer may have replaced the file meanwhile (writes are renames,
        // so the file then has another inode): that one is left alone.
        struct stat now;
        if (lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            std::string aside = std::string(path) + ".damaged";
            rename(path, aside.c_str());
        }
        return json_object_new_object();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

T_JSON *Json_Dict_Init(void) { return json_object_new_object(); }
T_JSON *Json_List_Init(void) { return json_object_new_array(); }

int Json_Dict_Add_Bool(T_JSON *d, const char *k, int v) { return Add(d, k, json_object_new_boolean(v != 0)); }
int Json_Dict_Add_Int(T_JSON *d, const char *k, int32_t v) { return Add(d, k, json_object_new_int(v)); }
int Json_Dict_Add_Int64(T_JSON *d, const char *k, int64_t v) { return Add(d, k, json_object_new_int64(v)); }
int Json_Dict_Add_Double(T_JSON *d, const char *k, double v)
{
    // NaN and the infinities in json-c's own spelling ("NaN", "Infinity"),
    // the only one it reads back: "nan" or "inf" would make the file damaged.
    if (!std::isfinite(v)) return Add(d, k, json_object_new_double(v));
    // The shortest text that reads back as the same number: 0.7, not 0.69999999999999996.
    char text[40];
    snprintf(text, sizeof text, "%.15g", v);
    if (strtod(text, nullptr) != v) snprintf(text, sizeof text, "%.17g", v);
    if (!strpbrk(text, ".eEn")) strncat(text, ".0", sizeof text - strlen(text) - 1);
    return Add(d, k, json_object_new_double_s(v, text));
}
int Json_Dict_Add_Str(T_JSON *d, const char *k, const char *v)
{
    if (!v) return -EINVAL;
    return Add(d, k, json_object_new_string(v));
}

int Json_Dict_Add_Dict(T_JSON *d, const char *k, T_JSON *child)
{
    if (!Is_Dict(child)) return -EINVAL;
    return Add_Child(d, k, child);
}

int Json_Dict_Add_List(T_JSON *d, const char *k, T_JSON *child)
{
    if (!Is_List(child)) return -EINVAL;
    return Add_Child(d, k, child);
}

int Json_List_Add_Dict(T_JSON *list, T_JSON *child)
{
    if (!Is_List(list) || !Is_Dict(child)) return -EINVAL;
    // The list holds one reference per entry: the same child twice would be
    // freed twice.
    size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i)
        if (json_object_array_get_idx(list, i) == child) return -EEXIST;
    return json_object_array_add(list, child) == 0 ? 0 : -ENOMEM;
}

int Json_Dict_Find_Dict(T_JSON *d, const char *k, T_JSON **child)
{
    json_object *v = Find(d, k);
    if (!Is_Dict(v) || !child) return -ENOENT;
    *child = v;
    return 0;
}

// Integers are found only as integers that fit; a double is no integer.
int Json_Dict_Find_Int(T_JSON *d, const char *k, int32_t *value)
{
    int64_t i = 0;
    if (!value || !Get_Integer(Find(d, k), &i) || i < INT32_MIN || i > INT32_MAX) return -ENOENT;
    *value = static_cast<int32_t>(i);
    return 0;
}

int Json_Dict_Find_Int64(T_JSON *d, const char *k, int64_t *value)
{
    int64_t i = 0;
    if (!value || !Get_Integer(Find(d, k), &i)) return -ENOENT;
    *value = i;
    return 0;
}

// A double is found from any number: a figure written as 0 is still a figure.
int Json_Dict_Find_Double(T_JSON *d, const char *k, double *value)
{
    json_object *v = Find(d, k);
    if (!value || !v || !(json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double)))
        return -ENOENT;
    *value = json_object_get_double(v);
    return 0;
}

int Json_Dict_Remove(T_JSON *d, const char *k)
{
    if (Is_Dict(d) && k) json_object_object_del(d, k);
    return 0;
}

const char *Json_To_String(T_JSON *doc)
{
    if (!doc) return "null";
    return json_object_to_json_string_ext(doc, JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE);
}

int Json_To_File(const char *path, T_JSON *doc)
{
    if (!path || !doc) return -EINVAL;
    const char *text = json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    if (!text) return -ENOMEM;
    return Write_File_Atomic(path, text, strlen(text), 0644);
}

void Json_Free(T_JSON *doc)
{
    if (doc) json_object_put(doc);
}

}  // extern "C"
