#include "json_doc.h"

#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "atomic_file.h"

namespace {

constexpr size_t kMaxJsonSize = 16u << 20;

bool Is_Dict(T_JSON *o) { return o && json_object_is_type(o, json_type_object); }

int Add(T_JSON *dict, const char *key, json_object *value)
{
    if (!Is_Dict(dict) || !key || !value) {
        json_object_put(value);
        return -EINVAL;
    }
    // json-c replaces an existing member and drops its old value.
    if (json_object_object_add(dict, key, value) != 0) {
        return -ENOMEM;  // json_object_object_add frees value on failure
    }
    return 0;
}

json_object *Find(T_JSON *dict, const char *key)
{
    json_object *v = nullptr;
    if (!Is_Dict(dict) || !key || !json_object_object_get_ex(dict, key, &v)) return nullptr;
    return v;
}

bool Is_Number(json_object *v)
{
    return v && (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double));
}

}  // namespace

extern "C" {

T_JSON *Json_From_File(const char *path)
{
    char *data = nullptr;
    size_t size = 0;
    int rc = Read_Whole_File(path, kMaxJsonSize, &data, &size);
    if (rc == -ENOENT) return json_object_new_object();
    if (rc < 0 && rc != -EFBIG) return nullptr;
    if (rc == 0 && size == 0) {
        free(data);
        return json_object_new_object();
    }
    json_object *doc = nullptr;
    if (rc == 0) {
        json_tokener *tok = json_tokener_new();
        if (!tok) {
            free(data);
            return nullptr;
        }
        doc = json_tokener_parse_ex(tok, data, static_cast<int>(size));
        // Trailing bytes after the document, or a truncated one, count as damage.
        if (json_tokener_get_error(tok) != json_tokener_success || static_cast<int>(json_tokener_get_parse_end(tok)) != static_cast<int>(size)) {
            size_t off = static_cast<size_t>(static_cast<int>(json_tokener_get_parse_end(tok)));
            bool only_space = json_tokener_get_error(tok) == json_tokener_success;
            for (size_t i = off; only_space && i < size; ++i)
                only_space = strchr(" \t\r\n", data[i]) != nullptr;
            if (!only_space) {
                json_object_put(doc);
                doc = nullptr;
            }
        }
        json_tokener_free(tok);
        free(data);
    }
    if (Is_Dict(doc)) return doc;
    json_object_put(doc);
    // Keep the damaged bytes for whoever wants to look, and start afresh.
    std::string aside = std::string(path) + ".damaged";
    rename(path, aside.c_str());
    return json_object_new_object();
}

T_JSON *Json_Dict_Init(void) { return json_object_new_object(); }
T_JSON *Json_List_Init(void) { return json_object_new_array(); }

int Json_Dict_Add_Bool(T_JSON *d, const char *k, int v) { return Add(d, k, json_object_new_boolean(v != 0)); }
int Json_Dict_Add_Int(T_JSON *d, const char *k, int32_t v) { return Add(d, k, json_object_new_int(v)); }
int Json_Dict_Add_Int64(T_JSON *d, const char *k, int64_t v) { return Add(d, k, json_object_new_int64(v)); }
int Json_Dict_Add_Double(T_JSON *d, const char *k, double v) { return Add(d, k, json_object_new_double(v)); }
int Json_Dict_Add_Str(T_JSON *d, const char *k, const char *v)
{
    return Add(d, k, v ? json_object_new_string(v) : nullptr);
}

int Json_Dict_Add_Dict(T_JSON *d, const char *k, T_JSON *child)
{
    if (!Is_Dict(child)) return -EINVAL;
    return Add(d, k, child);
}

int Json_Dict_Add_List(T_JSON *d, const char *k, T_JSON *child)
{
    if (!child || !json_object_is_type(child, json_type_array)) return -EINVAL;
    return Add(d, k, child);
}

int Json_List_Add_Dict(T_JSON *list, T_JSON *child)
{
    if (!list || !json_object_is_type(list, json_type_array) || !Is_Dict(child)) return -EINVAL;
    return json_object_array_add(list, child) == 0 ? 0 : -ENOMEM;
}

int Json_Dict_Find_Dict(T_JSON *d, const char *k, T_JSON **child)
{
    json_object *v = Find(d, k);
    if (!Is_Dict(v) || !child) return -ENOENT;
    *child = v;
    return 0;
}

int Json_Dict_Find_Int(T_JSON *d, const char *k, int32_t *value)
{
    json_object *v = Find(d, k);
    if (!Is_Number(v) || !value) return -ENOENT;
    *value = json_object_get_int(v);
    return 0;
}

int Json_Dict_Find_Int64(T_JSON *d, const char *k, int64_t *value)
{
    json_object *v = Find(d, k);
    if (!Is_Number(v) || !value) return -ENOENT;
    *value = json_object_get_int64(v);
    return 0;
}

int Json_Dict_Find_Double(T_JSON *d, const char *k, double *value)
{
    json_object *v = Find(d, k);
    if (!Is_Number(v) || !value) return -ENOENT;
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
