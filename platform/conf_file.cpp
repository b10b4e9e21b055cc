#include "conf_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "atomic_file.h"

namespace {

int g_pair_format = 0;

// Catalogs and settings files are small; refuse anything absurd.
constexpr size_t kMaxConfSize = 16u << 20;

char *Dup_N(const char *s, size_t n)
{
    char *d = static_cast<char *>(malloc(n + 1));
    if (!d) return nullptr;
    memcpy(d, s, n);
    d[n] = '\0';
    return d;
}

bool Is_Space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

_T_STR_PAIR_NODE_ *New_Pair(const char *key, size_t klen, const char *value, size_t vlen, const char *raw, size_t rlen)
{
    auto *p = static_cast<_T_STR_PAIR_NODE_ *>(calloc(1, sizeof(_T_STR_PAIR_NODE_)));
    if (!p) return nullptr;
    bool ok = true;
    if (key) ok = (p->key = Dup_N(key, klen)) && (p->value = Dup_N(value, vlen));
    if (ok && raw) ok = (p->raw = Dup_N(raw, rlen)) != nullptr;
    if (!ok) {
        Release_Pair_List(p);
        return nullptr;
    }
    return p;
}

_T_STR_SECT_NODE_ *New_Sect(const char *name, size_t len)
{
    auto *s = static_cast<_T_STR_SECT_NODE_ *>(calloc(1, sizeof(_T_STR_SECT_NODE_)));
    if (!s) return nullptr;
    if (len >= CONF_SECT_NAME_SIZE) len = CONF_SECT_NAME_SIZE - 1;
    memcpy(s->name, name, len);
    return s;
}

_T_STR_PAIR_NODE_ **Tail_Of(_T_STR_PAIR_NODE_ **head)
{
    while (*head) head = &(*head)->next;
    return head;
}

_T_STR_SECT_NODE_ *Find_Sect(_T_STR_SECT_NODE_ *s, const char *name)
{
    for (; s; s = s->next)
        if (strcmp(s->name, name) == 0) return s;
    return nullptr;
}

_T_STR_PAIR_NODE_ *Find_Pair(_T_STR_PAIR_NODE_ *p, const char *key)
{
    if (!key) return nullptr;
    for (; p; p = p->next)
        if (p->key && strcmp(p->key, key) == 0) return p;
    return nullptr;
}

// A pair line is "key=value" with optional blanks around "="; the key holds
// no blank and does not start a comment.
bool Split_Pair(const char *b, const char *e, const char **k, size_t *kl, const char **v, size_t *vl)
{
    while (b < e && Is_Space(*b)) ++b;
    while (e > b && Is_Space(e[-1])) --e;
    if (b == e || *b == '#' || *b == ';' || *b == '=') return false;
    const char *eq = static_cast<const char *>(memchr(b, '=', static_cast<size_t>(e - b)));
    if (!eq) return false;
    const char *ke = eq;
    while (ke > b && Is_Space(ke[-1])) --ke;
    for (const char *c = b; c < ke; ++c)
        if (Is_Space(*c)) return false;
    const char *vb = eq + 1;
    while (vb < e && Is_Space(*vb)) ++vb;
    *k = b;
    *kl = static_cast<size_t>(ke - b);
    *v = vb;
    *vl = static_cast<size_t>(e - vb);
    return true;
}

bool Split_Header(const char *b, const char *e, const char **n, size_t *nl)
{
    while (b < e && Is_Space(*b)) ++b;
    while (e > b && Is_Space(e[-1])) --e;
    if (e - b < 2 || *b != '[' || e[-1] != ']') return false;
    *n = b + 1;
    *nl = static_cast<size_t>(e - b - 2);
    return true;
}

int Set_Value(_T_STR_PAIR_NODE_ **pairs, const char *key, const char *text)
{
    if (!pairs || !key || !*key || !text) return -EINVAL;
    if (strpbrk(text, "\n\r")) return -EINVAL;  // would become more lines on disk
    _T_STR_PAIR_NODE_ *p = Find_Pair(*pairs, key);
    if (p) {
        if (strcmp(p->value, text) == 0) return 0;  // the line stays as written
        char *v = strdup(text);
        if (!v) return -ENOMEM;
        free(p->value);
        p->value = v;
        free(p->raw);
        p->raw = nullptr;
        return 0;
    }
    // A new key goes after the section's last pair, not after the blank
    // lines and comments that usually lead into the next section.
    _T_STR_PAIR_NODE_ **at = nullptr;
    for (_T_STR_PAIR_NODE_ **q = pairs; *q; q = &(*q)->next)
        if ((*q)->key) at = &(*q)->next;
    if (!at) at = Tail_Of(pairs);
    _T_STR_PAIR_NODE_ *rest = *at;
    *at = nullptr;
    int rc = Create_Pair_Node(at, key, text);
    *Tail_Of(at) = rest;
    return rc;
}

void Append_Line(std::string &out, const char *text)
{
    out += text;
    out += '\n';
}

void Append_Pairs(std::string &out, const _T_STR_PAIR_NODE_ *p)
{
    for (; p; p = p->next) {
        if (p->raw) {
            Append_Line(out, p->raw);
        } else if (p->key) {
            out += p->key;
            out += g_pair_format == 1 ? "=" : " = ";
            Append_Line(out, p->value ? p->value : "");
        }
    }
}

// The parser behind Parse_Conf_Text. keep_lines: a file with lines but no
// key still gives a section "" holding those lines, so that a rewrite which
// adds the first key keeps the file's comments.
int Parse_Text(const char *text, uint64_t size, bool keep_lines, _T_STR_SECT_NODE_ **sections)
{
    if (!sections || (!text && size)) return -EINVAL;
    const char *p = text ? text : "";
    const char *end = p + size;
    // A NUL byte would cut a line short on the way back to disk and turn it
    // into a different line: such a file is not text we can rewrite safely.
    if (memchr(p, '\0', static_cast<size_t>(size))) return -EINVAL;

    Sect_List_Ptr head;
    _T_STR_SECT_NODE_ **sect_tail = nullptr;
    // Lines above the first header stay pending until we know whether a key
    // among them makes a section "" or they are just the file's lead comment.
    Pair_List_Ptr pending;
    bool pending_has_key = false;
    // Where the next line goes; null: it starts the pending list. Appending
    // stays linear.
    _T_STR_PAIR_NODE_ **pair_tail = nullptr;

    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *le = nl ? nl : end;
        // raw keeps a CR of a CRLF line, so unchanged lines go back byte for byte;
        // the syntax is read without it.
        const char *rb = p, *re = le;
        if (re > rb && re[-1] == '\r') --re;
        size_t rlen = static_cast<size_t>(le - rb);
        const char *n;
        size_t nlen;
        if (Split_Header(rb, re, &n, &nlen)) {
            _T_STR_SECT_NODE_ *s = New_Sect(n, nlen);
            if (!s || !(s->header_raw = Dup_N(rb, rlen))) {
                if (s) Release_Sect_List(s);
                return -ENOMEM;
            }
            if (!head) {
                if (pending_has_key) {
                    _T_STR_SECT_NODE_ *anon = New_Sect("", 0);
                    if (!anon) {
                        Release_Sect_List(s);
                        return -ENOMEM;
                    }
                    anon->pairs = pending.release();
                    anon->next = s;
                    head.reset(anon);
                } else {
                    s->lead = pending.release();
                    head.reset(s);
                }
            } else {
                *sect_tail = s;
            }
            sect_tail = &s->next;
            pair_tail = &s->pairs;
        } else {
            const char *k, *v;
            size_t kl, vl;
            bool pair = Split_Pair(rb, re, &k, &kl, &v, &vl);
            _T_STR_PAIR_NODE_ *node =
                pair ? New_Pair(k, kl, v, vl, rb, rlen) : New_Pair(nullptr, 0, nullptr, 0, rb, rlen);
            if (!node) return -ENOMEM;
            if (pair_tail) {
                *pair_tail = node;
            } else {
                pending.reset(node);
            }
            pair_tail = &node->next;
            if (!head) pending_has_key = pending_has_key || pair;
        }
        p = nl ? nl + 1 : end;
    }
    if (!head && (pending_has_key || (keep_lines && pending))) {
        _T_STR_SECT_NODE_ *anon = New_Sect("", 0);
        if (!anon) return -ENOMEM;
        anon->pairs = pending.release();
        head.reset(anon);
    }
    *sections = head.release();
    return 0;
}

int Read_File_Sections(const char *path, Sect_List_Ptr &out, bool keep_lines = false)
{
    char *data = nullptr;
    size_t size = 0;
    int rc = Read_Whole_File(path, kMaxConfSize, &data, &size);
    own::Mem<char> text(data);
    if (rc < 0) return rc;
    _T_STR_SECT_NODE_ *s = nullptr;
    rc = Parse_Text(text.get(), size, keep_lines, &s);
    out.reset(s);
    return rc;
}

}  // namespace

extern "C" {

void Set_Pair_Format(int format) { g_pair_format = format; }
int Get_Pair_Format(void) { return g_pair_format; }

int Parse_Conf_Text(const char *text, uint64_t size, _T_STR_SECT_NODE_ **sections)
{
    return Parse_Text(text, size, false, sections);
}

int Read_Conf_File(const char *path, _T_STR_SECT_NODE_ **sections)
{
    if (!path || !sections) return -EINVAL;
    Sect_List_Ptr s;
    int rc = Read_File_Sections(path, s);
    if (rc < 0) return rc;
    *sections = s.release();
    return 0;
}

void Release_Pair_List(_T_STR_PAIR_NODE_ *p)
{
    while (p) {
        _T_STR_PAIR_NODE_ *next = p->next;
        free(p->key);
        free(p->value);
        free(p->raw);
        free(p);
        p = next;
    }
}

void Release_Sect_List(_T_STR_SECT_NODE_ *s)
{
    while (s) {
        _T_STR_SECT_NODE_ *next = s->next;
        Release_Pair_List(s->pairs);
        Release_Pair_List(s->lead);
        free(s->header_raw);
        free(s);
        s = next;
    }
}

int Get_Pair_String_Value(_T_STR_PAIR_NODE_ *pairs, const char *key, int size, char *buffer)
{
    _T_STR_PAIR_NODE_ *p = Find_Pair(pairs, key);
    if (!p || !buffer || size <= 0) return -ENOENT;
    snprintf(buffer, static_cast<size_t>(size), "%s", p->value);
    return 0;
}

int Get_Pair_Integer_Value(_T_STR_PAIR_NODE_ *pairs, const char *key, int *value)
{
    _T_STR_PAIR_NODE_ *p = Find_Pair(pairs, key);
    if (!p || !value) return -ENOENT;
    const char *s = p->value;
    if (!*s) return -EINVAL;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return -EINVAL;
    *value = static_cast<int>(v);
    return 0;
}

int Get_Pair_Boolean_Value(_T_STR_PAIR_NODE_ *pairs, const char *key, int *value)
{
    _T_STR_PAIR_NODE_ *p = Find_Pair(pairs, key);
    if (!p || !value) return -ENOENT;
    static const char *const kTrue[] = {"yes", "true", "on", "1"};
    static const char *const kFalse[] = {"no", "false", "off", "0"};
    for (const char *t : kTrue)
        if (strcasecmp(p->value, t) == 0) return *value = 1, 0;
    for (const char *f : kFalse)
        if (strcasecmp(p->value, f) == 0) return *value = 0, 0;
    return -EINVAL;
}

int Set_Pair_String_Value(_T_STR_PAIR_NODE_ **pairs, const char *key, const char *text)
{
    return Set_Value(pairs, key, text);
}

int Set_Pair_Integer_Value(_T_STR_PAIR_NODE_ **pairs, const char *key, long number)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", number);
    return Set_Value(pairs, key, buf);
}

int Create_Pair_Node(_T_STR_PAIR_NODE_ **pairs, const char *key, const char *text)
{
    if (!pairs || !key || !*key || !text) return -EINVAL;
    // A key or value with a line break would turn into more lines on disk.
    if (strpbrk(key, "\n\r=[ \t") || strpbrk(text, "\n\r")) return -EINVAL;
    // A key that starts like a comment would read back as one.
    if (*key == '#' || *key == ';') return -EINVAL;
    _T_STR_PAIR_NODE_ *p = New_Pair(key, strlen(key), text, strlen(text), nullptr, 0);
    if (!p) return -ENOMEM;
    *Tail_Of(pairs) = p;
    return 0;
}

char *Format_Conf_Text(_T_STR_SECT_NODE_ *sections)
{
    return own::No_Throw(
        [&]() -> char * {
            std::string out;
            for (_T_STR_SECT_NODE_ *s = sections; s; s = s->next) {
                Append_Pairs(out, s->lead);
                // A header read from the file goes back as it was (even "[]" at
                // the top); a new section gets one unless it is the head "".
                if (s->header_raw) {
                    Append_Line(out, s->header_raw);
                } else if (s->name[0] || s != sections) {
                    out += '[';
                    out += s->name;
                    Append_Line(out, "]");
                }
                Append_Pairs(out, s->pairs);
            }
            return Dup_N(out.data(), out.size());
        },
        nullptr);
}

int Update_Conf_File(const char *path, _T_STR_SECT_NODE_ *sections)
{
    if (!path) return -EINVAL;
    // Set_Value refuses line breaks, but a caller may have edited a node by hand.
    for (_T_STR_SECT_NODE_ *s = sections; s; s = s->next) {
        if (!s->header_raw && strpbrk(s->name, "\n\r]")) return -EINVAL;
        for (_T_STR_PAIR_NODE_ *p = s->pairs; p; p = p->next)
            if (!p->raw && p->key && (strpbrk(p->key, "\n\r") || (p->value && strpbrk(p->value, "\n\r"))))
                return -EINVAL;
    }
    // Held so that it is freed also when the write runs out of memory and throws.
    own::Mem<char> text(Format_Conf_Text(sections));
    if (!text) return -ENOMEM;
    return Write_File_Atomic(path, text.get(), strlen(text.get()), 0644);
}

int Get_Sect_String_Pointer(_T_STR_SECT_NODE_ *sections, const char *section, const char *key, char **text)
{
    if (!section || !text) return -EINVAL;
    _T_STR_SECT_NODE_ *s = Find_Sect(sections, section);
    _T_STR_PAIR_NODE_ *p = s ? Find_Pair(s->pairs, key) : nullptr;
    if (!p) return -ENOENT;
    *text = p->value;
    return 0;
}

int Set_Sect_String_Value(_T_STR_SECT_NODE_ **sections, const char *section, const char *key, const char *text)
{
    if (!sections || !section || strpbrk(section, "\n\r[]")) return -EINVAL;
    if (strlen(section) >= CONF_SECT_NAME_SIZE) return -ENAMETOOLONG;  // would be cut short
    _T_STR_SECT_NODE_ *s = Find_Sect(*sections, section);
    if (!s) {
        s = New_Sect(section, strlen(section));
        if (!s) return -ENOMEM;
        int rc = Set_Value(&s->pairs, key, text);
        if (rc != 0) {
            Release_Sect_List(s);
            return rc;
        }
        if (!*section) {  // the header-less section belongs at the head
            // The file's lead comment stays at the top of the file.
            if (*sections) {
                s->lead = (*sections)->lead;
                (*sections)->lead = nullptr;
            }
            s->next = *sections;
            *sections = s;
        } else {
            _T_STR_SECT_NODE_ **t = sections;
            while (*t) t = &(*t)->next;
            *t = s;
        }
        return 0;
    }
    return Set_Value(&s->pairs, key, text);
}

int Get_Conf_File_Boolean_Value(const char *path, const char *section, const char *key, int *value)
{
    if (!section || !value) return -EINVAL;
    Sect_List_Ptr s;
    int rc = Read_File_Sections(path, s);
    if (rc < 0) return rc;
    _T_STR_SECT_NODE_ *sect = Find_Sect(s.get(), section);
    int v = 0;
    if (!sect || Get_Pair_Boolean_Value(sect->pairs, key, &v) != 0) return -ENOENT;
    *value = v;
    return 0;
}

int Get_Conf_File_String_Value(const char *path, const char *section, const char *key, int *length, char **text)
{
    if (!section || !text) return -EINVAL;
    Sect_List_Ptr s;
    int rc = Read_File_Sections(path, s);
    if (rc < 0) return rc;
    char *v = nullptr;
    if (Get_Sect_String_Pointer(s.get(), section, key, &v) != 0) return -ENOENT;
    char *copy = strdup(v);
    if (!copy) return -ENOMEM;
    *text = copy;
    if (length) *length = static_cast<int>(strlen(copy));
    return 0;
}

int Set_Conf_File_Pair_Values(const char *path, const char *section, _T_STR_PAIR_NODE_ *pairs)
{
    if (!section) return -EINVAL;
    Sect_List_Ptr s;
    int rc = Read_File_Sections(path, s, true);
    if (rc == -ENOENT) rc = 0;  // a missing file is created
    if (rc < 0) return rc;
    _T_STR_SECT_NODE_ *head = s.release();
    for (_T_STR_PAIR_NODE_ *p = pairs; p && rc == 0; p = p->next)
        if (p->key) rc = Set_Sect_String_Value(&head, section, p->key, p->value ? p->value : "");
    s.reset(head);
    if (rc != 0) return rc;
    return Update_Conf_File(path, s.get());
}

int Set_Conf_File_Section(const char *path, const char *section, _T_STR_SECT_NODE_ *node)
{
    if (!section || node) return -EINVAL;
    Sect_List_Ptr s;
    int rc = Read_File_Sections(path, s);
    if (rc < 0) return rc;
    _T_STR_SECT_NODE_ *head = s.release();
    _T_STR_SECT_NODE_ **link = &head;
    while (*link && strcmp((*link)->name, section) != 0) link = &(*link)->next;
    if (!*link) {
        s.reset(head);
        return 0;
    }
    _T_STR_SECT_NODE_ *gone = *link;
    *link = gone->next;
    gone->next = nullptr;
    // Keep the file's lead comment when its first section goes.
    if (gone->lead && *link == head && head) {
        *Tail_Of(&gone->lead) = head->lead;
        head->lead = gone->lead;
        gone->lead = nullptr;
    }
    Release_Sect_List(gone);
    s.reset(head);
    return Update_Conf_File(path, s.get());
}

}  // extern "C"
