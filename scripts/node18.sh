#!/usr/bin/env bash
# Runs a command with Debian 12's own Node 18 first on PATH, beside whatever node the machine has,
# so the page's build and tests can be checked on the Node a stock Debian builds with.
#
#   bash scripts/node18.sh COMMAND [ARGS...]   run COMMAND under it (as root)
#   bash scripts/node18.sh --needed            exit 0 when the machine's own node is not Debian's,
#                                              that is when such a run checks something more
#
# The packages come from the apt sources by name (`apt-get download`, the newest `nodejs` they
# list from Debian) and are unpacked into build/node18/, where they stay until Debian's version
# moves. Debian's libnode loads its externalised built-ins (acorn, undici, ...) from the absolute
# path /usr/share/nodejs, so COMMAND runs in a private mount namespace with the unpacked folder
# bound there; the machine's own files are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

# Whether `node` on PATH is the one of Debian's nodejs package.
debian_node_on_path() {
  local node owner
  node=$(command -v node 2>/dev/null) || return 1
  owner=$(dpkg-query -S "$(readlink -f "$node")" 2>/dev/null) || return 1
  [ "${owner%%:*}" = nodejs ] &&
    dpkg-query -W -f='${Maintainer}' nodejs 2>/dev/null | grep -q '^Debian '
}

if [ "${1:-}" = "--needed" ]; then
  debian_node_on_path && exit 1
  exit 0
fi
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...] | --needed" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (a private mount namespace)" >&2
  exit 1
fi

dir=$PWD/build/node18
root=$dir/root

# The newest nodejs the apt sources have from Debian: the first record (apt-cache lists the newest
# first) that can be downloaded (has a Filename; the installed one may not) and that Debian made
# (another vendor's repository may list a newer one). Each apt-cache call reads every package
# list, which takes seconds, so they are few.
debian_version() {
  apt-cache show nodejs 2>/dev/null | awk -v RS= '
    /(^|\n)Maintainer: Debian / && /\nFilename: / && !found {
      for (i = 1; i < NF; i++) if ($i == "Version:") { print $(i + 1); found = 1; break }
    }
    END { exit !found }'
}

# Names the packages to unpack: nodejs and libnode at that version, every node-* package they
# need (the folder bound over /usr/share/nodejs hides any the machine has), and any other
# dependency the machine lacks. One per line, versioned where it has to match.
package_closure() {
  local version=$1 name
  local -a level=("nodejs=$version") next
  local -A seen=([nodejs]=1)
  while ((${#level[@]})); do
    printf '%s\n' "${level[@]}"
    next=()
    for name in $(apt-cache show --no-all-versions "${level[@]}" | sed -n 's/^\(Pre-\)\?Depends: //p' |
      tr ',' '\n' | sed 's/|.*//; s/(.*//; s/:any//; s/[[:space:]]//g'); do
      [ -z "${seen[$name]:-}" ] || continue
      seen[$name]=1
      case $name in
        libnode[0-9]*) next+=("$name=$version") ;;
        node-*) next+=("$name") ;;
        *) dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
          next+=("$name") ;;
      esac
    done
    level=("${next[@]}")
  done
}

# Unpacks into a fresh folder and takes it in place of the old one only once all went well.
fetch() {
  local version=$1 new=$dir.new deb names
  local -a packages
  echo "Fetching Debian's nodejs $version into $dir"
  rm -rf "$new"
  mkdir -p "$new/debs"
  names=$(package_closure "$version") || return 1
  mapfile -t packages <<<"$names"
  # Into a folder of root's, so apt does not hand the download to its own user.
  (cd "$new/debs" && apt-get download -qq -o APT::Sandbox::User=root "${packages[@]}") || return 1
  for deb in "$new"/debs/*.deb; do dpkg -x "$deb" "$new/root" || return 1; done
  rm -rf "$new/debs"
  echo "$version" >"$new/version"
  rm -rf "$dir"
  mv "$new" "$dir"
}

cached=$(cat "$dir/version" 2>/dev/null || true)
version=$(debian_version) || version=$cached
if [ -z "$version" ]; then
  echo "$0: the apt sources list no nodejs from Debian (apt-get update?)" >&2
  exit 1
fi
if [ "$cached" != "$version" ] && ! fetch "$version"; then
  rm -rf "$dir.new"
  if [ -z "$cached" ]; then
    echo "$0: could not fetch Debian's nodejs $version (VENDARO_NODE18=0 skips its test stage)" >&2
    exit 1
  fi
  echo "$0: could not fetch Debian's nodejs $version; running the $cached fetched before" >&2
fi

libnode=$(find "$root/usr/lib" -name 'libnode.so.*' -print -quit)
[ -n "$libnode" ] || {
  echo "$0: no libnode in $root" >&2
  exit 1
}
# The mount point must exist outside; it stays, since another run may be using it.
mkdir -p /usr/share/nodejs
# Libraries the machine lacked may have come unpacked under /lib rather than /usr/lib.
lib=$(dirname "$libnode")
export VENDARO_NODE18_ROOT=$root VENDARO_NODE18_LIB=$lib:$root/${lib#"$root"/usr/}
exec unshare -m sh -c '
  mount --bind "$VENDARO_NODE18_ROOT/usr/share/nodejs" /usr/share/nodejs || exit 1
  export PATH="$VENDARO_NODE18_ROOT/usr/bin:$PATH"
  export LD_LIBRARY_PATH="$VENDARO_NODE18_LIB${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  unset VENDARO_NODE18_ROOT VENDARO_NODE18_LIB
  exec "$@"' sh "$@"
