# Sourced by the test scripts that run on a private virtual X display.
#
# start_xvfb <width>x<height> <folder>: starts Xvfb on a display of its own and exports DISPLAY once
# the display answers; $xvfb is then the server's process and <folder>/xvfb.log its log. Returns 1
# when no display came up.
#
# Xvfb's own choice of a free display (-displayfd) is not safe when many tests start at once: a
# second server can take a display whose socket the first still holds and replace that socket's file,
# and when either ends, the other cannot be reached. So each test takes a display number under a
# lock that its processes (the server among them) hold until they end, and skips numbers another
# server's socket already has. The server does not reset when its last client leaves (-noreset): the
# probe that sees it answer is such a client, and a client that connects during a reset is refused.
start_xvfb() {
  local size=$1 folder=$2 locks=/tmp/parlune-x-displays n _
  mkdir -p "$locks"
  for n in $(seq 100 999); do
    exec {display_lock}>"$locks/$n.lock"
    if flock -n "$display_lock" && [ ! -e "/tmp/.X11-unix/X$n" ]; then
      Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp -noreset >"$folder/xvfb.log" 2>&1 &
      xvfb=$!
      export DISPLAY=":$n"
      for _ in $(seq 100); do
        xprop -root >/dev/null 2>&1 && return 0
        kill -0 "$xvfb" 2>/dev/null || break
        sleep 0.1
      done
      kill "$xvfb" 2>/dev/null
      wait "$xvfb" 2>/dev/null
      xvfb=""
    fi
    exec {display_lock}>&-
  done
  cat "$folder/xvfb.log" >&2
  return 1
}

# menu_bar_window: the id of the shown window titled "Parlune", or nothing. xdotool's search ends with
# an X error (exit 1) when a window goes away while it walks the tree; that counts as nothing found this
# time, and the callers ask again.
menu_bar_window() { { xdotool search --onlyvisible --name '^Parlune$' 2>/dev/null || true; } | head -1; }
