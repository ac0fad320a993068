#!/usr/bin/env bash
# Text recognition of scanned pages (bench/ocr_bench.cpp), side by side in one run:
#   1. pages per second of the extraction helper on page images against the
#      tesseract program on the same images, one thread each;
#   2. the helper's page renderer against pdftoppm, on an image-only PDF;
#   3. a PDF with a text layer on all of its pages read with recognition off and on.
#
#   bench/ocr_bench.sh [BUILD_DIR]
#     RUNS (default 3)          rounds of 1 and 2; TEXT_RUNS (default 21) of 3
#     SCAN_PAGES (default 6)    page images recognised in each round
#     TEXT_PAGES (default 500)  pages of the PDF of 3
#
# The pages are written with python3 as a PDF of 40 lines of Helvetica each (the
# wording of a preparedness manual, shuffled), rendered by pdftoppm at 300 dpi
# grey as a scanner makes them, and wrapped into an image-only PDF by img2pdf.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
runs="${RUNS:-3}"
text_runs="${TEXT_RUNS:-21}"
scan_pages="${SCAN_PAGES:-6}"
text_pages="${TEXT_PAGES:-500}"

for tool in tesseract pdftoppm img2pdf python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: run scripts/setup-deps.sh" >&2; exit 1; }
done
ninja -C "$build" -j2 ocr_bench hollowmere-extract >/dev/null
export BRACKEN_EXTRACT_HELPER="$build/hollowmere-extract"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 - "$work/text.pdf" "$text_pages" <<'PY'
import random, sys
words = ("boil the water for one minute before drinking keep the first aid kit dry and cool "
         "a tourniquet goes above the wound never on a joint check the torch batteries every month "
         "store food in sealed tins away from damp and light write down the time of every dose").split()
rng = random.Random(11)
pages = int(sys.argv[2])
objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
           b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"]
kids = []
for _ in range(pages):
    lines = [" ".join(rng.choice(words) for _ in range(11)).capitalize() + "." for _ in range(40)]
    content = b"BT /F1 11 Tf 14 TL 60 780 Td\n" + b"".join(b"(" + l.encode() + b") '\n" for l in lines) + b"ET\n"
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream")
    objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
                   b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (len(objects)))
    kids.append(len(objects))
objects[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
pdf = bytearray(b"%PDF-1.7\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(pdf))
    pdf += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(pdf)
pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
pdf += b"".join(b"%010d 00000 n \n" % o for o in offsets)
pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(pdf)
PY
pdftoppm -r 300 -gray -png -f 1 -l "$scan_pages" "$work/text.pdf" "$work/scan"
img2pdf "$work"/scan-*.png -o "$work/scan.pdf"

echo "== load: $(uptime)"
echo "== recognition: helper vs tesseract on $scan_pages page images (300 dpi grey PNG)"
"$build/bench/ocr_bench" recognise "$runs" "$work"/scan-*.png
echo "== rendering: renderer vs pdftoppm on the image-only PDF"
"$build/bench/ocr_bench" render "$runs" "$work/scan.pdf"
echo "== a $text_pages-page PDF with a text layer: recognition off vs on"
"$build/bench/ocr_bench" text "$text_runs" "$work/text.pdf"
