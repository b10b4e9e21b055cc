# shellcheck shell=sh
# Sourced by the benchmarks (inside their own mount namespace): /etc becomes
# a throwaway layer over the machine's, holding an administrator of the
# benchmark's own, since sessions belong to the NAS's administrators.
#   bench_private_etc USER
bench_private_etc() {
  etc_layer=$(mktemp -d)
  mount -t tmpfs -o mode=0700 tmpfs "$etc_layer"
  mkdir "$etc_layer/upper" "$etc_layer/work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$etc_layer/upper,workdir=$etc_layer/work" /etc
  useradd --no-create-home --shell /usr/sbin/nologin --groups sudo "$1"
  echo "$1:$1-password" | chpasswd # without one, the account reads as locked
}
