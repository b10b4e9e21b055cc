// JSON documents on json-c. A document is a reference-counted json_object:
// a child added to a parent is shared, so later additions show in the parent,
// and the parent frees it.
#pragma once

#include <stdint.h>

#include "own.h"

struct json_object;
typedef struct json_object T_JSON;

extern "C" {

// The file's document, the caller's to free. A missing or empty file reads as
// an empty dictionary. A file that is not a JSON dictionary is moved aside to
// "<path>.damaged" (replacing an older one) and also reads as an empty
// dictionary, so one damaged write never blocks its readers for ever. Null
// only when out of memory (the file then stays as it is) or the file can't be
// read at all. The text is read as json-c reads it, lenient forms included.
T_JSON *Json_From_File(const char *path);
T_JSON *Json_Dict_Init(void);
T_JSON *Json_List_Init(void);

int Json_Dict_Add_Bool(T_JSON *dict, const char *key, int value);
int Json_Dict_Add_Int(T_JSON *dict, const char *key, int32_t value);
int Json_Dict_Add_Int64(T_JSON *dict, const char *key, int64_t value);
int Json_Dict_Add_Double(T_JSON *dict, const char *key, double value);
int Json_Dict_Add_Str(T_JSON *dict, const char *key, const char *value);
// The parent takes the child; later changes to the child show in the parent.
// On failure the child stays the caller's. Adding a child already held under
// that key changes nothing; a list refuses a child it already holds.
int Json_Dict_Add_Dict(T_JSON *dict, const char *key, T_JSON *child);
int Json_Dict_Add_List(T_JSON *dict, const char *key, T_JSON *child);
int Json_List_Add_Dict(T_JSON *list, T_JSON *child);

// 0 when found. The child stays part of the document. Int and Int64 find
// integers that fit (not doubles); Double finds any number.
int Json_Dict_Find_Dict(T_JSON *dict, const char *key, T_JSON **child);
int Json_Dict_Find_Int(T_JSON *dict, const char *key, int32_t *value);
int Json_Dict_Find_Int64(T_JSON *dict, const char *key, int64_t *value);
int Json_Dict_Find_Double(T_JSON *dict, const char *key, double *value);
// The text stays the document's, valid until its next change or its free.
int Json_Dict_Find_Str(T_JSON *dict, const char *key, const char **value);
int Json_Dict_Remove(T_JSON *dict, const char *key);

// Text owned by the document, valid until the next change or its free.
const char *Json_To_String(T_JSON *doc);
// Atomic rewrite; 0 on success, negative errno on failure.
int Json_To_File(const char *path, T_JSON *doc);
void Json_Free(T_JSON *doc);
}

// Owner of a document or of any json-c object the caller holds a reference to.
using Json_Doc_Ptr = own::Ptr<T_JSON, Json_Free>;

// Scoped holder: frees the stored document when it goes out of scope.
struct RAIIful_Json {
    T_JSON *doc = nullptr;
    RAIIful_Json() = default;
    explicit RAIIful_Json(T_JSON *d) : doc(d) {}
    RAIIful_Json(const RAIIful_Json &) = delete;
    RAIIful_Json &operator=(const RAIIful_Json &) = delete;
    ~RAIIful_Json() { Json_Free(doc); }
    void Set(T_JSON *d)
    {
        if (d != doc) Json_Free(doc);
        doc = d;
    }
    T_JSON *Get() const { return doc; }
};
