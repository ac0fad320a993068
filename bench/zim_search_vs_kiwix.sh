#!/usr/bin/env bash
# ZIM search over HTTP: the service's GET /api/kb/search (five passages with
# snippets, the default settings) beside kiwix-serve's /search (Debian's
# kiwix-tools; ten results with snippets), both serving the same generated archive,
# both kept running, in one run.
#
#   bench/zim_search_vs_kiwix.sh              (ARTICLES="10000 100000", BUILD_DIR=build)
#
# ARCHIVES=DIR keeps the generated archives in DIR (bench-N.zim) and reuses them on
# later runs; writing the 100,000-article archive takes minutes.
#
# Both servers get the same 40 questions of two topic words ("water purify"). They
# carry no stop words on purpose: kiwix-serve's query parser requires every word,
# so "how to water purify" finds nothing there (no page read, no snippet made)
# while the service searches "water purify"; such a pair would time a search that
# reads ten pages against one that reads none.
#
# Two passes, each question asked once per pass of each server, in turn: "cold"
# meets each question for the first time in a freshly started server (the page
# content must be read from the archive, though clusters read for earlier
# questions may already be held), "warm" asks them all again (both keep recently
# read clusters; kiwix-serve also keeps its parsed query per question, and
# neither keeps result pages). Times are curl's total per request, in
# milliseconds; every answer's result count is checked. On a shared machine the
# wall times swing with the load, so each pass also gives the CPU time each server
# process spent per answer (utime + stime from /proc, exited threads included).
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
  questions+=("${topics[$i]} ${topics[$(((i * 7 + 3) % 40))]}")
done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stats() { sort -n | awk '{ v[NR] = $1; s += $1 } END { printf "mean %7.2f  median %7.2f", s / NR, v[int((NR + 1) / 2)] }'; }
mean() { awk '{ s += $1 } END { print s / NR }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tick_ms=$(awk -v hz="$(getconf CLK_TCK)" 'BEGIN { print 1000 / hz }')

for n in $sizes; do
  data="$work/data-$n"
  mkdir -p "$data/kb/zims"
  echo "== archive of $n articles"
  if [ -n "${ARCHIVES:-}" ]; then
    mkdir -p "$ARCHIVES"
    [ -f "$ARCHIVES/bench-$n.zim" ] || "$build/tools/make-zim" "$ARCHIVES/bench-$n.zim" "$n" >/dev/null 2>&1
    ln -s "$(cd "$ARCHIVES" && pwd)/bench-$n.zim" "$data/kb/zims/bench.zim"
  else
    "$build/tools/make-zim" "$data/kb/zims/bench.zim" "$n" >/dev/null 2>&1
  fi
  ls -lL "$data/kb/zims/bench.zim" | awk '{ print "   " $5 " bytes" }'

  kport=$(free_port)
  kiwix-serve -p "$kport" "$data/kb/zims/bench.zim" >"$work/kiwix-$n.log" 2>&1 &
  kpid=$!
  pids+=($kpid)
  fifo="$work/ready-$n"
  mkfifo "$fifo"
  BRACKEN_DATA_DIR="$data" "$build/hollowmere-backend" >"$fifo" 2>"$work/service-$n.log" &
  spid=$!
  pids+=($spid)
  read -r _ sport <"$fifo"
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$kport/" >/dev/null 2>&1 && curl -fs "http://127.0.0.1:$sport/api/health" >/dev/null 2>&1 && break
    sleep 0.1
  done
  book=bench  # kiwix-serve names a book after its file

  # Each prints its time and leaves the answer in $work/body-ours or $work/body-theirs.
  ours() {
    curl -fsS -o "$work/body-ours" -w '%{time_total}\n' -G "http://127.0.0.1:$sport/api/kb/search" --data-urlencode "q=$1"
  }
  theirs() {
    curl -fsS -o "$work/body-theirs" -w '%{time_total}\n' -G "http://127.0.0.1:$kport/search" \
      --data-urlencode "content=$book" --data-urlencode "pattern=$1" --data-urlencode "pageLength=10"
  }
  # Results in the last answers: passages (their locators), kiwix-serve's hits (one
  # <cite> snippet each).
  count_ours() { grep -o '"locator"' "$work/body-ours" | wc -l; }
  count_theirs() { grep -o '<cite>' "$work/body-theirs" | wc -l; }
  ours "warm up" >/dev/null
  theirs "warm up" >/dev/null

  for pass in cold warm; do
    : >"$work/ours" && : >"$work/theirs"
    : >"$work/counts-ours" && : >"$work/counts-theirs"
    scpu=$(cpu_ticks "$spid")
    kcpu=$(cpu_ticks "$kpid")
    for q in "${questions[@]}"; do
      ours "$q" | awk '{ print $1 * 1000 }' >>"$work/ours"
      theirs "$q" | awk '{ print $1 * 1000 }' >>"$work/theirs"
      count_ours >>"$work/counts-ours"
      count_theirs >>"$work/counts-theirs"
    done
    scpu=$(( $(cpu_ticks "$spid") - scpu ))
    kcpu=$(( $(cpu_ticks "$kpid") - kcpu ))
    printf '   %-6s results per answer: service %s, kiwix-serve %s\n' "$pass" \
      "$(mean <"$work/counts-ours")" "$(mean <"$work/counts-theirs")"
    printf '   %-6s CPU per answer: service %.2f ms, kiwix-serve %.2f ms, ratio %.2f\n' "$pass" \
      "$(awk -v t="$scpu" -v m="$tick_ms" -v n="${#questions[@]}" 'BEGIN { print t * m / n }')" \
      "$(awk -v t="$kcpu" -v m="$tick_ms" -v n="${#questions[@]}" 'BEGIN { print t * m / n }')" \
      "$(awk -v a="$scpu" -v b="$kcpu" 'BEGIN { print b ? a / b : 0 }')"
    printf '   %-6s service     %s ms\n' "$pass" "$(stats <"$work/ours")"
    printf '   %-6s kiwix-serve %s ms\n' "$pass" "$(stats <"$work/theirs")"
    printf '   %-6s ratio (service / kiwix-serve) means %.2f  medians %.2f\n' "$pass" \
      "$(awk -v a="$(mean <"$work/ours")" -v b="$(mean <"$work/theirs")" 'BEGIN { print a / b }')" \
      "$(awk -v a="$(median <"$work/ours")" -v b="$(median <"$work/theirs")" 'BEGIN { print a / b }')"
  done
  kill "${pids[@]}" 2>/dev/null || true
  pids=()
done
