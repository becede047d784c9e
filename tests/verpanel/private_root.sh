#!/bin/sh
# private_root.sh ROOTDIR VERSIONFILE|- COMMAND [ARGS...]
#
# Runs COMMAND with a root folder of its own: in a private mount namespace, a tmpfs on the empty
# folder ROOTDIR gets the machine's top-level folders bound into it and VERSIONFILE copied in as
# /version.txt ("-" leaves it out), and COMMAND runs chrooted there. COMMAND is given by its
# absolute path. The machine's own root is
# never written to. Needs root.
set -eu

if [ "${PRIVATE_ROOT_INSIDE:-}" != 1 ]; then
    export PRIVATE_ROOT_INSIDE=1
    exec unshare --mount --propagation private "$0" "$@"
fi
unset PRIVATE_ROOT_INSIDE

root=$1
version=$2
shift 2

# The system's folders, and the top folder that holds COMMAND.
wanted="usr etc var run tmp dev proc sys opt home root srv bin sbin lib lib32 lib64 libx32"
case $1 in
/*) top=${1#/} && wanted="$wanted ${top%%/*}" ;;
esac

mount -t tmpfs -o mode=755 privateroot "$root"
for name in $wanted; do
    entry=/$name
    if [ -e "$root/$name" ] || [ -L "$root/$name" ]; then
        continue
    elif [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$root/$name"
    elif [ -d "$entry" ]; then
        mkdir "$root/$name"
        case $name in
        dev) mount --rbind "$entry" "$root/$name" ;;
        *) mount --bind "$entry" "$root/$name" ;;
        esac
    fi
done
if [ "$version" != - ]; then
    cp "$version" "$root/version.txt"
fi
cd /
exec chroot "$root" "$@"
