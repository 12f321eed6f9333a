#!/bin/sh
# A case of the kernel test's machine, run there as root: a claim of the
# port, by stillo or by its device code alone (device_claimant), is stopped
# and continued while it waits in the kernel behind another user of the
# port (port_holder), who then lets the port go. The listing of the port's
# holder is hidden from the claimant while it is stopped, so that it waits
# in the kernel's claim rather than outside.
#
# Usage: interrupted_claim.sh stillo|device shown|ended
#   shown  the other user lets the port go once the listing is shown again,
#          within the claimant's bound: the claim then takes the port
#   ended  it keeps the port until the claimant has ended: the claim gives
#          up on its own bound
# Says, one line each: how often the claimant was stopped in its claim, what
# the claimant said (stillo's own lines, or the device code's outcome),
# whether the holder released the port and the next user claimed it, and
# whether the machine's heartbeat went on all along. A kernel that corrupts
# its list of waiters freezes the machine at the release, and nothing comes
# back at all.
set -u
kind=$1 release=$2
active=/proc/sys/dev/parport/parport0/devices/active

# Its own files stay out of what the case leaves.
mkdir -p scratch
cd scratch || exit 1

now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# The case's steps and a heartbeat each second go to the console too, so
# that a machine that froze shows where.
say() { echo "interrupted_claim $kind $release at $(now_ms) ms: $*" >/dev/console; }

# Ten times a second, for as long as the case lasts.
(beats=0
while :; do
  now_ms
  beats=$((beats + 1))
  [ $((beats % 10)) -ne 0 ] || say "heartbeat"
  usleep 100000
done) >heartbeat &
beat=$!

mount --bind /dev/null "$active"
port_holder --until let_go /dev/parport0 >holder 2>&1 &
holder=$!
tries=0
until grep -q '^claimed$' holder 2>/dev/null || [ "$tries" -ge 500 ]; do
  usleep 10000
  tries=$((tries + 1))
done

mkdir -p claimant
chown camera claimant
start=$(now_ms)
case $kind in
  stillo) command='cd claimant && exec stillo -f shot.gif' ;;
  *) command='exec device_claimant /dev/parport0 0 3000' ;;
esac
su -s /bin/sh camera -c "$command" >said 2>&1 &
claimant=$!
say "claimant started"

# Stopped three times for 100 ms, each time while it waits in a system
# call: its claim (an ioctl, 16) is the only one that waits. Once it has
# ended (a zombie still takes signals), no more; after 30 s, ten times its
# bound, neither, which only catches a hang. The stops are over before the
# holder lets go: a release that finds a device queued hands it the port,
# and in this machine that alone (a plain claim waiting in the kernel,
# without any stop) can freeze it.
stops=0
# The claim waits in the kernel a couple of milliseconds at a time, so the
# look is taken with the shell's builtins alone.
now=$start state=R
until [ "$stops" -ge 3 ] || [ "$now" -gt $((start + 30000)) ] || [ "$state" = Z ] ||
  [ -z "$state" ]; do
  read -r up rest </proc/uptime
  hundredths=${up#*.}
  now=$((${up%.*} * 1000 + ${hundredths#0} * 10))
  state=
  read -r _ _ state _ <"/proc/$claimant/stat" 2>/dev/null
  call=
  read -r call rest <"/proc/$claimant/syscall" 2>/dev/null
  if [ "$call" = 16 ]; then
    kill -STOP "$claimant"
    usleep 100000
    kill -CONT "$claimant"
    stops=$((stops + 1))
    say "stop $stops done"
    usleep 50000
  fi
done
# Shown again before the holder lets go, so that the claimant waits for the
# port outside the kernel by then, as it does whenever the listing can be
# read: in this machine a release that finds any claim queued can freeze it.
umount "$active"
say "listing shown again"
if [ "$release" = shown ]; then
  # A claim of the claimant's already under way when the listing came back
  # is over by then: it waits a couple of milliseconds at most.
  usleep 100000
  : >let_go
fi
wait "$claimant"
say "claimant ended"
: >let_go
wait "$holder"
say "holder released"

# A wedged port never answers the claim; 10 s only catches that hang.
timeout 10 port_holder /dev/parport0 0 >next 2>&1
next_status=$?
say "next user done"

kill "$beat"
wait "$beat" 2>/dev/null

echo "stopped in its claim $stops times"
case $kind in
  stillo) cat said ;;
  *) sed 's/ in [0-9]* ms$//' said ;;
esac
if grep -q '^released in [0-9]* ms$' holder; then
  echo "the holder released the port"
else
  echo "the holder said: $(tr '\n' ' ' <holder)"
fi
if [ "$next_status" -eq 0 ] && grep -q '^claimed$' next; then
  echo "the next user claimed the port"
else
  echo "the next user's claim: status $next_status, $(tr '\n' ' ' <next)"
fi
# The beat comes every 100 ms: a gap ten times that is the machine frozen.
gap=$(awk 'NR > 1 && $1 - last > gap { gap = $1 - last } { last = $1 } END { print gap + 0 }' heartbeat)
if [ "$gap" -le 1000 ]; then echo "the heartbeat went on"; else echo "the heartbeat stopped for $gap ms"; fi
