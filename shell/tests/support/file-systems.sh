#!/usr/bin/env bash
# Small file systems a data folder may sit on, made as root for one test run and handed to the test account:
#
#   file-systems.sh up   DIR   makes DIR/<kind> for every kind below, each a fresh, empty file system
#   file-systems.sh down DIR   unmounts them and removes DIR
#
# Kinds: ext4, xfs (with reflink, so FICLONE works), btrfs, tmpfs, and bindfs (FUSE, where
# renameat2(RENAME_EXCHANGE) fails with EINVAL, as on NFS and ecryptfs). The loop images are sparse files
# in DIR/images. Every mount point belongs to the test account ($ORVESSA_TEST_USER, default orvessa-test), and
# DIR/kinds lists the kinds mounted, one a line, written last: a test reads it to know the set is whole.
set -euo pipefail

action="${1:-}"
dir="${2:-}"
user="${ORVESSA_TEST_USER:-orvessa-test}"
size_mb="${ORVESSA_FS_SIZE_MB:-1200}"
kinds=(ext4 xfs btrfs tmpfs bindfs)

usage() { echo "usage: file-systems.sh up|down DIR" >&2; exit 2; }
[ -n "$action" ] && [ -n "$dir" ] || usage

down() {
  local kind
  for kind in "${kinds[@]}"; do
    local point="$dir/$kind"
    if mountpoint -q "$point" 2>/dev/null; then
      if [ "$kind" = bindfs ]; then fusermount -u "$point" 2>/dev/null || umount -l "$point"; else umount -l "$point"; fi
    fi
  done
  # A loop device whose file system is gone detaches itself (autoclear); the images go with the folder.
  rm -rf "$dir"
}

need() {
  command -v "$1" >/dev/null || { echo "file-systems.sh: $1 is missing (scripts/install.sh rest installs it)" >&2; exit 1; }
}

up() {
  if [ "$(id -u)" != 0 ]; then
    echo "file-systems.sh: making loop-mounted file systems needs root; run the tests as root" >&2
    exit 1
  fi
  for tool in mkfs.ext4 mkfs.xfs mkfs.btrfs bindfs losetup mountpoint; do need "$tool"; done
  id "$user" >/dev/null 2>&1 || { echo "file-systems.sh: there is no account $user" >&2; exit 1; }
  down
  mkdir -p "$dir/images" "$dir/bindfs-source"
  # The test account walks into DIR; nothing else of root's is opened to it.
  chmod 0755 "$dir"
  chmod 0700 "$dir/images"
  local kind
  for kind in "${kinds[@]}"; do
    local point="$dir/$kind" image="$dir/images/$kind.img"
    mkdir -p "$point"
    case "$kind" in
      ext4) truncate -s "${size_mb}M" "$image"; mkfs.ext4 -q -F "$image" ;;
      xfs) truncate -s "${size_mb}M" "$image"; mkfs.xfs -q -f -m reflink=1 "$image" ;;
      btrfs) truncate -s "${size_mb}M" "$image"; mkfs.btrfs -q -f "$image" >/dev/null ;;
    esac
    case "$kind" in
      ext4|xfs|btrfs) mount -o loop "$image" "$point" ;;
      tmpfs) mount -t tmpfs -o "size=${size_mb}M,mode=0700" tmpfs "$point" ;;
      # Over a folder of the test account's: allow_other lets it in, default_permissions keeps the modes
      # PostgreSQL insists on meaningful.
      bindfs)
        chown "$user:" "$dir/bindfs-source"
        chmod 0700 "$dir/bindfs-source"
        bindfs -o allow_other,default_permissions "$dir/bindfs-source" "$point" ;;
    esac
    chown "$user:" "$point"
    chmod 0700 "$point"
  done
  printf '%s\n' "${kinds[@]}" >"$dir/kinds.tmp"
  mv "$dir/kinds.tmp" "$dir/kinds"
}

case "$action" in
  up) up ;;
  down) down ;;
  *) usage ;;
esac
