#!/usr/bin/python3
"""An FTP server for the diagnostics upload tests (Debian's python3-pyftpdlib).

    ftp_server.py --root DIR --user NAME --password SECRET [--port 0]
                  [--tls-cert FILE --tls-key FILE]

One user, who may write into DIR. With --tls-*, explicit FTPS: the client must upgrade with
AUTH TLS and protect the data channel too. Prints "listening <port>" on standard output once it
serves, and ends when its standard input closes, so it never outlives the test that started it.
"""

import argparse
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class TlsDataHandler(TLS_DTPHandler):
    """curl secures a passive data connection as soon as it is open, before it sends STOR;
    pyftpdlib takes data that arrives before a transfer command for a dropped connection and
    closes it. Until the command comes, only the TLS handshake is read."""

    def readable(self):
        if not self.receive and not self._initialized:
            return self._ssl_accepting or self._ssl_want_read
        return super().readable()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmw")
    if args.tls_cert:
        handler = type("Handler", (TLS_FTPHandler,), {})
        handler.certfile = args.tls_cert
        handler.keyfile = args.tls_key
        handler.tls_control_required = True
        handler.tls_data_required = True
        handler.dtp_handler = TlsDataHandler
    else:
        handler = type("Handler", (FTPHandler,), {})
    handler.authorizer = authorizer
    # A refused login is answered at once (pyftpdlib waits three seconds by default).
    handler.auth_failed_timeout = 0.05
    handler.passive_ports = None

    server = FTPServer(("127.0.0.1", args.port), handler)
    print(f"listening {server.address[1]}", flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
