#!/usr/bin/env bash
# PDF text extraction through the extraction helper (a hollowmere-extract process
# per document, bench/pdf_extract_bench.cpp) against pdftotext from poppler-utils,
# process start included on both sides; then one hostile PDF, for the memory and
# time it costs the service.
#
#   bench/pdf_extract_bench.sh [BUILD_DIR]     RUNS (default 10)
#     PDFS="a.pdf b.pdf"  the files to compare (default: the multi-page PDFs under
#                         /usr/share/doc)
#     HOSTILE_PEER=1      also runs pdftotext on the hostile PDF, which takes
#                         gigabytes of memory and minutes; it is stopped after
#                         HOSTILE_PEER_SECONDS (default 600)
#
# The hostile PDF (written with python3's zlib) is some 700 KB whose one page is a
# content stream of 200 MB of text-drawing operators, all at one position.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
runs="${RUNS:-10}"

if ! command -v pdftotext >/dev/null 2>&1 || ! command -v pdfinfo >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y --no-install-recommends poppler-utils >/dev/null
fi

read -r -a files <<<"${PDFS:-}"
if [ ${#files[@]} -eq 0 ]; then
  while IFS= read -r f; do
    pages=$(pdfinfo "$f" 2>/dev/null | awk '/^Pages:/ { print $2 }')
    [ "${pages:-0}" -gt 1 ] && files+=("$f")
  done < <(find /usr/share/doc -name '*.pdf' -type f 2>/dev/null | sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "no multi-page PDF found; name some in PDFS" >&2
  exit 1
fi

ninja -C "$build" -j2 pdf_extract_bench hollowmere-extract >/dev/null
export BRACKEN_EXTRACT_HELPER="$build/hollowmere-extract"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== load: $(uptime)"
echo "== helper (a process per document) vs pdftotext: median of $runs runs each, alternating"
"$build/bench/pdf_extract_bench" compare "$runs" "${files[@]}"

echo "== hostile PDF"
if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 is needed to write the hostile PDF; skipped"
  exit 0
fi
python3 - "$work/hostile.pdf" <<'PY'
import random, sys, zlib

# 200 MB of "(xy) Tj 0 0 Td": every string is drawn at the start of the same line.
# A new random pair of letters every 120 strings brings the file to some 700 KB.
rng = random.Random(7)
pairs = [bytes([a, b]) for a in range(65, 91) for b in range(97, 123)]
z = zlib.compressobj(9)
parts = [z.compress(b"BT /F1 12 Tf 72 720 Td\n")]
written = 0
while written < 200_000_000:
    block = (b"(" + rng.choice(pairs) + b") Tj 0 0 Td\n") * 120
    parts.append(z.compress(block))
    written += len(block)
parts += [z.compress(b"ET\n"), z.flush()]
content = b"".join(parts)

objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >>"
    b" /Contents 5 0 R >>",
    b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
]
pdf = bytearray(b"%PDF-1.7\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(pdf)
print(f"written: {len(pdf)} bytes, content stream {written} bytes inflated")
PY
if [ "${HOSTILE_PEER:-0}" = 1 ]; then
  "$build/bench/pdf_extract_bench" hostile "$work/hostile.pdf" peer "${HOSTILE_PEER_SECONDS:-600}"
else
  "$build/bench/pdf_extract_bench" hostile "$work/hostile.pdf"
  echo "(HOSTILE_PEER=1 runs pdftotext on it as well)"
fi
