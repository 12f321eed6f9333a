#!/bin/sh
# shellcheck disable=SC3043 # dash and busybox ash both have local
# /init of the test machine: a busybox system on Debian's kernel. Loads the
# parallel-port drivers, gives /dev/parport0 to group lp as Debian's rules
# do, runs each case of /cases in order and hands the results back through
# the second serial line as a tar in base64. The kernel's own messages stay
# on the first line.
#
# A case is a directory /cases/NN-NAME holding:
#   user       who runs the command (camera is in group lp, outsider not)
#   command    a shell command, run as that user in a directory of its own
#   holder_ms  optional: another ppdev user claims the port first and keeps
#              it this long
#   holder_until_end  optional: the same, but it keeps the port until the
#              command has ended
#   with_next  optional: the case runs while the next one starts 200 ms later
# and gives /results/NN-NAME with out, err, status, ms (the command's time),
# holder (what the other user said) and files/ (what the command left).

export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /results /work

for module in $(cat /modules/order); do
  insmod /modules/"$module".ko 2>>/results/setup || echo "insmod $module failed" >>/results/setup
done
if ! chown root:lp /dev/parport0 || ! chmod 0660 /dev/parport0; then
  echo "no /dev/parport0 to give to group lp" >>/results/setup
fi

uptime_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# The other user says "claimed" once it has the port.
wait_for_claim() {
  tries=0
  until grep -q '^claimed$' "$1" 2>/dev/null || [ "$tries" -ge 500 ]; do
    usleep 10000
    tries=$((tries + 1))
  done
}

run_case() {
  local entry="$1" name result user holder start
  name=${entry##*/}
  result=/results/$name
  user=$(cat "$entry/user")
  mkdir -p "$result/files" "/work/$name"
  chown "$user" "/work/$name"
  holder=
  if [ -f "$entry/holder_until_end" ]; then
    port_holder --until "/tmp/$name.ended" /dev/parport0 >"$result/holder" 2>&1 &
    holder=$!
  elif [ -f "$entry/holder_ms" ]; then
    port_holder /dev/parport0 "$(cat "$entry/holder_ms")" >"$result/holder" 2>&1 &
    holder=$!
  fi
  [ -z "$holder" ] || wait_for_claim "$result/holder"
  start=$(uptime_ms)
  (cd "/work/$name" && exec su -s /bin/sh "$user" -c "$(cat "$entry/command")") \
    >"$result/out" 2>"$result/err"
  echo $? >"$result/status"
  echo $(($(uptime_ms) - start)) >"$result/ms"
  : >"/tmp/$name.ended"
  [ -z "$holder" ] || wait "$holder"
  cp /work/"$name"/* "$result/files/" 2>/dev/null
}

for entry in /cases/*; do
  if [ -f "$entry/with_next" ]; then
    run_case "$entry" &
    usleep 200000
  else
    run_case "$entry"
    wait
  fi
done

dmesg >/results/kernel-log
{
  echo "@results begin"
  tar -cf - -C /results . | base64
  echo "@results end"
} >/dev/ttyS1
reboot -f
