#!/bin/sh
# shellcheck disable=SC3043 # dash and busybox ash both have local
# Boots Debian's packaged kernel in QEMU with a busybox initramfs that runs
# the given cases against the kernel's own parallel-port drivers, and
# unpacks their results. The kernel package is downloaded and unpacked into
# CACHE, never installed.
#
# Usage: kernel_machine.sh CACHE WORK FAR_END FAULT CASES PRELOAD PROGRAM...
#   CACHE    the kernel and its four modules, kept between runs
#   WORK     emptied; then holds the initramfs, console.log and results/
#   FAR_END  nothing: QEMU's port with nothing attached;
#            camera: the port passed through to a device node that PRELOAD,
#            the device double with the camera's model, serves inside QEMU
#   FAULT    the camera's fault, as STILLO_SIM_FAULT; "" for a working one
#   CASES    a directory of cases, the machine's /cases (see machine_init.sh)
#   PROGRAM  put into the machine's /bin with the libraries they link
# Exits 77 after a line "SKIPPED: why" where QEMU, the kernel package or a
# private mount namespace cannot be had.
set -eu

if [ $# -lt 7 ]; then
  echo "usage: $0 CACHE WORK FAR_END FAULT CASES PRELOAD PROGRAM..." >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
cache=$1 work=$2 far_end=$3 fault=$4 cases=$5 preload=$6
shift 6

skip() {
  echo "SKIPPED: $*"
  exit 77
}

fail() {
  echo "$0: $*"
  exit 1
}

# What the machine needs from this one.
[ "$(id -u)" -eq 0 ] || skip "the test machine's private mount namespace needs root"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is missing (Debian package qemu-system-x86)"
command -v cpio >/dev/null || skip "cpio is missing (Debian package cpio)"
busybox=$(command -v busybox || true)
if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
  skip "no statically linked busybox (Debian package busybox-static)"
fi
# Worded as the other tests word the same causes: a container's root
# without CAP_SYS_ADMIN, or a chroot.
if ! refused=$(unshare --mount true 2>&1); then
  case $refused in
    *"Operation not permitted"*) skip "no private mount namespace here: Operation not permitted" ;;
    *) skip "no private mount namespace here (a chroot?)" ;;
  esac
fi

# Extracts the members matching the patterns from the package into $1.
extract() {
  local into="$1"
  shift
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$into" --wildcards "$@" 2>/dev/null || true
}

# A module's dependencies, as its own information names them.
module_depends() {
  tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' '
}

# Puts module $1 into the cache, its dependencies first, decompressed where
# the package compresses it (busybox insmod takes plain modules only).
module_order=
add_module() {
  local name="$1" file dependency
  case " $module_order " in *" $name "*) return 0 ;; esac
  file=$(find "$cache/package" -name "$name.ko" -o -name "$name.ko.*" | head -n 1)
  if [ -z "$file" ]; then
    extract "$cache/package" "*/$name.ko" "*/$name.ko.*"
    file=$(find "$cache/package" -name "$name.ko" -o -name "$name.ko.*" | head -n 1)
    [ -n "$file" ] || fail "the kernel package has no module $name"
  fi
  case $file in
    *.ko) cp "$file" "$cache/kernel/$name.ko" ;;
    *.ko.xz) xz -dc "$file" >"$cache/kernel/$name.ko" ;;
    *.ko.zst) zstd -dqc "$file" >"$cache/kernel/$name.ko" ;;
    *.ko.gz) gzip -dc "$file" >"$cache/kernel/$name.ko" ;;
    *) fail "cannot read module $file" ;;
  esac
  for dependency in $(module_depends "$cache/kernel/$name.ko"); do
    add_module "$dependency"
  done
  module_order="$module_order $name"
}

# The meta package names the current kernel's own package.
current_kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ <>|]*\)$/\1/p' | head -n 1
}

fetch_kernel() {
  rm -rf "$cache/download" "$cache/package" "$cache/kernel"
  mkdir -p "$cache/download" "$cache/package" "$cache/kernel"
  local package
  package=$(current_kernel_package)
  if [ -z "$package" ]; then
    # Package lists may never have been fetched on this machine.
    apt-get update >"$cache/update.log" 2>&1 || true
    package=$(current_kernel_package)
  fi
  [ -n "$package" ] || skip "apt knows no package linux-image-amd64 (see $cache/update.log)"
  if ! (cd "$cache/download" && apt-get download "$package") >"$cache/download.log" 2>&1; then
    skip "cannot download $package: $(grep -v '^W:' "$cache/download.log" | tail -n 1)"
  fi
  deb=$(find "$cache/download" -name '*.deb' | head -n 1)
  extract "$cache/package" './boot/vmlinuz-*' '*/parport.ko' '*/parport_pc.ko' '*/ppdev.ko' \
    '*/lp.ko' '*/parport.ko.*' '*/parport_pc.ko.*' '*/ppdev.ko.*' '*/lp.ko.*'
  find "$cache/package/boot" -name 'vmlinuz-*' -exec cp {} "$cache/kernel/vmlinuz" \;
  [ -f "$cache/kernel/vmlinuz" ] || fail "$package holds no kernel image"
  for module in parport parport_pc ppdev lp; do add_module "$module"; done
  echo "$module_order" >"$cache/kernel/order"
  dpkg-deb -f "$deb" Package Version >"$cache/kernel/version"
  rm -rf "$cache/download" "$cache/package"
  touch "$cache/kernel/ready"
}

# Several machines may start at once: one fetch, the others wait for it.
mkdir -p "$cache"
(
  flock 9
  [ -f "$cache/kernel/ready" ] || fetch_kernel
) 9>"$cache/lock" || exit $?

# The initramfs: busybox, the programs with their libraries, the modules,
# two users and the cases.
rm -rf "$work"
root=$work/root
mkdir -p "$root/bin" "$root/etc" "$root/modules" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
cp "$busybox" "$root/bin/busybox"
for applet in $("$busybox" --list); do
  [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
for program in "$@"; do
  cp "$program" "$root/bin/"
  for library in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
done
cp "$cache"/kernel/*.ko "$cache/kernel/order" "$root/modules/"
cp "$here/machine_init.sh" "$root/init"
chmod 0755 "$root/init"
cp -R "$cases" "$root/cases"
cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/:/bin/sh
camera:x:1000:1000:camera:/work:/bin/sh
outsider:x:1001:1001:outsider:/work:/bin/sh
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
lp:x:7:camera
camera:x:1000:
outsider:x:1001:
EOF
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

case $far_end in
  nothing) port=null,id=port ;;
  camera) port=parallel,id=port,path=/dev/parport0 ;;
  *) fail "unknown far end $far_end" ;;
esac

# QEMU runs in a mount namespace of its own, over a /dev that holds only a
# few harmless nodes and, for the camera, a plain file in the place of
# parport0: only the preloaded double answers ioctls on it, so no real port
# of this machine can ever be reached. A hung machine is ended.
unshare --mount --propagation private sh -c '
  set -eu
  work=$1 far_end=$2 fault=$3 preload=$4
  shift 4
  staging=$work/dev
  mkdir -p "$staging"
  mount -t tmpfs -o mode=0755 tmpfs "$staging"
  for node in null zero random urandom; do
    : >"$staging/$node"
    mount --bind "/dev/$node" "$staging/$node"
  done
  mount --move "$staging" /dev
  unset STILLO_SIM_FAULT
  if [ "$far_end" = camera ]; then
    : >/dev/parport0
    # A double built with the sanitizers needs their runtimes loaded first;
    # the leaks of QEMU itself are not ours to report.
    runtimes=$(ldd "$preload" | grep -oE "/[^ ]*lib(asan|ubsan)\.so[^ ]*" | tr "\n" " ")
    export LD_PRELOAD="$runtimes$preload"
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    [ -z "$fault" ] || export STILLO_SIM_FAULT="$fault"
  fi
  exec timeout 240 "$@"
' sh "$work" "$far_end" "$fault" "$preload" \
  qemu-system-x86_64 -accel tcg -machine pc -smp 1 -m 256M -nodefaults -no-user-config \
  -display none -no-reboot \
  -kernel "$cache/kernel/vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 quiet panic=-1" \
  -chardev file,id=console,path="$work/console.log" -device isa-serial,chardev=console \
  -chardev file,id=results,path="$work/results.txt" -device isa-serial,chardev=results \
  -chardev "$port" -device isa-parallel,chardev=port,iobase=0x378,irq=7 ||
  fail "QEMU failed ($?); the console's end:
$(tail -n 20 "$work/console.log" 2>/dev/null)"

mkdir -p "$work/results"
tr -d '\r' <"$work/results.txt" >"$work/results.b64"
grep -q '^@results end$' "$work/results.b64" ||
  fail "the machine gave no results; the console's end:
$(tail -n 20 "$work/console.log")"
sed -n '/^@results begin$/,/^@results end$/{/^@/d;p}' "$work/results.b64" | base64 -d |
  tar -x -C "$work/results"
echo "$(tr '\n' ' ' <"$cache/kernel/version")booted; results in $work/results"
