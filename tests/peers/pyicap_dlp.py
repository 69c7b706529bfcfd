"""A small DLP service on the pyicap framework (PyPI), for interoperability tests.

Serves REQMOD at /dlp_fast and /dlp_full (and OPTIONS at both): a body holding "CONFIDENTIAL" or
the test card number 4111 1111 1111 1111 is blocked with an HTTP 403 page; anything else passes
(204 when the client allows it, else the request echoed unchanged). Its OPTIONS answers are
pyicap's own: no Encapsulated header.

With a PREVIEW size its OPTIONS answers ask for a preview of every type (Preview, Transfer-Preview:
*): a preview that holds a match is blocked at once, without the rest ("decided" is printed);
otherwise it asks for the rest with 100 Continue ("continued").

usage: pyicap_dlp.py PORT [OPTIONS_TTL [PREVIEW]]   (prints "listening" once ready, "OPTIONS" for
each)
"""
import collections
import collections.abc
import re
import socketserver
import sys

# pyicap 1.0b1 names collections.Callable, which Python 3.10 moved to collections.abc only.
collections.Callable = collections.abc.Callable

from pyicap import BaseICAPRequestHandler, ICAPServer  # noqa: E402

SENSITIVE = re.compile(rb"CONFIDENTIAL|4111[ -]?1111[ -]?1111[ -]?1111")
OVERLAP = 32  # bytes kept between chunks, so a match across two chunks is found
BLOCK_PAGE = b"<html><body><h1>Blocked by the test DLP server</h1></body></html>"


class ThreadingICAPServer(socketserver.ThreadingMixIn, ICAPServer):
    daemon_threads = True


class Handler(BaseICAPRequestHandler):
    options_ttl = b"60"
    preview_size = None

    def _options(self):
        print("OPTIONS", flush=True)  # counted by the tests
        self.set_icap_response(200)
        self.set_icap_header(b"Methods", b"REQMOD")
        self.set_icap_header(b"Service", b"veltrane pyicap test DLP")
        self.set_icap_header(b"ISTag", b'"pyicap-dlp-1"')
        self.set_icap_header(b"Max-Connections", b"64")
        self.set_icap_header(b"Options-TTL", self.options_ttl)
        self.set_icap_header(b"Allow", b"204")
        if self.preview_size is not None:
            self.set_icap_header(b"Preview", self.preview_size)
            self.set_icap_header(b"Transfer-Preview", b"*")
        self.send_headers(False)

    def _reqmod(self):
        tail = b""
        hit = False
        body = []
        keep = b"204" not in self.allow
        in_preview = self.preview is not None and not self.ieof
        while True:
            chunk = self.read_chunk()
            if chunk == b"":
                if in_preview and not self.ieof and not hit:
                    # The preview says nothing yet: the rest is asked for.
                    in_preview = False
                    print("continued", flush=True)
                    self.cont()
                    continue
                break
            if keep:
                body.append(chunk)
            if not hit:
                window = tail + chunk
                hit = SENSITIVE.search(window) is not None
                tail = window[-OVERLAP:]
        if hit and in_preview and not self.ieof:
            print("decided", flush=True)
        if hit:
            self.set_icap_response(200)
            self.set_icap_header(b"ISTag", b'"pyicap-dlp-1"')
            self.set_enc_status(b"HTTP/1.1 403 Forbidden")
            self.set_enc_header(b"Content-Type", b"text/html")
            self.set_enc_header(b"Content-Length", str(len(BLOCK_PAGE)).encode())
            self.send_headers(True)
            self.write_chunk(BLOCK_PAGE)
            self.write_chunk(b"")
            return
        if not keep:
            self.set_icap_response(204)
            self.set_icap_header(b"ISTag", b'"pyicap-dlp-1"')
            self.send_headers(False)
            return
        # The request echoed unchanged.
        self.set_icap_response(200)
        self.set_icap_header(b"ISTag", b'"pyicap-dlp-1"')
        self.set_enc_request(b" ".join(self.enc_req))
        for k, values in self.enc_req_headers.items():
            for v in values:
                self.set_enc_header(k, v)
        self.send_headers(True)
        for part in body:
            self.write_chunk(part)
        self.write_chunk(b"")

    dlp_fast_OPTIONS = _options
    dlp_full_OPTIONS = _options
    dlp_fast_REQMOD = _reqmod
    dlp_full_REQMOD = _reqmod

    def log_message(self, format, *args):  # quiet: the tests read no access log
        pass


def main():
    port = int(sys.argv[1])
    if len(sys.argv) > 2:
        Handler.options_ttl = sys.argv[2].encode()
    if len(sys.argv) > 3:
        Handler.preview_size = sys.argv[3].encode()
    server = ThreadingICAPServer(("127.0.0.1", port), Handler)
    print("listening", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
