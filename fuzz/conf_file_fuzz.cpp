// Configuration files: whatever the text, parsing never fails but for a NUL
// byte; writing a parse back gives the same text (every line kept, a final
// line break added); and after changes, what is written reads back as the
// same sections and pairs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "conf_file.h"

namespace {

using Shape = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

Shape Shape_Of(const _T_STR_SECT_NODE_ *s)
{
    Shape out;
    for (; s; s = s->next) {
        out.emplace_back(s->name, std::vector<std::pair<std::string, std::string>>{});
        for (const _T_STR_PAIR_NODE_ *p = s->pairs; p; p = p->next)
            if (p->key) out.back().second.emplace_back(p->key, p->value);
    }
    return out;
}

std::string Format(_T_STR_SECT_NODE_ *s)
{
    char *text = Format_Conf_Text(s);
    if (!text) abort();
    std::string out(text);
    free(text);
    return out;
}

_T_STR_SECT_NODE_ *Parse(const std::string &text)
{
    _T_STR_SECT_NODE_ *s = nullptr;
    if (Parse_Conf_Text(text.data(), text.size(), &s) != 0) abort();  // written text is always readable
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    Set_Pair_Format(size & 1);
    _T_STR_SECT_NODE_ *s = nullptr;
    int rc = Parse_Conf_Text(text.data(), text.size(), &s);
    if (rc != 0) {
        if (memchr(text.data(), '\0', text.size()) == nullptr || s) abort();
        return 0;
    }

    // Unchanged, every line comes back as it was.
    if (s) {
        std::string expected = text;
        if (!expected.empty() && expected.back() != '\n') expected += '\n';
        if (Format(s) != expected) abort();
    }

    // Changed: set the first key of every section, add a key to every
    // section, add a section "" and a new one; the text reads back the same.
    std::vector<std::string> names;
    for (_T_STR_SECT_NODE_ *t = s; t; t = t->next) names.push_back(t->name);
    for (_T_STR_SECT_NODE_ *t = s; t; t = t->next) {
        for (_T_STR_PAIR_NODE_ *p = t->pairs; p; p = p->next) {
            if (p->key) {
                std::string key = p->key;
                Set_Pair_String_Value(&t->pairs, key.c_str(), "new value=1");
                break;
            }
        }
        Set_Pair_Integer_Value(&t->pairs, "fuzz_added", -12);
    }
    Set_Sect_String_Value(&s, "", "lxc.net.0.link", "eth0-br");
    Set_Sect_String_Value(&s, "fuzz section", "Display", "Fuzz");
    std::string written = Format(s);
    _T_STR_SECT_NODE_ *back = Parse(written);
    if (Shape_Of(back) != Shape_Of(s)) abort();
    // And once more: the writer is a fixed point.
    if (Format(back) != written) abort();
    Release_Sect_List(back);
    Release_Sect_List(s);
    return 0;
}
