// Sectioned key-value configuration files.
//
// A parsed file is a list of sections in file order; keys before the first
// section header form the section "" at the head of the list. Comments, blank
// lines and lines that are not pairs are kept and written back unchanged, as
// is the text of every pair that was not changed, so a rewrite disturbs
// nothing it was not asked to change. Files without section headers (LXC
// configuration) stay header-free.
#pragma once

#include <stdint.h>

#include "own.h"

extern "C" {

typedef struct _T_STR_PAIR_NODE_ {
    struct _T_STR_PAIR_NODE_ *next;
    char *key;    // null for a comment, blank or unparsable line
    char *value;  // null for a comment, blank or unparsable line
    char *raw;    // line as read; null once the pair is changed or for a new pair
} _T_STR_PAIR_NODE_;

#define CONF_SECT_NAME_SIZE 1024

typedef struct _T_STR_SECT_NODE_ {
    struct _T_STR_SECT_NODE_ *next;
    _T_STR_PAIR_NODE_ *pairs;
    _T_STR_PAIR_NODE_ *lead;  // comment lines above the header (first section only)
    char *header_raw;         // header line as read
    char name[CONF_SECT_NAME_SIZE];
} _T_STR_SECT_NODE_;

// 0: pairs written "key = value" (catalog, NAS settings, LXC files);
// 1: pairs written "key=value" (settings files). Both formats read either.
// Process-wide; the default before any call is 0.
void Set_Pair_Format(int format);
int Get_Pair_Format(void);

// 0 on success with the sections (null when the file has none); negative errno
// when the file can't be read. The caller frees non-null sections.
int Read_Conf_File(const char *path, _T_STR_SECT_NODE_ **sections);
// Parse text already in memory (same rules as Read_Conf_File).
int Parse_Conf_Text(const char *text, uint64_t size, _T_STR_SECT_NODE_ **sections);
// Frees the section, every section after it and all their pairs.
void Release_Sect_List(_T_STR_SECT_NODE_ *sections);
void Release_Pair_List(_T_STR_PAIR_NODE_ *pairs);

// 0 when the key is present: its text copied into buffer (at most size bytes
// with the terminator). Non-zero otherwise.
int Get_Pair_String_Value(_T_STR_PAIR_NODE_ *pairs, const char *key, int size, char *buffer);
// 0 when the key is present and its whole value is a decimal integer in range.
int Get_Pair_Integer_Value(_T_STR_PAIR_NODE_ *pairs, const char *key, int *value);
// 0 when the key is present and reads as a boolean (yes/no, true/false,
// on/off, 1/0; any letter case); stores 0 or 1.
int Get_Pair_Boolean_Value(_T_STR_PAIR_NODE_ *pairs, const char *key, int *value);

// Replace the first pair with that key, or append one. Values are copied.
int Set_Pair_String_Value(_T_STR_PAIR_NODE_ **pairs, const char *key, const char *text);
int Set_Pair_Integer_Value(_T_STR_PAIR_NODE_ **pairs, const char *key, long number);
// Append a pair (a null list becomes one pair).
int Create_Pair_Node(_T_STR_PAIR_NODE_ **pairs, const char *key, const char *text);

// Rewrite the file from the sections, atomically, keeping its mode and owner.
// 0 on success, negative errno on failure (the old file is then untouched).
int Update_Conf_File(const char *path, _T_STR_SECT_NODE_ *sections);
// The text Update_Conf_File would write, malloc'd; null when out of memory.
char *Format_Conf_Text(_T_STR_SECT_NODE_ *sections);

int Get_Sect_String_Pointer(_T_STR_SECT_NODE_ *sections, const char *section, const char *key, char **text);
int Set_Sect_String_Value(_T_STR_SECT_NODE_ **sections, const char *section, const char *key, const char *text);

// Non-negative on success; a failure leaves *value as it was.
int Get_Conf_File_Boolean_Value(const char *path, const char *section, const char *key, int *value);
// 0 on success with *text malloc'd; *length gets its length.
int Get_Conf_File_String_Value(const char *path, const char *section, const char *key, int *length, char **text);
int Set_Conf_File_Pair_Values(const char *path, const char *section, _T_STR_PAIR_NODE_ *pairs);
// With a null node: removes the section and its keys from the file.
int Set_Conf_File_Section(const char *path, const char *section, _T_STR_SECT_NODE_ *node);
}

// Owners of a whole list, for code that reads or builds one.
using Sect_List_Ptr = own::Ptr<_T_STR_SECT_NODE_, Release_Sect_List>;
using Pair_List_Ptr = own::Ptr<_T_STR_PAIR_NODE_, Release_Pair_List>;
