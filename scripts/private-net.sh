# Sourced by the scripts whose programs use the fixed port 8088 on loopback
# (the suites that talk to the simulated controller, the benchmarks). As root
# on Linux each run gets a network namespace of its own with only loopback
# up, so nothing else on the machine can take or see that port; otherwise the
# port is the machine's, and port_8088_taken tells whether it is free.

# Those programs start the kit against simulated controllers on loopback;
# KOROBOT_CONTROLLER_ADDRESS, left in the shell for a robot, would send it
# there instead. The scripts clear it, as CTest and the test programs do.
unset KOROBOT_CONTROLLER_ADDRESS

private_net=no
if [ "$(id -u)" -eq 0 ] && [ "$(uname -s)" = Linux ] &&
   unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
  private_net=yes
fi

# True when something outside a private network listens on 127.0.0.1:8088.
port_8088_taken() {
  [ "$private_net" = no ] && (exec 3<>/dev/tcp/127.0.0.1/8088) 2>/dev/null
}

# <command...>: runs the command in a network namespace of its own when
# private_net is yes, else as it is.
in_net() {
  if [ "$private_net" = yes ]; then
    unshare -n bash -c 'ip link set lo up && exec "$@"' in_net "$@"
  else
    "$@"
  fi
}
