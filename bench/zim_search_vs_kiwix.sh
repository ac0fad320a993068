#!/usr/bin/env bash
# ZIM search over HTTP: the service's GET /api/kb/search (five passages with
# snippets, the default settings) beside kiwix-serve's /search (Debian's
# kiwix-tools; ten results with snippets), both serving the same generated archive,
# both kept running, in one run.
#
#   bench/zim_search_vs_kiwix.sh              (ARTICLES="10000 100000", BUILD_DIR=build)
#
# Two passes over 40 distinct questions, asked of both servers in turn: the first
# meets each question for the first time (the page content must be read from the
# archive), the second asks them again (both servers keep recently read parts of
# the archive). Times are curl's total per request, in milliseconds.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
sizes="${ARTICLES:-10000 100000}"

ninja -C "$build" -j2 make-zim hollowmere-backend >/dev/null
if ! command -v kiwix-serve >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends kiwix-tools >/dev/null
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

topics=(water purify boil filter shelter tarp fire tinder kindling snake bite venom bandage splint fracture
        bleeding tourniquet burn blister hypothermia heatstroke dehydration compass map navigation radio battery
        solar generator food ration canning garden seed knot rope knife axe repair engine)
questions=()
for i in $(seq 0 39); do
  questions+=("how to ${topics[$i]} ${topics[$(((i * 7 + 3) % 40))]}")
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stats() { sort -n | awk '{ v[NR] = $1; s += $1 } END { printf "mean %7.2f  median %7.2f", s / NR, v[int((NR + 1) / 2)] }'; }
mean() { awk '{ s += $1 } END { print s / NR }'; }

for n in $sizes; do
  data="$work/data-$n"
  mkdir -p "$data/kb/zims"
  echo "== archive of $n articles"
  "$build/tools/make-zim" "$data/kb/zims/bench.zim" "$n" >/dev/null 2>&1
  ls -l "$data/kb/zims/bench.zim" | awk '{ print "   " $5 " bytes" }'

  kport=$(free_port)
  kiwix-serve -p "$kport" "$data/kb/zims/bench.zim" >"$work/kiwix-$n.log" 2>&1 &
  pids+=($!)
  fifo="$work/ready-$n"
  mkfifo "$fifo"
  BRACKEN_DATA_DIR="$data" "$build/hollowmere-backend" >"$fifo" 2>"$work/service-$n.log" &
  pids+=($!)
  read -r _ sport <"$fifo"
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$kport/" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$sport/api/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  book=bench  # kiwix-serve names a book after its file

  ours() { curl -fsS -o /dev/null -w '%{time_total}\n' -G "http://127.0.0.1:$sport/api/kb/search" --data-urlencode "q=$1"; }
  theirs() {
    curl -fsS -o /dev/null -w '%{time_total}\n' -G "http://127.0.0.1:$kport/search" \
      --data-urlencode "content=$book" --data-urlencode "pattern=$1" --data-urlencode "pageLength=10"
  }
  ours "warm up" >/dev/null
  theirs "warm up" >/dev/null

  for pass in first again; do
    : >"$work/ours" && : >"$work/theirs"
    for q in "${questions[@]}"; do
      ours "$q" | awk '{ print $1 * 1000 }' >>"$work/ours"
      theirs "$q" | awk '{ print $1 * 1000 }' >>"$work/theirs"
    done
    o=$(mean <"$work/ours")
    t=$(mean <"$work/theirs")
    printf '   %-6s service     %s ms\n' "$pass" "$(stats <"$work/ours")"
    printf '   %-6s kiwix-serve %s ms\n' "$pass" "$(stats <"$work/theirs")"
    printf '   %-6s ratio (service / kiwix-serve, means) %.2f\n' "$pass" "$(awk -v a="$o" -v b="$t" 'BEGIN { print a / b }')"
  done
  kill "${pids[@]}" 2>/dev/null || true
  pids=()
done
