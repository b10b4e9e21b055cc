#include "json_doc.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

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

// The entries of a list, kept beside it (json-c's user data of the list, freed
// with it) so that adding an entry finds one already held without scanning the
// list: the catalog's list grows one entry at a time, and a scan per entry
// made it quadratic. Built from the list's entries on its first use.
using Held_Entries = std::unordered_set<const json_object *>;

void Free_Held(json_object *, void *held) { delete static_cast<Held_Entries *>(held); }

Held_Entries *Held_By(json_object *list)
{
    if (auto *held = static_cast<Held_Entries *>(json_object_get_userdata(list))) return held;
    auto held = std::make_unique<Held_Entries>();
    size_t n = json_object_array_length(list);
    held->reserve(n + 1);
    for (size_t i = 0; i < n; ++i) held->insert(json_object_array_get_idx(list, i));
    json_object_set_userdata(list, held.get(), Free_Held);
    return held.release();
}

int Add_Entry(json_object *list, json_object *child)
{
    Held_Entries *held = Held_By(list);
    // The list holds one reference per entry: the same child twice would be
    // freed twice.
    if (!held->insert(child).second) return -EEXIST;
    if (json_object_array_add(list, child) == 0) return 0;
    held->erase(child);
    return -ENOMEM;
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
    own::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return -errno;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return 0;
        if (text.size() + static_cast<size_t>(n) > kMaxJsonSize) return -EFBIG;
        text.append(chunk, static_cast<size_t>(n));
    }
}

// ---- reading ----

enum class Got { Ok, Not_Json, No_Memory };

// json-c reads numbers in the C locale whatever the process has set.
locale_t C_Locale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

bool Is_Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool Is_Word(const char *p, const char *end, const char *word)
{
    size_t n = strlen(word);
    return static_cast<size_t>(end - p) >= n && strncasecmp(p, word, n) == 0;
}

int Hex_Digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void Append_Utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD, for a surrogate without its other half

// Reads what json-c's tokener reads in its default, lenient mode (comments,
// single quotes, trailing commas, literals in any letter case, numbers such
// as "07e"), into the same json-c objects, checking every allocation. json-c
// 0.16's tokener does not: when malloc fails it hands back no document, or a
// document with members missing, or crashes on a key it could not copy, so a
// file could not be told from one that is damaged.
class Text_Reader {
public:
    Text_Reader(const char *text, size_t size) : p_(text), end_(text + size) {}

    // The dictionary that is the whole text, blanks and comments around it aside.
    Got Read_Dict(Json_Doc_Ptr &out)
    {
        if (!Skip_Blank()) return Got::Not_Json;
        Json_Doc_Ptr doc;
        Got got = Value(0, doc);
        if (got != Got::Ok) return got;
        if (!Is_Dict(doc.get()) || !Skip_Blank() || p_ != end_) return Got::Not_Json;
        out = std::move(doc);
        return Got::Ok;
    }

private:
    static constexpr int kMaxDepth = 32;  // json-c's default nesting limit

    // Blanks and comments; false for a comment that is cut short or broken.
    // As in json-c, the character after a '*' never starts a "*/" itself, so
    // "**/" does not end a comment.
    bool Skip_Blank()
    {
        for (;;) {
            while (p_ < end_ && Is_Blank(*p_)) ++p_;
            if (p_ == end_ || *p_ != '/') return true;
            if (++p_ == end_) return false;
            char kind = *p_++;
            if (kind == '/') {
                while (p_ < end_ && *p_ != '\n' && *p_ != '\0') ++p_;
                if (p_ == end_ || *p_ == '\0') return false;
                ++p_;
            } else if (kind == '*') {
                for (;;) {
                    while (p_ < end_ && *p_ != '*' && *p_ != '\0') ++p_;
                    if (p_ == end_ || *p_ == '\0' || ++p_ == end_ || *p_ == '\0') return false;
                    if (*p_++ == '/') break;
                }
            } else {
                return false;
            }
        }
    }

    Got Value(int depth, Json_Doc_Ptr &out)
    {
        if (p_ == end_) return Got::Not_Json;
        switch (*p_) {
        case '{': return Object(depth, out);
        case '[': return Array(depth, out);
        case '"':
        case '\'': {
            std::string text;
            Got got = String(text);
            if (got != Got::Ok) return got;
            out.reset(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
            return out ? Got::Ok : Got::No_Memory;
        }
        default: break;
        }
        if ((*p_ >= '0' && *p_ <= '9') || *p_ == '-') return Number(out);
        // A null is no object at all.
        if (Is_Word(p_, end_, "null")) {
            p_ += 4;
            out.reset();
            return Got::Ok;
        }
        if (Is_Word(p_, end_, "nan")) {
            p_ += 3;
            return Made(json_object_new_double(NAN), out);
        }
        if (Is_Word(p_, end_, "infinity")) {
            p_ += 8;
            return Made(json_object_new_double(INFINITY), out);
        }
        if (Is_Word(p_, end_, "true")) {
            p_ += 4;
            return Made(json_object_new_boolean(1), out);
        }
        if (Is_Word(p_, end_, "false")) {
            p_ += 5;
            return Made(json_object_new_boolean(0), out);
        }
        return Got::Not_Json;
    }

    static Got Made(json_object *o, Json_Doc_Ptr &out)
    {
        out.reset(o);
        return o ? Got::Ok : Got::No_Memory;
    }

    Got Object(int depth, Json_Doc_Ptr &out)
    {
        ++p_;
        Json_Doc_Ptr dict(json_object_new_object());
        if (!dict) return Got::No_Memory;
        if (!Skip_Blank()) return Got::Not_Json;
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            out = std::move(dict);
            return Got::Ok;
        }
        for (;;) {
            if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return Got::Not_Json;
            std::string key;
            Got got = String(key);
            if (got != Got::Ok) return got;
            if (!Skip_Blank() || p_ == end_ || *p_ != ':') return Got::Not_Json;
            ++p_;
            if (!Skip_Blank() || depth >= kMaxDepth - 1) return Got::Not_Json;
            Json_Doc_Ptr value;
            if ((got = Value(depth + 1, value)) != Got::Ok) return got;
            // json-c keys end at their first NUL; a later member of the same
            // name replaces an earlier one.
            if (json_object_object_add(dict.get(), key.c_str(), value.get()) != 0) return Got::No_Memory;
            value.release();
            if (!Skip_Blank() || p_ == end_) return Got::Not_Json;
            char c = *p_++;
            if (c == '}') break;
            if (c != ',' || !Skip_Blank()) return Got::Not_Json;
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                break;
            }
        }
        out = std::move(dict);
        return Got::Ok;
    }

    Got Array(int depth, Json_Doc_Ptr &out)
    {
        ++p_;
        Json_Doc_Ptr list(json_object_new_array());
        if (!list) return Got::No_Memory;
        if (!Skip_Blank()) return Got::Not_Json;
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            out = std::move(list);
            return Got::Ok;
        }
        for (;;) {
            if (depth >= kMaxDepth - 1) return Got::Not_Json;
            Json_Doc_Ptr item;
            Got got = Value(depth + 1, item);
            if (got != Got::Ok) return got;
            if (json_object_array_add(list.get(), item.get()) != 0) return Got::No_Memory;
            item.release();
            if (!Skip_Blank() || p_ == end_) return Got::Not_Json;
            char c = *p_++;
            if (c == ']') break;
            if (c != ',' || !Skip_Blank()) return Got::Not_Json;
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                break;
            }
        }
        out = std::move(list);
        return Got::Ok;
    }

    // A string in either quote. Escapes as json-c takes them: a surrogate
    // without its other half becomes U+FFFD.
    Got String(std::string &out)
    {
        const char quote = *p_++;
        unsigned high = 0;  // a high surrogate waiting for its low half
        for (;;) {
            if (p_ == end_) return Got::Not_Json;
            char c = *p_;
            if (high && c != '\\') {
                out += kReplacement;
                high = 0;
            }
            if (c == quote) {
                ++p_;
                return Got::Ok;
            }
            if (c == '\0') return Got::Not_Json;  // json-c ends its input at a NUL
            if (c != '\\') {
                const char *run = p_;
                while (p_ < end_ && *p_ != quote && *p_ != '\\' && *p_ != '\0') ++p_;
                out.append(run, static_cast<size_t>(p_ - run));
                continue;
            }
            if (++p_ == end_) return Got::Not_Json;
            char e = *p_++;
            if (high && e != 'u') {
                out += kReplacement;
                high = 0;
            }
            switch (e) {
            case '"':
            case '\\':
            case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = p_ < end_ ? Hex_Digit(*p_) : -1;
                    if (d < 0) return Got::Not_Json;
                    cp = cp << 4 | static_cast<unsigned>(d);
                    ++p_;
                }
                if (high) {
                    if ((cp & 0xfc00) == 0xdc00) {
                        Append_Utf8(out, 0x10000 + ((high & 0x3ff) << 10) + (cp & 0x3ff));
                        high = 0;
                        break;
                    }
                    out += kReplacement;
                    high = 0;
                }
                if ((cp & 0xfc00) == 0xd800)
                    high = cp;
                else if ((cp & 0xfc00) == 0xdc00)
                    out += kReplacement;
                else
                    Append_Utf8(out, cp);
                break;
            }
            default: return Got::Not_Json;
            }
        }
    }

    // Numbers as json-c scans them: digits with at most one '.', one
    // exponent and signs where they may stand; a double's trailing 'e', 'E',
    // '+' or '-' is dropped ("07e" is 7.0). Integers beyond 64 bits stop at
    // the limit; a double keeps its text for writing back.
    Got Number(Json_Doc_Ptr &out)
    {
        const char *start = p_;
        bool is_double = false, exponent = false, minus_ok = true, plus_ok = false;
        while (p_ < end_) {
            char c = *p_;
            if (!((c >= '0' && c <= '9') || (!exponent && (c == 'e' || c == 'E')) || (minus_ok && c == '-') ||
                  (plus_ok && c == '+') || (!is_double && c == '.')))
                break;
            minus_ok = plus_ok = false;
            if (c == '.' || c == 'e' || c == 'E') {
                is_double = true;
                exponent = exponent || c != '.';
                minus_ok = plus_ok = true;
            }
            ++p_;
        }
        // Inside a document a number ends only where something may follow it.
        if (p_ == end_ || !(Is_Blank(*p_) || strchr(",]}/Ii", *p_)) || *p_ == '\0') return Got::Not_Json;
        size_t len = static_cast<size_t>(p_ - start);
        if (len == 1 && *start == '-' && (*p_ == 'I' || *p_ == 'i')) {
            if (!Is_Word(p_, end_, "infinity")) return Got::Not_Json;
            p_ += 8;
            return Made(json_object_new_double(-INFINITY), out);
        }
        while (is_double && len > 1 && strchr("eE+-", start[len - 1])) --len;
        std::string text(start, len);
        const char *s = text.c_str();
        char *stop = nullptr;
        if (!is_double && *s == '-') {
            long long v = strtoll(s, &stop, 10);
            if (stop == s) return Got::Not_Json;
            return Made(json_object_new_int64(v), out);
        }
        if (!is_double) {
            unsigned long long v = strtoull(s, &stop, 10);
            if (stop == s) return Got::Not_Json;
            return Made(v <= static_cast<unsigned long long>(INT64_MAX) ? json_object_new_int64(static_cast<int64_t>(v))
                                                                        : json_object_new_uint64(v),
                        out);
        }
        locale_t c_locale = C_Locale();
        double v = c_locale ? strtod_l(s, &stop, c_locale) : strtod(s, &stop);
        if (stop != s + len) return Got::Not_Json;
        return Made(json_object_new_double_s(v, s), out);
    }

    const char *p_;
    const char *end_;
};

}  // namespace

extern "C" {

T_JSON *Json_From_File(const char *path)
{
    if (!path || !*path) return nullptr;
    return own::No_Throw(
        [&]() -> T_JSON * {
            std::string text;
            struct stat st;
            int rc = Read_Json_File(path, text, st);
            if (rc == -ENOENT) return json_object_new_object();
            if (rc < 0 && rc != -EFBIG) return nullptr;
            if (rc == 0 && text.empty()) return json_object_new_object();
            if (rc == 0) {
                Json_Doc_Ptr doc;
                Got got = Text_Reader(text.data(), text.size()).Read_Dict(doc);
                // Out of memory is this reader's trouble, not the file's.
                if (got == Got::No_Memory) return nullptr;
                if (got == Got::Ok) return doc.release();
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
        },
        nullptr);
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
    return own::No_Throw([&] { return Add_Entry(list, child); });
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

int Json_Dict_Find_Str(T_JSON *d, const char *k, const char **value)
{
    json_object *v = Find(d, k);
    if (!value || !v || !json_object_is_type(v, json_type_string)) return -ENOENT;
    *value = json_object_get_string(v);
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
