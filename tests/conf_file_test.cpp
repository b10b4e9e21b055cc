// Sectioned key-value files: parsing, byte-exact rewrites, LXC files, the
// file operations and their atomic writes; the file and process utilities.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "conf_file.h"
#include "harness.h"
#include "nas_utils.h"

using namespace pt;

namespace {

// Lets the unique_ptr below own a whole list through its head node: the deleter hands that head to
// Release_Sect_List. A test that stops early at a failed ASSERT still gives its list back.
struct Sect_Free {
    void operator()(_T_STR_SECT_NODE_ *s) const { Release_Sect_List(s); }
};
using Sects = std::unique_ptr<_T_STR_SECT_NODE_, Sect_Free>;

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Shape = std::vector<std::pair<std::string, Pairs>>;

// With no rc the helper itself expects success and prints the text on failure. A test that wants a
// failure passes rc and checks the code itself. The length goes along with the pointer, so a NUL
// inside the text reaches the parser instead of ending its input.
Sects Parse(const std::string &text, int *rc = nullptr)
{
    _T_STR_SECT_NODE_ *s = nullptr;
    int r = Parse_Conf_Text(text.data(), text.size(), &s);
    if (rc)
        *rc = r;
    else
        EXPECT_EQ(r, 0) << text;
    return Sects(s);
}

// Sections in order with their key/value pairs (other lines left out).
Shape Shape_Of(_T_STR_SECT_NODE_ *s)
{
    Shape out;
    for (; s; s = s->next) {
        Pairs pairs;
        // Lines that are not pairs sit in the same list as nodes with a null key. They must be
        // skipped before a std::string is built from the key, as a null pointer is not allowed
        // there.
        for (_T_STR_PAIR_NODE_ *p = s->pairs; p; p = p->next)
            if (p->key) pairs.emplace_back(p->key, p->value);
        out.emplace_back(s->name, pairs);
    }
    return out;
}

std::string Format(_T_STR_SECT_NODE_ *s)
{
    // The formatted text is a heap block that the caller must free; it is copied first. EXPECT_NE
    // does not stop the test, so a null result becomes an empty string here rather than a crash.
    char *text = Format_Conf_Text(s);
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// Set_Sect_String_Value on a held list (the head may change).
int Set_In(Sects &s, const char *section, const char *key, const char *text)
{
    // The call may put a new node in front of the list and change the head. So the unique_ptr
    // gives up the list first and takes back whatever head comes out, also when the call fails;
    // otherwise it would go on holding the old head.
    _T_STR_SECT_NODE_ *raw = s.release();
    int rc = Set_Sect_String_Value(&raw, section, key, text);
    s.reset(raw);
    return rc;
}

// Returns the first section with exactly this name, or null. The node still belongs to the list,
// so it must not be released on its own or used after its list is gone.
_T_STR_SECT_NODE_ *Section(_T_STR_SECT_NODE_ *s, const char *name)
{
    for (; s; s = s->next)
        if (strcmp(s->name, name) == 0) return s;
    return nullptr;
}

}  // namespace

TEST(ConfParse, SectionsPairsAndOtherLines)
{
    struct Case {
        const char *what, *text;
        Shape shape;
    };
    // Each case is one text and the sections and pairs expected from it. Compare two lines that
    // start with '[' but lack the closing bracket: "[broken" has no '=' and is dropped as garbage,
    // while "[x=1" gives the key "[x" with the value "1". In the mnt case only the first '='
    // splits the line, so "bind,create=dir" stays inside the value.
    const Case cases[] = {
        {"sections in file order",
         "[b]\nk=1\n[a]\nk = 2\n[c]\n",
         {{"b", {{"k", "1"}}}, {"a", {{"k", "2"}}}, {"c", {}}}},
        {"keys before the first header form section \"\" at the head",
         "x = 1\n# c\n[s]\ny=2\n",
         {{"", {{"x", "1"}}}, {"s", {{"y", "2"}}}}},
        {"a lead comment alone makes no section \"\"", "# catalog\n\n[s]\ny=2\n", {{"s", {{"y", "2"}}}}},
        {"header-less LXC file",
         "lxc.uts.name = box\nlxc.net.0.type=veth\n",
         {{"", {{"lxc.uts.name", "box"}, {"lxc.net.0.type", "veth"}}}}},
        {"comments and blank lines only", "# only\n; words\n\n", {}},
        {"empty text", "", {}},
        {"both pair formats, blanks and tabs around '='",
         "[s]\na=1\nb = 2\n\tc\t=\t3  \n  d   =4\n",
         {{"s", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}}}},
        {"'=' inside a value; empty value",
         "[s]\nmnt = /a b none bind,create=dir 0 0\ne =\nf=\n",
         {{"s", {{"mnt", "/a b none bind,create=dir 0 0"}, {"e", ""}, {"f", ""}}}}},
        {"garbage lines are not pairs",
         "[s]\nno equals here\ntwo words = x\n=v\n# k=v\n; k=v\n[broken\nk=v\n",
         {{"s", {{"k", "v"}}}}},
        {"only the syntax decides: no header, but a pair", "[s]\n[x=1\n", {{"s", {{"[x", "1"}}}}},
        {"CRLF reads like LF",
         "[s]\r\na = 1\r\nb=2\r\n\r\n[t]\r\nc=3",
         {{"s", {{"a", "1"}, {"b", "2"}}}, {"t", {{"c", "3"}}}}},
        {"header with blanks around it; repeated sections and keys",
         "  [s]  \nk=1\nk=2\n[s]\nk=3\n",
         {{"s", {{"k", "1"}, {"k", "2"}}}, {"s", {{"k", "3"}}}}},
        {"no final line break", "[s]\nk=v", {{"s", {{"k", "v"}}}}},
    };
    for (const auto &c : cases) {
        Sects s = Parse(c.text);
        EXPECT_EQ(Shape_Of(s.get()), c.shape) << c.what;
    }
}

TEST(ConfParse, NulByteRefusedAsNotText)
{
    // Written back, a NUL would cut its line short and could turn garbage
    // into a header or a pair.
    int rc = 0;
    // The length 17 is spelled out because a std::string made from the bare literal would end at
    // the NUL. It would then hold only the 11 bytes up to "[b]", which is valid text, and the test
    // would prove nothing.
    Sects s = Parse(std::string("[a]\nk=v\n[b]\0junk\n", 17), &rc);
    EXPECT_EQ(rc, -EINVAL);
    EXPECT_EQ(s, nullptr);
}

TEST(ConfRewrite, UnchangedLinesComeBackByteForByte)
{
    // A mix of lines that a careless rewrite would tidy up: blanks inside the header brackets and
    // around '=', a doubled blank in a value, CRLF next to LF, a line holding only a tab, and a
    // last line without a break. Only that missing break is added on output.
    const std::string text =
        "# lead comment\n"
        "\n"
        "top=1\n"
        "[ alpha ]\n"
        "  Display   =  Alpha  Linux \n"
        "garbage line without pair\n"
        "; semicolon comment\n"
        "Support_HDMI=YES\r\n"
        "\t\n"
        "[]\n"
        "[beta]\r\n"
        "x = = y\n"
        "trailing=last";
    // Lines nobody changed must not depend on the pair format, so the same text goes through both
    // settings.
    for (int format : {0, 1}) {
        Set_Pair_Format(format);
        Sects s = Parse(text);
        EXPECT_EQ(Format(s.get()), text + "\n") << "format " << format;
        // Setting a key to the value it already has changes nothing either.
        ASSERT_EQ(Set_In(s, " alpha ", "Display", "Alpha  Linux"), 0);
        EXPECT_EQ(Format(s.get()), text + "\n");
    }
}

TEST(ConfRewrite, ChangedAndNewPairsFollowThePairFormat)
{
    const std::string text = "# head\n[a]\nk = old\nkeep=1\n\n# about b\n[b]\nz=9\n";
    struct Case {
        int format;
        const char *expected;
    } cases[] = {
        {0, "# head\n[a]\nk = new\nkeep=1\nadded = v\n\n# about b\n[b]\nz=9\n[c]\nn = 5\n"},
        {1, "# head\n[a]\nk=new\nkeep=1\nadded=v\n\n# about b\n[b]\nz=9\n[c]\nn=5\n"},
    };
    // Format 0 writes "k = v" and format 1 writes "k=v", but only for pairs that were changed or
    // added: "keep=1" and "z=9" keep their spelling in both cases. The setting is not part of a
    // list, so tests that depend on it set it themselves.
    for (const auto &c : cases) {
        Set_Pair_Format(c.format);
        Sects s = Parse(text);
        // Pair functions take the address of a section's pair pointer, so the section has to be
        // looked up first. Set_In does this by name and also creates a missing section, as with
        // "c" below.
        _T_STR_SECT_NODE_ *a = Section(s.get(), "a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Set_Pair_String_Value(&a->pairs, "k", "new"), 0);
        EXPECT_EQ(Set_Pair_String_Value(&a->pairs, "added", "v"), 0);  // after the last pair, not the comment
        EXPECT_EQ(Set_In(s, "c", "n", "5"), 0);
        EXPECT_EQ(Format(s.get()), c.expected) << "format " << c.format;
        // What is written reads back the same in the other format.
        Set_Pair_Format(1 - c.format);
        // The temporary list lives until the end of the full expression, and Shape_Of copies the
        // strings out of it, so nothing dangles when the two shapes are compared.
        EXPECT_EQ(Shape_Of(Parse(Format(s.get())).get()), Shape_Of(s.get()));
    }
}

TEST(ConfRewrite, LxcFilesStayHeaderless)
{
    Set_Pair_Format(0);
    const std::string text = "# made by the installer\nlxc.uts.name = box\nlxc.mount.entry = a b\n\n# net\n";
    // Without a header all pairs land in the section named "". Writing must not print a "[]" line
    // for it, since the expected text has no header. The new key goes behind the last pair, ahead
    // of the blank line and the "# net" comment.
    Sects s = Parse(text);
    EXPECT_EQ(Set_In(s, "", "lxc.uts.name", "other"), 0);
    EXPECT_EQ(Set_In(s, "", "lxc.net.0.link", "eth0-br"), 0);
    EXPECT_EQ(
        Format(s.get()),
        "# made by the installer\nlxc.uts.name = other\nlxc.mount.entry = a b\nlxc.net.0.link = eth0-br\n\n# net\n");

    // A file that had no section "" gets it at the top, under its lead comment.
    const std::string sectioned = "# lead\n[s]\nk=v\n";
    // Here the list starts with "s", so adding a key to section "" makes a new head; t->name shows
    // that Set_In picked it up. Placed anywhere lower, a pair without a header would be read back
    // as part of the section above it.
    Sects t = Parse(sectioned);
    EXPECT_EQ(Set_In(t, "", "top", "1"), 0);
    EXPECT_STREQ(t->name, "");
    EXPECT_EQ(Format(t.get()), "# lead\ntop = 1\n[s]\nk=v\n");
    EXPECT_EQ(Shape_Of(Parse(Format(t.get())).get()), Shape_Of(t.get()));
}

TEST(ConfValues, BooleansIntegersAndStrings)
{
    Sects s = Parse(
        "b1=yes\nb2=TRUE\nb3=On\nb4=1\nb5=No\nb6=false\nb7=OFF\nb8=0\n"
        "x1=2\nx2=y\nx3=\nx4=truee\nx5=-1\n"
        "i1=42\ni2=-7\ni3=+3\ni4=12a\ni5=\ni6=99999999999\ni7=0x10\ni8= 5\n"
        "s=abcdef\n");
    _T_STR_PAIR_NODE_ *p = s->pairs;
    // rc_zero tells whether the call should return 0. Accepted words are matched without regard to
    // case, but in full: "truee", "y" and the number 2 are failures, not false.
    struct Bool_Case {
        const char *key;
        int rc_zero, value;
    } bools[] = {{"b1", 1, 1}, {"b2", 1, 1}, {"b3", 1, 1}, {"b4", 1, 1}, {"b5", 1, 0}, {"b6", 1, 0}, {"b7", 1, 0},
                 {"b8", 1, 0}, {"x1", 0, 0}, {"x2", 0, 0}, {"x3", 0, 0}, {"x4", 0, 0}, {"x5", 0, 0}, {"none", 0, 0}};
    for (const auto &c : bools) {
        // 77 is neither 0 nor 1 nor an expected result, so any write to v on a failure shows up.
        int v = 77;
        int rc = Get_Pair_Boolean_Value(p, c.key, &v);
        EXPECT_EQ(rc == 0, c.rc_zero == 1) << c.key;
        EXPECT_EQ(v, c.rc_zero ? c.value : 77) << c.key << ": a failure leaves the int alone";
    }
    // The whole value must be a decimal number that fits an int. "12a" and "0x10" fail for the
    // characters left over, 99999999999 for being too large, and the empty value for having no
    // digits. A sign is fine: "+3" gives 3.
    struct Int_Case {
        const char *key;
        bool ok;
        int value;
    } ints[] = {{"i1", true, 42}, {"i2", true, -7}, {"i3", true, 3}, {"i4", false, 0},  {"i5", false, 0},
                {"i6", false, 0}, {"i7", false, 0}, {"i8", true, 5}, {"none", false, 0}};
    for (const auto &c : ints) {
        int v = 77;
        EXPECT_EQ(Get_Pair_Integer_Value(p, c.key, &v) == 0, c.ok) << c.key;
        EXPECT_EQ(v, c.ok ? c.value : 77) << c.key;
    }
    // Four bytes hold three characters and the terminator, so "abcdef" is cut to "abc". The call
    // still returns 0: a caller can't tell from the result that the value was shortened.
    char buf[4];
    ASSERT_EQ(Get_Pair_String_Value(p, "s", sizeof buf, buf), 0);
    EXPECT_STREQ(buf, "abc");  // at most size bytes with the terminator
    EXPECT_NE(Get_Pair_String_Value(p, "none", sizeof buf, buf), 0);
    char *text = nullptr;
    _T_STR_SECT_NODE_ *head = s.get();
    // Section "" is where the header-less pairs of this text live. The text is not freed here, in
    // contrast to the one from Get_Conf_File_String_Value, which the caller must free.
    ASSERT_EQ(Get_Sect_String_Pointer(head, "", "s", &text), 0);
    EXPECT_STREQ(text, "abcdef");
    EXPECT_NE(Get_Sect_String_Pointer(head, "other", "s", &text), 0);
}

TEST(ConfValues, TextThatWouldBreakTheFileIsRefused)
{
    // A null head is an empty list; Create_Pair_Node puts the first node into it.
    _T_STR_PAIR_NODE_ *pairs = nullptr;
    ASSERT_EQ(Create_Pair_Node(&pairs, "k", "v"), 0);
    // Each pair would read back as something else. "a\nb" would spread over two lines, the key
    // "a=b" would come back as key "a" with value "b=v", "a b" would be garbage, and "#k" or ";k"
    // a comment.
    struct Case {
        const char *key, *value;
    } bad[] = {{"k", "a\nb"}, {"k", "a\r"}, {"new", "x\ny"}, {"a b", "v"}, {"a=b", "v"},
               {"#k", "v"},   {";k", "v"},  {"[k", "v"},     {"k\n", "v"}, {"", "v"}};
    // Both ways of adding a pair must refuse the same input. The checks after the loop prove that
    // no attempt changed the one good pair or left a node behind it.
    for (const auto &c : bad) {
        EXPECT_NE(Set_Pair_String_Value(&pairs, c.key, c.value), 0) << c.key << "=" << c.value;
        EXPECT_NE(Create_Pair_Node(&pairs, c.key, c.value), 0) << c.key << "=" << c.value;
    }
    EXPECT_STREQ(pairs->value, "v");
    EXPECT_EQ(pairs->next, nullptr);
    Release_Pair_List(pairs);

    _T_STR_SECT_NODE_ *s = nullptr;
    EXPECT_NE(Set_Sect_String_Value(&s, "a]b", "k", "v"), 0);
    EXPECT_NE(Set_Sect_String_Value(&s, "a\nb", "k", "v"), 0);
    // A name of CONF_SECT_NAME_SIZE characters is already too long. The head still being null
    // afterwards shows that a refused name leaves no half-made section in the list.
    EXPECT_NE(Set_Sect_String_Value(&s, std::string(CONF_SECT_NAME_SIZE, 'n').c_str(), "k", "v"), 0);
    EXPECT_EQ(s, nullptr);
}

TEST(ConfValues, SectionsAreIndependentNodes)
{
    Sects a = Parse("[a1]\nk=1\n[a2]\nk=2\n");
    Sects b = Parse("[b1]\nk=3\n");
    // The link from a is cut before b takes the node over. Each node may hang in one list only;
    // otherwise both deleters would release "a2".
    _T_STR_SECT_NODE_ *moved = a->next;
    a->next = nullptr;
    b->next = moved;
    EXPECT_EQ(Format(b.get()), "[b1]\nk=3\n[a2]\nk=2\n");
    EXPECT_EQ(Format(a.get()), "[a1]\nk=1\n");
}

using ConfFile = Sandboxed;

TEST_F(ConfFile, ReadFailuresAndFileValues)
{
    const std::string path = "/tmp/pellucor-test/f.conf";
    _T_STR_SECT_NODE_ *s = nullptr;
    EXPECT_EQ(Read_Conf_File(path.c_str(), &s), -ENOENT);
    // A directory is an error as well, but the test does not pin down which code.
    EXPECT_LT(Read_Conf_File("/tmp/pellucor-test", &s), 0);
    // Eight bytes with the NUL as the last one, so the file itself holds it. Reading from disk
    // must refuse it with the same code as parsing from memory.
    Write_File(path, std::string("[a]\nk=1\0", 8));
    EXPECT_EQ(Read_Conf_File(path.c_str(), &s), -EINVAL);
    EXPECT_EQ(s, nullptr);

    int v = 5, len = 0;
    char *text = nullptr;
    unlink(path.c_str());
    EXPECT_LT(Get_Conf_File_Boolean_Value(path.c_str(), "Basic", "HdmiPort", &v), 0);
    EXPECT_NE(Get_Conf_File_String_Value(path.c_str(), "Basic", "HdmiPort", &len, &text), 0);
    Write_File(path, "[Basic]\nHdmiPort = False\nName = box 1\nBad = maybe\n");
    EXPECT_GE(Get_Conf_File_Boolean_Value(path.c_str(), "Basic", "HdmiPort", &v), 0);
    EXPECT_EQ(v, 0);
    // v is 0 after the successful read above. Setting it to 5 again makes it visible that neither
    // the bad word nor the missing section writes to it.
    v = 5;
    EXPECT_LT(Get_Conf_File_Boolean_Value(path.c_str(), "Basic", "Bad", &v), 0);
    EXPECT_LT(Get_Conf_File_Boolean_Value(path.c_str(), "Other", "HdmiPort", &v), 0);
    EXPECT_EQ(v, 5);
    // On success the text belongs to the caller and is freed below. len counts the characters
    // without the terminator: 5 for "box 1".
    ASSERT_EQ(Get_Conf_File_String_Value(path.c_str(), "Basic", "Name", &len, &text), 0);
    EXPECT_STREQ(text, "box 1");
    EXPECT_EQ(len, 5);
    free(text);
}

TEST_F(ConfFile, UpdateIsAtomicAndKeepsMode)
{
    const std::string dir = "/tmp/pellucor-test/d", path = dir + "/settings.conf";
    Make_Dirs(dir);
    Write_File(path, "[Setting]\nNET=eth0\n", 0640);
    // The inode number identifies the file behind the name. Writing in place would keep it, so a
    // different number later proves that another file took the name.
    ino_t before = Inode(path);
    Set_Pair_Format(1);
    _T_STR_SECT_NODE_ *raw = nullptr;
    ASSERT_EQ(Read_Conf_File(path.c_str(), &raw), 0);
    // From here s owns the list and raw is only a shortcut to its first node. It stays valid
    // because nothing below changes the head.
    Sects s(raw);
    ASSERT_EQ(Set_Pair_String_Value(&raw->pairs, "NET", "eth1"), 0);
    ASSERT_GE(Update_Conf_File(path.c_str(), raw), 0);
    EXPECT_EQ(Read_File(path), "[Setting]\nNET=eth1\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, before) << "written to a new file and renamed over the old one";
    // The target must be the only entry, so no temporary file is left in the directory after the
    // rename.
    EXPECT_EQ(pt::List_Dir(dir), std::vector<std::string>{"settings.conf"});

    // A new file gets 0644.
    ASSERT_GE(Update_Conf_File((dir + "/new.conf").c_str(), raw), 0);
    ASSERT_EQ(stat((dir + "/new.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A node edited by hand with a line break is refused before anything is written.
    free(raw->pairs->value);
    raw->pairs->value = strdup("eth2\n[Injected]");
    // The update has to check the nodes again instead of relying on the setters. Otherwise the
    // value would end up in the file as a second header, "[Injected]".
    EXPECT_EQ(Update_Conf_File(path.c_str(), raw), -EINVAL);
    EXPECT_EQ(Read_File(path), "[Setting]\nNET=eth1\n");
}

TEST_F(ConfFile, FailedWriteLeavesOldFileAndNoTemporary)
{
    // A file system too small for the new text: the write fails half way.
    const std::string dir = "/tmp/pellucor-test/small", path = dir + "/containers.conf";
    Make_Dirs(dir);
    // 16 KiB holds the short old file but not a value of 64 KiB, so the error comes from writing
    // and not from a check beforehand. Mounting needs root.
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k"), 0);
    const std::string old = "[a]\nDisplay = A\n";
    Write_File(path, old);
    Set_Pair_Format(0);
    _T_STR_SECT_NODE_ *raw = nullptr;
    ASSERT_EQ(Read_Conf_File(path.c_str(), &raw), 0);
    Sects s(raw);
    ASSERT_EQ(Set_Pair_String_Value(&raw->pairs, "Display", std::string(64 * 1024, 'x').c_str()), 0);
    // The exact code must reach the caller, so cleaning up after the failure may not overwrite it.
    // The old text has to survive because the new one never got as far as replacing it.
    EXPECT_EQ(Update_Conf_File(path.c_str(), raw), -ENOSPC);
    EXPECT_EQ(Read_File(path), old);
    EXPECT_EQ(pt::List_Dir(dir), std::vector<std::string>{"containers.conf"});

    _T_STR_PAIR_NODE_ *pairs = nullptr;
    ASSERT_EQ(Create_Pair_Node(&pairs, "Big", std::string(64 * 1024, 'y').c_str()), 0);
    // The same failure through the call that reads, changes and writes the file in one go. It must
    // leave the old text and the directory just as untouched.
    EXPECT_LT(Set_Conf_File_Pair_Values(path.c_str(), "a", pairs), 0);
    Release_Pair_List(pairs);
    EXPECT_EQ(Read_File(path), old);
    EXPECT_EQ(pt::List_Dir(dir), std::vector<std::string>{"containers.conf"});
}

TEST_F(ConfFile, SetPairValues)
{
    const std::string path = "/tmp/pellucor-test/x.conf";
    // Builds a list in the given order, as each new node goes to the end. The caller has to
    // release it.
    auto Pairs_Of = [](std::initializer_list<std::pair<const char *, const char *>> kv) {
        _T_STR_PAIR_NODE_ *p = nullptr;
        for (const auto &e : kv) EXPECT_EQ(Create_Pair_Node(&p, e.first, e.second), 0);
        return p;
    };
    // All cases set NET=eth0 and HDMI=1. In the third, HDMI is replaced where it stands, NET is
    // not yet in "Setting" and goes behind X=1, and the NET in "Other" stays "keep" because only
    // the named section is searched.
    struct Case {
        const char *what;
        const char *before;  // null: no file
        const char *section;
        int format;
        const char *after;
    } cases[] = {
        {"missing file is created", nullptr, "Setting", 1, "[Setting]\nNET=eth0\nHDMI=1\n"},
        {"missing LXC net file stays header-less", nullptr, "", 0, "NET = eth0\nHDMI = 1\n"},
        {"keys replaced in place, new ones after the last pair", "# s\n[Setting]\nHDMI=0\nX=1\n\n[Other]\nNET=keep\n",
         "Setting", 1, "# s\n[Setting]\nHDMI=1\nX=1\nNET=eth0\n\n[Other]\nNET=keep\n"},
        {"missing section appended", "[a]\nk=v\n", "Setting", 0, "[a]\nk=v\n[Setting]\nNET = eth0\nHDMI = 1\n"},
        {"comment-only file keeps its comments", "# nothing yet\n\n", "Setting", 1,
         "# nothing yet\n\n[Setting]\nNET=eth0\nHDMI=1\n"},
        {"comment-only LXC file keeps its comments", "# net of box\n", "", 0, "# net of box\nNET = eth0\nHDMI = 1\n"},
    };
    for (const auto &c : cases) {
        // Every case starts without a file, so a null "before" really tests a missing one and
        // nothing is left over from the previous case.
        unlink(path.c_str());
        if (c.before) Write_File(path, c.before);
        Set_Pair_Format(c.format);
        _T_STR_PAIR_NODE_ *pairs = Pairs_Of({{"NET", "eth0"}, {"HDMI", "1"}});
        EXPECT_EQ(Set_Conf_File_Pair_Values(path.c_str(), c.section, pairs), 0) << c.what;
        // The call does not take over the pairs; they are still the caller's to release, on
        // success and on refusal alike.
        Release_Pair_List(pairs);
        EXPECT_EQ(Read_File(path), c.after) << c.what;
    }
    // A refused value leaves the file as it was.
    Write_File(path, "[Setting]\nNET=eth0\n");
    _T_STR_PAIR_NODE_ *bad = Pairs_Of({{"NET", "eth1"}});
    free(bad->value);
    bad->value = strdup("eth1\nHDMI=1");
    EXPECT_NE(Set_Conf_File_Pair_Values(path.c_str(), "Setting", bad), 0);
    Release_Pair_List(bad);
    EXPECT_EQ(Read_File(path), "[Setting]\nNET=eth0\n");
}

TEST_F(ConfFile, SetSectionRemovesOnlyThatSection)
{
    const std::string path = "/tmp/pellucor-test/c.conf";
    struct Case {
        const char *what, *before, *section, *after;
    } cases[] = {
        {"middle section", "[a]\nk=1\n[b]\nk=2\n# b's tail\n[c]\nk=3\n", "b", "[a]\nk=1\n[c]\nk=3\n"},
        {"first section keeps the lead comment", "# catalog\n[a]\nk=1\n[b]\nk=2\n", "a", "# catalog\n[b]\nk=2\n"},
        {"last one", "[a]\nk=1\n", "a", ""},
        {"first of two with the same name", "[a]\nk=1\n[a]\nk=2\n", "a", "[a]\nk=2\n"},
        {"section \"\"", "top=1\n[a]\nk=1\n", "", "[a]\nk=1\n"},
    };
    Set_Pair_Format(0);
    for (const auto &c : cases) {
        Write_File(path, c.before);
        EXPECT_GE(Set_Conf_File_Section(path.c_str(), c.section, nullptr), 0) << c.what;
        EXPECT_EQ(Read_File(path), c.after) << c.what;
    }
    // Absent section: nothing is rewritten.
    Write_File(path, "[a]\nk=1\n");
    // An equal text would not prove that nothing was written, since a rewrite could produce the
    // same bytes. The unchanged inode number does, given that updates replace the file.
    ino_t before = Inode(path);
    EXPECT_EQ(Set_Conf_File_Section(path.c_str(), "zz", nullptr), 0);
    EXPECT_EQ(Inode(path), before);
    // Only removal is offered.
    Sects node = Parse("[n]\nk=v\n");
    // A node in place of null is refused and stays with its owner, here the unique_ptr.
    EXPECT_NE(Set_Conf_File_Section(path.c_str(), "a", node.get()), 0);
    EXPECT_EQ(Read_File(path), "[a]\nk=1\n");
    // A missing file is an error, while a missing section in an existing file counts as done and
    // gives 0.
    EXPECT_LT(Set_Conf_File_Section("/tmp/pellucor-test/none.conf", "a", nullptr), 0);
}

// ---- File and process utilities ------------------------------------------

using FileUtils = Sandboxed;

TEST_F(FileUtils, RemoveFolderTreeStaysInsideTheTree)
{
    const std::string root = "/tmp/pellucor-test", tree = root + "/rootfs", outside = root + "/outside";
    Make_Dirs(tree + "/a/b/c");
    Make_Dirs(outside + "/keep");
    Write_File(outside + "/keep/file", "precious");
    Write_File(tree + "/a/b/c/f", "x", 0);
    // Two links lead out of the tree and one leads nowhere. Each must be removed as a link:
    // following the first would delete the "keep" folder, and following the dangling one would
    // fail.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep/file").c_str(), (tree + "/link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", (tree + "/dangling").c_str()), 0);
    // Opening a FIFO can block until another process opens the other end, so it has to be removed
    // by name alone.
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(chmod((tree + "/a/b").c_str(), 0), 0);  // root removes it anyway
    ASSERT_EQ(Remove_Folder_Tree(tree.c_str(), 0, nullptr), 0);
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ(Read_File(outside + "/keep/file"), "precious");

    // Another file system mounted inside is not entered.
    Make_Dirs(tree + "/mnt");
    ASSERT_EQ(mount("tmpfs", (tree + "/mnt").c_str(), "tmpfs", 0, nullptr), 0);
    Write_File(tree + "/mnt/inside", "mounted");
    Write_File(tree + "/plain", "x");
    // The mount point can't be removed while something is mounted on it, so the call reports a
    // failure. It still deletes what it can: "plain" is gone, while the mounted file is untouched.
    EXPECT_LT(Remove_Folder_Tree(tree.c_str(), 0, nullptr), 0);
    EXPECT_EQ(Read_File(tree + "/mnt/inside"), "mounted");
    EXPECT_FALSE(Exists(tree + "/plain"));
    // The mount is undone only after its file was checked, as the file vanishes with it.
    umount((tree + "/mnt").c_str());

    // A link given as the tree is removed itself, not followed.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    EXPECT_EQ(Remove_Folder_Tree((root + "/link").c_str(), 0, nullptr), 0);
    EXPECT_TRUE(Exists(outside + "/keep/file"));
    EXPECT_EQ(Remove_Folder_Tree((root + "/none").c_str(), 0, nullptr), -ENOENT);
}

TEST_F(FileUtils, CopyFileReplacesTheTargetAtomically)
{
    const std::string src = "/tmp/pellucor-test/share-enable", dst = "/tmp/pellucor-test/share";
    Write_File(src, "lxc.mount.entry = /share mnt none bind 0 0\n", 0640);
    int mode = 0;
    unsigned long size = 0;
    // With no target yet, the copy takes the mode of the source, 0640, and size reports the number
    // of bytes copied.
    ASSERT_EQ(Copy_File(src.c_str(), dst.c_str(), &mode, &size), 0);
    EXPECT_EQ(Read_File(dst), Read_File(src));
    EXPECT_EQ(size, Read_File(src).size());
    struct stat st {};
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    Write_File(dst, "old", 0600);
    ino_t before = Inode(dst);
    ASSERT_EQ(Copy_File(src.c_str(), dst.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(Read_File(dst), Read_File(src));
    // The target is replaced by a new file, so its mode of 0600 does not survive by itself; it
    // must be carried over from the old one.
    EXPECT_NE(Inode(dst), before);
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing target keeps its mode";

    EXPECT_LT(Copy_File("/tmp/pellucor-test/none", dst.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(Read_File(dst), Read_File(src));
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments. The
    // list also shows that neither the copies nor the failed call left a temporary file.
    EXPECT_EQ(pt::List_Dir("/tmp/pellucor-test"), (std::vector<std::string>{"share", "share-enable"}));
}

TEST(Utils, ExecuteCommandRunsArgvWithoutAShell)
{
    const char *exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
    // A command that ran gives its exit status, 3 here, and one that could not run or did not exit
    // by itself gives a negative number. The two can't be confused.
    EXPECT_EQ(Execute_Command(exit3), 3);
    // Data in argv stays data: no shell sees it.
    char marker[] = "/tmp/pellucor-exec-XXXXXX";
    // mkstemp picks an unused name and creates the file. It is deleted again so that the marker
    // can only exist later if a shell ran the "touch" part of the argument.
    int fd = mkstemp(marker);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(marker);
    std::string evil = std::string("x; touch ") + marker;
    const char *echo[] = {"/bin/echo", evil.c_str(), nullptr};
    EXPECT_EQ(Execute_Command(echo), 0);
    EXPECT_FALSE(Exists(marker));
    // The program must be given by its full path. "sh" is refused although a search through PATH
    // would probably find it.
    const char *relative[] = {"sh", "-c", "exit 0", nullptr};
    EXPECT_LT(Execute_Command(relative), 0);
    const char *missing[] = {"/nonexistent/tool", nullptr};
    EXPECT_LT(Execute_Command(missing), 0);
    // A process ended by a signal has no exit status, so this must not look like a normal result.
    const char *killed[] = {"/bin/sh", "-c", "kill -9 $$", nullptr};
    EXPECT_LT(Execute_Command(killed), 0);
}

TEST(Utils, SmallHelpers)
{
    // 0 turns letters to lower case and 1 to upper; the digit, '-' and '_' stay as they are. Null
    // comes back as null.
    char text[] = "Eth0-Br_x";
    EXPECT_STREQ(String_To_Case(text, 0), "eth0-br_x");
    EXPECT_STREQ(String_To_Case(text, 1), "ETH0-BR_X");
    EXPECT_EQ(String_To_Case(nullptr, 1), nullptr);
    // Only a result of 1 means yes. For a missing path or null the tests demand no more than "not
    // 1", so callers should compare with 1 and not treat any nonzero value as a yes.
    EXPECT_EQ(Is_Folder(1, "/tmp"), 1);
    EXPECT_EQ(Is_Folder(1, "/etc/passwd"), 0);
    EXPECT_EQ(Is_Regular_File(1, "/etc/passwd"), 1);
    EXPECT_NE(Is_Folder(1, "/nonexistent"), 1);
    EXPECT_NE(Is_Folder(1, nullptr), 1);
    char link[] = "/tmp/pellucor-link-XXXXXX";
    int fd = mkstemp(link);
    ASSERT_GE(fd, 0);
    close(fd);
    // symlink fails if the name exists, so the file that mkstemp made to reserve it has to go
    // first.
    unlink(link);
    ASSERT_EQ(symlink("/tmp", link), 0);
    EXPECT_EQ(Is_Folder(1, link), 1);
    EXPECT_EQ(Is_Folder(0, link), 0) << "0 does not follow the link";
    unlink(link);
}

TEST_F(FileUtils, VolumeSizeOfTheAppFolder)
{
    // A file system of its own with a fixed size makes the figures predictable whatever disk the
    // tests run on.
    ASSERT_EQ(mount("tmpfs", kApp, "tmpfs", 0, "size=1m"), 0);
    Write_File(std::string(kApp) + "/image", std::string(256 * 1024, 'x'));
    long total = 0, free_bytes = 0;
    ASSERT_EQ(Get_Volume_Size_Information(1, &total, &free_bytes), 0);
    EXPECT_EQ(total, 1024 * 1024);
    // The figures are in bytes: 1048576 in total less the 262144 of the image leaves 786432, which
    // is 768 KiB. The image size is a multiple of the usual page sizes, so no rounding disturbs
    // the sum.
    EXPECT_EQ(free_bytes, 768 * 1024);
    // Both results are optional: null pointers are accepted and the call still succeeds. A volume
    // number of 2 is refused.
    EXPECT_EQ(Get_Volume_Size_Information(1, nullptr, nullptr), 0);
    EXPECT_NE(Get_Volume_Size_Information(2, &total, &free_bytes), 0);
}
