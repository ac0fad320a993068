#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

Seeds are small valid inputs (and a few near misses) from which libFuzzer starts;
run this again only to change them."""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def request(method, target, body=None, headers=()):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1:8000"]
    lines += list(headers)
    if body is not None:
        lines += ["Content-Type: application/json", f"Content-Length: {len(body.encode())}"]
    return "\r\n".join(lines) + "\r\n\r\n" + (body or "")


def http_seeds():
    put("http_request", "settings", request("PUT", "/api/settings",
        '{"system_prompt": "Be brief.", "temperature": 0.2, "max_tokens": 512, "context_length": 4096, '
        '"top_k_passages": 5, "use_knowledge_base": false, "theme": "light"}'))
    put("http_request", "settings_wrapped", request("PUT", "/api/settings", '{"max_tokens": 4294967312}'))
    put("http_request", "chat", request("POST", "/api/chat",
        '{"content": "How do I purify water?", "conversation_id": null}'))
    put("http_request", "conversation", request("POST", "/api/conversations", '{"title": "Caf\\u00e9"}'))
    put("http_request", "rename", request("PATCH", "/api/conversations/0123abcd", '{"title": ""}'))
    put("http_request", "load", request("POST", "/api/models/load", '{"model_id": "gemma-2-2b-it"}'))
    put("http_request", "zim", request("POST", "/api/kb/zim/download", '{"zim_id": "wikipedia_en_simple"}'))
    put("http_request", "reference", request("POST", "/api/kb/reference/add", '{"paths": ["/home/a/docs", 5]}'))
    put("http_request", "search", request("GET", "/api/kb/search?q=water%20filter&k=3"))
    put("http_request", "delete_ref", request("DELETE", "/api/kb/reference?path=%2Fhome%2Fa"))
    chunked = '{"title": "t"}'
    put("http_request", "chunked",
        "POST /api/conversations HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        f"Transfer-Encoding: chunked\r\n\r\n{len(chunked):x}\r\n{chunked}\r\n0\r\n\r\n")
    shell = "Origin: http://localhost:5173"
    put("http_request", "origin_allowed", request("POST", "/api/chat", '{"content": "Hi"}', [shell]))
    put("http_request", "origin_foreign", request("GET", "/api/health", None, ["Origin: http://evil.example"]))
    put("http_request", "preflight", request("OPTIONS", "/api/settings", None,
        [shell, "Access-Control-Request-Method: PUT", "Access-Control-Request-Headers: content-type"]))
    put("http_request", "preflight_foreign", request("OPTIONS", "/api/chat", None,
        ["Origin: http://evil.example", "Access-Control-Request-Method: POST"]))
    put("http_request", "two_hosts", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n")


def docx(body_xml, doctype=""):
    ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    document = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>{doctype}'
                f'<w:document xmlns:w="{ns}"><w:body>{body_xml}</w:body></w:document>')
    out = io.BytesIO()
    def member(name):  # a fixed time, so the seeds are the same on every run
        return zipfile.ZipInfo(name, date_time=(2025, 1, 31, 8, 15, 42))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(member("[Content_Types].xml"), '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>',
                   zipfile.ZIP_DEFLATED)
        z.writestr(member("word/document.xml"), document, zipfile.ZIP_DEFLATED)
    return out.getvalue()


def docx_seeds():
    p = lambda *runs: "<w:p>" + "".join(f"<w:r><w:t>{r}</w:t></w:r>" for r in runs) + "</w:p>"
    put("docx", "plain", docx(p("Boil water ", "for one minute.") + p("Second paragraph")))
    put("docx", "textbox", docx("<w:p><w:r><w:t>outer</w:t></w:r><w:r><w:pict><w:txbxContent>"
                                + p("inner") + "</w:txbxContent></w:pict></w:r></w:p>"))
    put("docx", "doctype", docx(p("x"), '<!DOCTYPE d [<!ENTITY e "boom">]>'))


def zip_of(members):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            method = zipfile.ZIP_STORED if name == "mimetype" else zipfile.ZIP_DEFLATED
            z.writestr(zipfile.ZipInfo(name, date_time=(2025, 1, 31, 8, 15, 42)), data, method)
    return out.getvalue()


def book_seeds():
    # The first byte picks the reader: 0 EPUB, 1 OpenDocument, 2 HTML, 3 XHTML.
    container = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:'
                 'container"><rootfiles><rootfile full-path="OEBPS/book.opf" media-type="application/oebps-package'
                 '+xml"/></rootfiles></container>')
    package = ('<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><manifest>'
               '<item id="a" href="a.xhtml" media-type="application/xhtml+xml"/>'
               '<item id="b" href="sub/b%20c.xhtml#x" media-type="application/xhtml+xml"/></manifest>'
               '<spine><itemref idref="a"/><itemref idref="b"/><itemref idref="none"/></spine></package>')
    chapter = ('<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml">'
               '<head><title/></head><body><h1>Water</h1><p>Boil &amp; cool.</p><ul><li>one</li></ul></body></html>')
    encryption = ('<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/'
                  '2001/04/xmlenc#"><enc:EncryptedData><enc:CipherData><enc:CipherReference URI="OEBPS/sub/b c.xhtml"/>'
                  '</enc:CipherData></enc:EncryptedData></encryption>')
    members = [("mimetype", "application/epub+zip"), ("META-INF/container.xml", container),
               ("OEBPS/book.opf", package), ("OEBPS/a.xhtml", chapter), ("OEBPS/sub/b c.xhtml", chapter)]
    put("book", "epub", b"\x00" + zip_of(members))
    put("book", "epub_encrypted", b"\x00" + zip_of(members + [("META-INF/encryption.xml", encryption)]))
    content = ('<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:'
               'office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>'
               '<text:h>Knots</text:h><text:p>Tie<text:s text:c="2"/>a<text:tab/>bowline<text:note><text:note-body>'
               '<text:p>note</text:p></text:note-body></text:note></text:p></office:text></office:body>'
               '</office:document-content>')
    put("book", "odt", b"\x01" + zip_of([("mimetype", "application/vnd.oasis.opendocument.text"),
                                          ("content.xml", content)]))
    put("book", "html", b"\x02<meta charset=windows-1252><p>caf\xe9 &eacute; <b>bold</p><script>x</script>"
        b"<pre>a\n b</pre><table><tr><td>c</td></tr></table>")
    put("book", "html_utf16", b"\x02\xff\xfe<\x00p\x00>\x00H\x00i\x00")
    put("book", "xhtml", b"\x03" + chapter.encode())


def snippet_seeds():
    tail = b"\x90\x01\x00\x10"  # the two sizes, read from the end
    put("snippet", "article", b"<html><head><title>Water</title><style>p{}</style></head><body><h1>Water</h1>"
        b"<p>Boil water for one minute &amp; let it cool.</p><script>x()</script><p>Caf\xc3\xa9</p></body></html>"
        + tail)
    put("snippet", "broken", b"<div><p>unclosed <b>bold <i>mixed</p></div>\xff\xfe text" + tail)


def gguf_kv_string(key, value):
    k = key.encode()
    v = value.encode()
    return struct.pack("<Q", len(k)) + k + struct.pack("<I", 8) + struct.pack("<Q", len(v)) + v


def gguf_kv_u32(key, value):
    k = key.encode()
    return struct.pack("<Q", len(k)) + k + struct.pack("<I", 4) + struct.pack("<I", value)


def gguf_kv_tokens(key, tokens):
    k = key.encode()
    out = struct.pack("<Q", len(k)) + k + struct.pack("<I", 9) + struct.pack("<IQ", 8, len(tokens))
    for t in tokens:
        b = t.encode()
        out += struct.pack("<Q", len(b)) + b
    return out


def gguf(kvs):
    return b"GGUF" + struct.pack("<IQQ", 3, 0, len(kvs)) + b"".join(kvs)


def gguf_seeds():
    base = [gguf_kv_string("general.architecture", "llama"), gguf_kv_u32("llama.block_count", 2)]
    put("gguf", "minimal", gguf(base))
    put("gguf", "vocab", gguf(base + [gguf_kv_tokens("tokenizer.ggml.tokens", ["<unk>", "<s>", "</s>", "a", "a"])]))
    put("gguf", "experts", gguf(base + [gguf_kv_u32("llama.expert_count", 8), gguf_kv_u32("llama.expert_used_count", 0)]))
    put("gguf", "rope", gguf(base + [gguf_kv_string("llama.rope.scaling.type", "yarn")]))


def zim_seeds():
    url = "https://download.kiwix.org/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-05.zim"
    listing = ('<a href="wikipedia_en_simple_all_nopic_2025-12.zim">x</a>'
               '<a href="wikipedia_en_simple_all_nopic_2026-06.zim">x</a>'
               '<a href="wikipedia_en_simple_all_nopic_2026-06.zim.sha256">x</a>')
    # FuzzedDataProvider strings end at a backslash followed by another character.
    put("zim_listing", "listing", url + "\\x" + listing[:70] + "\\x" + listing[70:])
    put("zim_listing", "undated", "https://download.kiwix.org/zim/wikipedia/other.zim\\xwikipedia_2026-01.zim")


def zim_content_seeds():
    """Small archives from the project's own ZIM writer (build it first: make build)."""
    import subprocess
    import tempfile
    make_zim = os.path.join(HERE, "..", "build", "tools", "make-zim")
    for name, articles in (("one_article", "1"), ("three_articles", "3")):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "seed.zim")
            subprocess.run([make_zim, out, articles, "--no-index"], check=True, stdout=subprocess.DEVNULL)
            with open(out, "rb") as f:
                put("zim_content", name, f.read())


def png(width, height, row):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    idat = zlib.compress(b"".join(b"\x00" + row for _ in range(height)))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def tiff(pages):
    """An uncompressed grey little-endian TIFF, one IFD per (width, height, pixels)."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    link = 4  # where the offset of the next IFD goes
    for width, height, pixels in pages:
        strip = len(out)
        out += pixels
        ifd = len(out)
        struct.pack_into("<I", out, link, ifd)
        entries = [(256, 4, width), (257, 4, height), (258, 3, 8), (259, 3, 1), (262, 3, 1),
                   (273, 4, strip), (277, 3, 1), (278, 4, height), (279, 4, len(pixels))]
        out += struct.pack("<H", len(entries))
        for tag, kind, value in entries:
            out += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
        link = len(out)
        out += b"\x00\x00\x00\x00"
    return bytes(out)


def page_image_seeds():
    put("page_image", "png", png(16, 8, bytes(range(0, 256, 16))))
    put("page_image", "tiff_two_pages", tiff([(8, 4, bytes(32)), (4, 4, b"\xff" * 16)]))
    put("page_image", "tiff_claims_huge", tiff([(200000, 200000, bytes(16))]))


if __name__ == "__main__":
    http_seeds()
    docx_seeds()
    book_seeds()
    snippet_seeds()
    gguf_seeds()
    zim_seeds()
    zim_content_seeds()
    page_image_seeds()
