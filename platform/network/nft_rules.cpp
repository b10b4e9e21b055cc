// NAT in nftables tables of our own (libnftables).
#include <arpa/inet.h>
#include <errno.h>
#include <json-c/json.h>
#include <nftables/libnftables.h>
#include <unistd.h>

#include "json_doc.h"
#include "net_internal.h"

namespace nas_net {

namespace {

// The bit that says "came in through a bridge port other than the NAS's
// device", i.e. from a container. One bit, kept clear of the low bits that
// routing and VPN tools commonly use.
constexpr const char *kContainerMark = "0x10000000";
constexpr const char *kContainerMarkClear = "0xefffffff";

using Nft_Ptr = own::Ptr<nft_ctx, nft_ctx_free>;

}  // namespace

int Run_Nft(const std::string &cmd, std::string *json_out)
{
    // One context for the process: a new one reads iproute2's tables and
    // the whole ruleset again, and a start asks several times. The context
    // refetches its cache by itself when the ruleset's generation changed.
    // A forked child makes its own: its socket must not be its parent's.
    static Nft_Ptr ctx;
    static pid_t owner = 0;
    if (ctx && owner != getpid()) ctx.reset();
    if (!ctx) {
        Nft_Ptr fresh(nft_ctx_new(NFT_CTX_DEFAULT));
        if (!fresh) return -ENOMEM;
        // Output and errors stay in memory: nothing of ours is printed.
        if (nft_ctx_buffer_output(fresh.get()) != 0 || nft_ctx_buffer_error(fresh.get()) != 0) return -ENOMEM;
        ctx = std::move(fresh);
        owner = getpid();
    }
    nft_ctx_output_set_flags(ctx.get(), json_out ? NFT_CTX_OUTPUT_JSON : 0);
    int rc = nft_run_cmd_from_buffer(ctx.get(), cmd.c_str());
    // Taking the buffers empties them for the next command.
    const char *out = nft_ctx_get_output_buffer(ctx.get());
    nft_ctx_get_error_buffer(ctx.get());
    if (rc != 0) return -EIO;
    if (json_out) *json_out = out ? out : "";
    return 0;
}

namespace {

std::string Dotted(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string Quoted(const std::string &name) { return "\"" + name + "\""; }

}  // namespace

std::string Rule_Tag(const std::string &device, const Nat_Net &net)
{
    return device + " " + Dotted(net.address) + "/" + std::to_string(net.prefix);
}

// Both tables are rebuilt as a whole in one transaction; "add" first so the
// delete never fails on a missing table.
std::string Nat_Rules(const std::string &device, const Nat_Net &net)
{
    std::string cidr = Dotted(net.network) + "/" + std::to_string(net.prefix);
    std::string nat = Dotted(net.address);
    std::string dev = Quoted(device), br = Quoted(device + "-br"), both = "{ " + dev + ", " + br + " }";
    std::string tag = " comment " + Quoted(Rule_Tag(device, net));
    std::string marked = "meta mark & " + std::string(kContainerMark) + " == " + kContainerMark;
    std::string r;
    for (const char *t : {kBridgeTable, kNatTable})
        r += std::string("add table ") + t + "\ndelete table " + t + "\nadd table " + t + "\n";
    auto chain = [&r](const char *table, const char *name, const char *hook) {
        r += std::string("add chain ") + table + " " + name + " { type " + hook + "; policy accept; }\n";
    };
    auto rule = [&r](const char *table, const char *chain_name, const std::string &text) {
        r += std::string("add rule ") + table + " " + chain_name + " " + text + "\n";
    };
    // Bridge level. The bridge's ports are the device (the LAN) and the
    // containers' veths; the mark tells the IP level which side a packet came
    // from. The kernel may lack a match on the bridge's name, so frames that
    // enter any bridge through a port other than the device get the mark;
    // the IP level trusts it only on our bridge.
    const char *b = kBridgeTable;
    chain(b, "prerouting", "filter hook prerouting priority filter");
    rule(b, "prerouting", "iifname != " + dev + " meta mark set meta mark | " + kContainerMark + tag);
    rule(b, "prerouting", "iifname " + dev + " meta mark set meta mark & " + kContainerMarkClear);
    // The LAN's DHCP requests reach neither our server nor a container, no
    // DHCP reply leaves for the LAN, and the NAT address's services are the
    // containers' alone.
    rule(b, "prerouting", "iifname " + dev + " udp dport 67 drop");
    rule(b, "prerouting", "iifname " + dev + " ip daddr " + nat + " drop");
    chain(b, "forward", "filter hook forward priority filter");
    rule(b, "forward", "oifname " + dev + " udp sport 67 drop");
    chain(b, "output", "filter hook output priority filter");
    rule(b, "output", "oifname " + dev + " udp sport 67 drop");

    // IP level: through the bridge or the device the NAS routes for the
    // containers, not for the LAN; replies and connections that the NAS's own
    // rules redirect (DNAT, e.g. published ports) still pass. What comes in
    // through its other interfaces is not ours to judge.
    const char *t = kNatTable;
    chain(t, "forward", "filter hook forward priority filter");
    rule(t, "forward", "iifname != " + both + " accept");
    rule(t, "forward", "ct state established,related accept");
    rule(t, "forward", "iifname " + br + " " + marked + " accept");
    rule(t, "forward", "ct status dnat accept");
    rule(t, "forward", "drop");
    chain(t, "input", "filter hook input priority filter");
    rule(t, "input", "ip daddr " + nat + " iifname " + br + " " + marked + " accept");
    rule(t, "input", "ip daddr " + nat + " iifname != \"lo\" drop");
    chain(t, "postrouting", "nat hook postrouting priority srcnat");
    rule(t, "postrouting",
         marked + " ip saddr " + cidr + " ip daddr != " + cidr + " oifname " + both + " masquerade" + tag);
    return r;
}

std::string No_Nat_Rules()
{
    std::string r;
    for (const char *t : {kBridgeTable, kNatTable}) r += std::string("add table ") + t + "\ndelete table " + t + "\n";
    return r;
}

bool Tables_Exist()
{
    std::string out;
    return Run_Nft(std::string("list table ") + kNatTable, &out) == 0 ||
           Run_Nft(std::string("list table ") + kBridgeTable, &out) == 0;
}

bool Rule_In_Force(const char *table, const std::string &tag)
{
    std::string out;
    if (Run_Nft(std::string("list table ") + table, &out) != 0) return false;
    Json_Doc_Ptr doc(json_tokener_parse(out.c_str()));
    json_object *items = nullptr;
    if (!doc || !json_object_object_get_ex(doc.get(), "nftables", &items) ||
        !json_object_is_type(items, json_type_array))
        return false;
    for (size_t i = 0; i < json_object_array_length(items); ++i) {
        json_object *rule = nullptr, *comment = nullptr;
        if (json_object_object_get_ex(json_object_array_get_idx(items, i), "rule", &rule) &&
            json_object_object_get_ex(rule, "comment", &comment) && tag == json_object_get_string(comment))
            return true;
    }
    return false;
}

}  // namespace nas_net
