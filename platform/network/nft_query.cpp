// Reading our nftables tables straight from the kernel. A start asks whether
// NAT is still in force every time; asking here costs two small dumps over
// one netlink socket, where libnftables would load, build its whole cache
// and print it as JSON.
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <string.h>

#include "net_internal.h"

namespace nas_net {

namespace {

// Where nftables keeps a rule's comment in the rule's user data: records of
// a type byte, a length byte and that many bytes.
constexpr uint8_t kCommentType = 0;

// A request of the nftables subsystem for one family.
nlmsghdr *Nft_Request(char *buf, uint8_t type, uint16_t family, uint16_t flags)
{
    nlmsghdr *nlh = Netlink_Request(buf, static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type), flags);
    auto *nfg = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = static_cast<uint8_t>(family);
    nfg->version = NFNETLINK_V0;
    nfg->res_id = 0;
    return nlh;
}

struct Tag_Search {
    const std::string *tag;
    const char *table;
    bool found;
};

struct Rule_Attrs {
    const char *table = nullptr;
    const uint8_t *udata = nullptr;
    size_t udata_len = 0;
};

int Rule_Attr(const nlattr *attr, void *data)
{
    auto *r = static_cast<Rule_Attrs *>(data);
    switch (mnl_attr_get_type(attr)) {
    case NFTA_RULE_TABLE:
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0) r->table = mnl_attr_get_str(attr);
        break;
    case NFTA_RULE_USERDATA:
        r->udata = static_cast<const uint8_t *>(mnl_attr_get_payload(attr));
        r->udata_len = mnl_attr_get_payload_len(attr);
        break;
    default: break;
    }
    return MNL_CB_OK;
}

int Rule_Seen(const nlmsghdr *nlh, void *data)
{
    auto *search = static_cast<Tag_Search *>(data);
    Rule_Attrs r;
    if ((nlh->nlmsg_type & 0xff) != NFT_MSG_NEWRULE || mnl_attr_parse(nlh, sizeof(nfgenmsg), Rule_Attr, &r) < 0 ||
        !r.table || strcmp(r.table, search->table) != 0)
        return MNL_CB_OK;
    for (size_t at = 0; r.udata && at + 2 <= r.udata_len;) {
        const uint8_t type = r.udata[at], len = r.udata[at + 1];
        if (at + 2 + len > r.udata_len) break;
        const char *text = reinterpret_cast<const char *>(r.udata + at + 2);
        const size_t n = strnlen(text, len);
        if (type == kCommentType && n == search->tag->size() && memcmp(text, search->tag->data(), n) == 0)
            search->found = true;
        at += 2 + len;
    }
    return MNL_CB_OK;
}

}  // namespace

bool Table_Holds_Tag(const Nft_Table &table, const std::string &tag)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = Nft_Request(buf, NFT_MSG_GETRULE, table.family, NLM_F_DUMP);
    // Only this table's rules are dumped.
    mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, table.name);
    Tag_Search search{&tag, table.name, false};
    return Netlink_Ask(NETLINK_NETFILTER, nlh, nlh->nlmsg_seq, Rule_Seen, &search) == 0 && search.found;
}

bool Table_Exists(const Nft_Table &table)
{
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr *nlh = Nft_Request(buf, NFT_MSG_GETTABLE, table.family, NLM_F_ACK);
    mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, table.name);
    // The table comes back, then the acknowledgement; a missing one is ENOENT.
    return Netlink_Ask(NETLINK_NETFILTER, nlh, nlh->nlmsg_seq, nullptr, nullptr) == 0;
}

}  // namespace nas_net
