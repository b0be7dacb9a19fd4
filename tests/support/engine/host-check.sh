#!/usr/bin/env bash
# Proves that a test run leaves the machine's own engine alone and nothing of the test engine
# running: `record FILE` notes the machine's engine socket (whether it exists, its inode, whether
# it answers, its containers); `verify FILE` compares with the state now, checks that no test
# engine process is left (teardown.sh's check) and fails with the difference.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
HOST_SOCK=/var/run/docker.sock

state() {
  if [ -S "$HOST_SOCK" ]; then
    echo "socket $(stat -L -c %i "$HOST_SOCK")"
    if curl -sf --max-time 5 --unix-socket "$HOST_SOCK" http://localhost/_ping >/dev/null 2>&1; then
      echo "answers"
      curl -s --max-time 10 --unix-socket "$HOST_SOCK" 'http://localhost/containers/json?all=1' \
        | grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4 | sort | sed 's/^/container /'
    else
      echo "silent"
    fi
  else
    echo "no socket"
  fi
}

case "${1:-}" in
  record)
    state >"$2"
    ;;
  verify)
    now=$(state)
    status=0
    if ! diff <(cat "$2") <(echo "$now") >/dev/null; then
      echo "host check: the machine's engine at $HOST_SOCK changed during the test run:" >&2
      diff <(cat "$2") <(echo "$now") | sed 's/^/  /' >&2
      status=1
    fi
    # teardown.sh is idempotent; run again it only proves that nothing of ours is left.
    bash "$here/teardown.sh" || status=1
    [ $status = 0 ] && echo "host check: the machine's engine is untouched ($(head -1 "$2")) and no test engine process is left"
    exit $status
    ;;
  *)
    echo "usage: $0 record|verify FILE" >&2
    exit 2
    ;;
esac
