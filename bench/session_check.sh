#!/bin/sh
# What a request pays for the session check's look at the account (may the
# session's user still log in: the NAS's login settings, then the passwd,
# shadow and group entries; no PAM), timed where the request makes it: a
# preloaded library wraps Check_Admin_Account in the real CGI programs, each
# request a fresh process as the web server runs it, so the time includes
# the first use of everything the check touches. Requests: pellucor-cgi
# get-settings and nas-netif. Two account databases: this machine's own with
# the benchmark's administrator added, and the same with 1,000 more
# administrators ahead of it (every file read to its end, a group line of
# 1,000 members), to show how the cost grows with them.
# Goal: under 0.2 ms (median) with the machine's accounts.
#
#   bench/session_check.sh [build-dir] [requests of each kind (default 500)]
#
# The kinds of request take turns, in a new random order each round. Runs in
# private mount and network namespaces, with a layer of its own over /etc
# (the accounts, /etc/nas.conf) and tmpfs over the app folder and the
# platform's state; needs root.
set -eu
build=$(cd "${1:-build}" && pwd)
rounds=${2:-500}
if [ -z "${PELLUCOR_BENCH_INNER:-}" ]; then
  PELLUCOR_BENCH_INNER=1 exec unshare -mn "$0" "$build" "$rounds"
fi
for f in cgi/pellucor-cgi login/nas-netif platform/nas-session bench/libbench-time-account-check.so; do
  [ -e "$build/$f" ] || { echo "missing $build/$f: build first" >&2; exit 1; }
done

mount --make-rprivate /
. "$(dirname "$0")/private_etc.sh"
bench_private_etc bench
app=/usr/local/Vantmere/pellucor
mkdir -p $app /run/pellucor /var/lib/nas
mount -t tmpfs tmpfs $app
mount -t tmpfs -o mode=0700 tmpfs /run/pellucor
mount -t tmpfs -o mode=0755 tmpfs /var/lib/nas
ip link set lo up
printf '[Network]\nInterfaces = lo\nDefault_Interface = lo\n[Login]\nAdmin_Group = sudo\nAllow_Root = no\n' >/etc/nas.conf
mkdir -p $app/etc/default $app/containers/distro0
printf '[distro0]\nDisplay = Distro 0\nDownload_Url = http://127.0.0.1/distro0.tar.xz\nSupport_HDMI = yes\n' \
  >$app/etc/containers.conf
printf '[Setting]\nNET=lo\nHDMI=1\nVNC_REMOTE=0\nAUTO_START=0\nSHARE_FOLDER=0\n' >$app/containers/distro0/container.conf

exec python3 - "$build" "$rounds" <<'PY'
import os, random, statistics, subprocess, sys

build, rounds = sys.argv[1], int(sys.argv[2])
programs = {
    "pellucor-cgi get-settings": (f"{build}/cgi/pellucor-cgi", "GET", "act=get-settings&name=distro0"),
    "nas-netif": (f"{build}/login/nas-netif", "POST", ""),
}
shim = f"{build}/bench/libbench-time-account-check.so"


def session(user):
    token, csrf = subprocess.run([f"{build}/platform/nas-session", "create", user, "pellucor", "3600"],
                                 check=True, capture_output=True, text=True).stdout.split()
    return f"nas_sid={token}", csrf


# 1,000 administrators written straight into the files (the account tools
# would take minutes), then an administrator behind them, measured.
def add_many(n=1000):
    with open("/etc/passwd", "a") as f:
        f.writelines(f"many{i}:x:{70000 + i}:{70000 + i}::/nonexistent:/usr/sbin/nologin\n" for i in range(n))
    with open("/etc/shadow", "a") as f:
        f.writelines(f"many{i}:*:19000:0:99999:7:::\n" for i in range(n))
    lines = open("/etc/group").read().splitlines()
    for k, line in enumerate(lines):
        if line.startswith("sudo:"):
            members = [m for m in line.split(":")[3].split(",") if m] + [f"many{i}" for i in range(n)]
            lines[k] = ":".join(line.split(":")[:3] + [",".join(members)])
    lines += [f"many{i}:x:{70000 + i}:" for i in range(n)]
    open("/etc/group", "w").write("\n".join(lines) + "\n")
    subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--groups", "sudo",
                    "benchlast"], check=True)
    subprocess.run(["chpasswd"], input="benchlast:bench-password\n", text=True, check=True)


# The check's time in one request; the request must have been let in.
def once(prog, cookie, csrf):
    program, method, query = programs[prog]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "REQUEST_METHOD": method, "QUERY_STRING": query,
           "HTTP_COOKIE": cookie, "HTTP_X_NAS_CSRF": csrf, "LD_PRELOAD": shim}
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.posix_spawn(program, [program], env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, out_w, 1), (os.POSIX_SPAWN_DUP2, err_w, 2)])
    os.close(out_w)
    os.close(err_w)
    with os.fdopen(out_r) as f:
        reply = f.read()
    with os.fdopen(err_r) as f:
        err = f.read().split()
    os.waitpid(pid, 0)
    if '"success":true' not in reply.replace(" ", "") or err[:1] != ["account-check"] or err[2] != "0":
        sys.exit(f"{prog}: not let in: {reply!r} {err!r}")
    return float(err[1]) / 1000  # ms


# Every kind of request in turn, in a new random order each round.
def measure(cookie, csrf):
    times = {p: [] for p in programs}
    rng = random.Random(1)
    for _ in range(3):  # warm-up
        for p in programs:
            once(p, cookie, csrf)
    for _ in range(rounds):
        order = list(programs)
        rng.shuffle(order)
        for p in order:
            times[p].append(once(p, cookie, csrf))
    return times


results = {"machine's accounts": measure(*session("bench"))}
add_many()
results["+1,000 accounts"] = measure(*session("benchlast"))

print(f"load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}; "
      f"{rounds} requests of each kind")
print(f'{"account check in":46s} {"median ms":>10s} {"p90 ms":>8s} {"min ms":>8s}')
for size, times in results.items():
    for prog, v in times.items():
        v = sorted(v)
        print(f"{prog + ', ' + size:46s} {statistics.median(v):10.3f} {v[len(v) * 9 // 10]:8.3f} {v[0]:8.3f}")
worst = max(statistics.median(v) for v in results["machine's accounts"].values())
print(f"goal: under 0.2 ms with the machine's accounts: {'met' if worst < 0.2 else 'MISSED'} "
      f"(median at most {worst:.3f} ms)")
PY
