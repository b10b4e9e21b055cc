// NAT in nftables tables of our own: the rules are written through
// libnftables, loaded on the first write (a start that finds NAT in force
// only reads the tables, nft_query.cpp, and never loads it).
#include <dlfcn.h>
#include <errno.h>
#include <nftables/libnftables.h>
#include <unistd.h>

#include "netset_internal.h"

namespace nas_net {

namespace {

// The bit that says "came in through a bridge port other than the NAS's
// device", i.e. from a container. One bit, kept clear of the low bits that
// routing and VPN tools commonly use.
constexpr const char *kContainerMark = "0x10000000";
constexpr const char *kContainerMarkClear = "0xefffffff";

// The libnftables functions used, from the library loaded once per process
// and kept to the end.
struct Nft_Api {
    decltype(&nft_ctx_new) ctx_new = nullptr;
    decltype(&nft_ctx_free) ctx_free = nullptr;
    decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
    decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
    decltype(&nft_run_cmd_from_buffer) run = nullptr;
    decltype(&nft_ctx_get_output_buffer) output = nullptr;
    decltype(&nft_ctx_get_error_buffer) error = nullptr;
};

template <typename F>
void Take(void *lib, const char *symbol, F &f)
{
    f = reinterpret_cast<F>(dlsym(lib, symbol));
}

const Nft_Api *Nft()
{
    static const Nft_Api api = [] {
        Nft_Api a;
        void *lib = dlopen("libnftables.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!lib) return a;
        Take(lib, "nft_ctx_new", a.ctx_new);
        Take(lib, "nft_ctx_free", a.ctx_free);
        Take(lib, "nft_ctx_buffer_output", a.buffer_output);
        Take(lib, "nft_ctx_buffer_error", a.buffer_error);
        Take(lib, "nft_run_cmd_from_buffer", a.run);
        Take(lib, "nft_ctx_get_output_buffer", a.output);
        Take(lib, "nft_ctx_get_error_buffer", a.error);
        return a;
    }();
    bool complete =
        api.ctx_new && api.ctx_free && api.buffer_output && api.buffer_error && api.run && api.output && api.error;
    return complete ? &api : nullptr;
}

}  // namespace

int Run_Nft(const std::string &cmd)
{
    const Nft_Api *nft = Nft();
    if (!nft) return -ELIBACC;
    // One context for the process: a new one reads iproute2's tables and
    // the whole ruleset again. A forked child makes its own: its socket must
    // not be its parent's. Kept to the end, as the library is.
    static nft_ctx *ctx = nullptr;
    static pid_t owner = 0;
    if (ctx && owner != getpid()) {
        nft->ctx_free(ctx);
        ctx = nullptr;
    }
    if (!ctx) {
        nft_ctx *fresh = nft->ctx_new(NFT_CTX_DEFAULT);
        if (!fresh) return -ENOMEM;
        // Output and errors stay in memory: nothing of ours is printed.
        if (nft->buffer_output(fresh) != 0 || nft->buffer_error(fresh) != 0) {
            nft->ctx_free(fresh);
            return -ENOMEM;
        }
        ctx = fresh;
        owner = getpid();
    }
    int rc = nft->run(ctx, cmd.c_str());
    // Taking the buffers empties them for the next command.
    nft->output(ctx);
    nft->error(ctx);
    return rc != 0 ? -EIO : 0;
}

namespace {

std::string Quoted(const std::string &name) { return "\"" + name + "\""; }

}  // namespace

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
    for (const char *t : {kBridgeTable.spec, kNatTable.spec})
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
    const char *b = kBridgeTable.spec;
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
    const char *t = kNatTable.spec;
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
    for (const char *t : {kBridgeTable.spec, kNatTable.spec})
        r += std::string("add table ") + t + "\ndelete table " + t + "\n";
    return r;
}

bool Tables_Exist() { return Table_Exists(kNatTable) || Table_Exists(kBridgeTable); }

}  // namespace nas_net
