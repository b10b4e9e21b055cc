// Reading our nftables tables straight from the kernel (libnftnl). A start asks whether NAT is still in force every
// time; asking here costs two small dumps, where libnftables would load, build its whole cache and print it as JSON.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <string.h>
#include <time.h>

#include "net_internal.h"

namespace nas_net {

namespace {

using Rule_Ptr = own::Ptr<nftnl_rule, nftnl_rule_free>;
using Table_Ptr = own::Ptr<nftnl_table, nftnl_table_free>;

// Where nftables keeps a rule's comment in its user data.
constexpr uint8_t kCommentType = 0;

struct Tag_Search {
    const std::string *tag;
    const char *table;
    bool found;
};

int Comment_Matches(const nftnl_udata *attr, void *data)
{
    auto *search = static_cast<Tag_Search *>(data);
    if (nftnl_udata_type(attr) != kCommentType) return 0;
    const char *text = static_cast<const char *>(nftnl_udata_get(attr));
    size_t len = strnlen(text, nftnl_udata_len(attr));
    if (len == search->tag->size() && memcmp(text, search->tag->data(), len) == 0) search->found = true;
    return 0;
}

int Rule_Seen(const nlmsghdr *nlh, void *data)
{
    auto *search = static_cast<Tag_Search *>(data);
    Rule_Ptr rule(nftnl_rule_alloc());
    if (!rule) return MNL_CB_ERROR;
    if (nftnl_rule_nlmsg_parse(nlh, rule.get()) < 0) return MNL_CB_OK;
    const char *table = nftnl_rule_get_str(rule.get(), NFTNL_RULE_TABLE);
    uint32_t len = 0;
    const void *udata = nftnl_rule_get_data(rule.get(), NFTNL_RULE_USERDATA, &len);
    if (table && strcmp(table, search->table) == 0 && udata) nftnl_udata_parse(udata, len, Comment_Matches, search);
    return MNL_CB_OK;
}

}  // namespace

bool Table_Holds_Tag(const Nft_Table &table, const std::string &tag)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    const uint32_t seq = static_cast<uint32_t>(time(nullptr));
    nlmsghdr *nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETRULE, table.family, NLM_F_DUMP, seq);
    // Only this table's rules are dumped.
    Rule_Ptr filter(nftnl_rule_alloc());
    if (!filter) return false;
    nftnl_rule_set_str(filter.get(), NFTNL_RULE_TABLE, table.name);
    nftnl_rule_nlmsg_build_payload(nlh, filter.get());
    Tag_Search search{&tag, table.name, false};
    return Netlink_Ask(NETLINK_NETFILTER, nlh, seq, Rule_Seen, &search) == 0 && search.found;
}

bool Table_Exists(const Nft_Table &table)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    const uint32_t seq = static_cast<uint32_t>(time(nullptr));
    nlmsghdr *nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETTABLE, table.family, NLM_F_ACK, seq);
    Table_Ptr t(nftnl_table_alloc());
    if (!t) return false;
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table.name);
    nftnl_table_nlmsg_build_payload(nlh, t.get());
    // The table comes back, then the acknowledgement; a missing one is ENOENT.
    return Netlink_Ask(NETLINK_NETFILTER, nlh, seq, nullptr, nullptr) == 0;
}

}  // namespace nas_net
