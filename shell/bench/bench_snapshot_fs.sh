#!/usr/bin/env bash
# bench_snapshot on two file systems side by side, each loop-mounted for this run: ext4, which has no shared
# blocks (the copy goes through copy_file_range), and XFS with reflink, where every file is a clone. Each prints
# its figures and its ratios against `cp -a` of the same cluster on the same file system, in the same run.
# Run as root from the checkout, with the benchmarks built (-DORVESSA_BENCH=ON):
#   bash shell/bench/bench_snapshot_fs.sh [build folder] [rounds] [rows]
set -euo pipefail
out="${1:-out}"
rounds="${2:-3}"
rows="${3:-300000}"
[ "$(id -u)" = 0 ] || { echo "bench_snapshot_fs: run it as root: it mounts two file systems" >&2; exit 1; }
bench="$(realpath "$out/bench/bench_snapshot")"
[ -x "$bench" ] || { echo "bench_snapshot_fs: no $bench; configure with -DORVESSA_BENCH=ON" >&2; exit 1; }
as_user="$(dirname "$(realpath "$0")")/../tests/as-test-user.sh"
scratch="$(mktemp -d /tmp/orvessa-bench-fs-XXXXXX)"
cleanup() {
  for fs in ext4 xfs; do
    mountpoint -q "$scratch/$fs" 2>/dev/null && { umount "$scratch/$fs" || umount -l "$scratch/$fs"; }
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
for fs in ext4 xfs; do
  truncate -s 3G "$scratch/$fs.img"
  case "$fs" in
    ext4) mkfs.ext4 -q -F "$scratch/$fs.img" ;;
    xfs) mkfs.xfs -q -f -m reflink=1 "$scratch/$fs.img" ;;
  esac
  mkdir "$scratch/$fs"
  mount -o loop "$scratch/$fs.img" "$scratch/$fs"
  chown "${ORVESSA_TEST_USER:-orvessa-test}" "$scratch/$fs"
  chmod 700 "$scratch/$fs"
done
chmod 755 "$scratch"
for fs in ext4 xfs; do
  echo "== $fs ($(findmnt -no FSTYPE,OPTIONS "$scratch/$fs"))"
  bash "$as_user" env TMPDIR="$scratch/$fs" "$bench" "$rounds" "$rows"
done
