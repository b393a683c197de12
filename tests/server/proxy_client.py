#!/usr/bin/env python3
"""A client of natdetect-server for the load balancer lab (proxy_lab.sh), run
inside its namespaces. Every wait is bounded; every socket is closed.

  proxy_client.py query SERVER PORT SOURCE KEY
      an address query from SOURCE; prints "ANSWERED_IP ANSWERED_PORT OWN_IP
      OWN_PORT"; exit 0 only when the answer names this connection's own end
  proxy_client.py connect SERVER PORT SOURCE KEY [DIAL_PORT]
      a connect-back request asking for the outcome, for a port listened on at
      SOURCE (or DIAL_PORT, not listened on); prints "OUTCOME PEER" (PEER the
      address the connect-back came from, "-" when none came)
  proxy_client.py raw SERVER PORT SOURCE HEX
      sends the bytes; prints "silent" when the server closes without sending
      anything, else the first line it sent
  proxy_client.py rate SERVER PORT SOURCE KEY COUNT
      COUNT address queries, one per connection; prints "STATUS=N ..." counts
  proxy_client.py get URL OUT
      an HTTP GET (the metrics); writes the body to OUT
"""
import hashlib
import json
import socket
import sys
import time
import urllib.request

WAIT_S = 10


def token(key, path):
    expiry = str(int(time.time()) + 3600)
    digest = hashlib.md5((key + "&" + expiry + "&" + path).encode()).hexdigest()
    return digest[12:20] + expiry


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def open_from(server, port, source):
    sock = socket.socket(family_of(server), socket.SOCK_STREAM)
    sock.settimeout(WAIT_S)
    sock.bind((source, 0))
    sock.connect((server, port))
    return sock


def read_answer(sock):
    """status, body of one answer (by its Content-Length); (0, "") when closed."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return 0, ""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    return int(head.split(b" ")[1]), body.decode(errors="replace")


def get(sock, target):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: natdetect-svc.lab\r\n\r\n" % target).encode())
    return read_answer(sock)


def query(server, port, source, key):
    with open_from(server, port, source) as sock:
        own = sock.getsockname()
        status, body = get(sock, "/get_addr?upt=" + token(key, "/get_addr"))
    answer = json.loads(body) if status == 200 else {"ip": "-", "port": 0}
    print(answer["ip"], answer["port"], own[0], own[1])
    return 0 if (answer["ip"], answer["port"]) == (own[0], own[1]) else 1


def connect(server, port, source, key, dial_port=None):
    listener = None
    if dial_port is None:
        listener = socket.socket(family_of(source), socket.SOCK_STREAM)
        listener.bind((source, 0))
        listener.listen(4)
        listener.settimeout(WAIT_S)
        dial_port = listener.getsockname()[1]
    with open_from(server, port, source) as sock:
        status, body = get(sock, "/tcpconn?http_port=%d&upt=%s&outcome=1" % (int(dial_port), token(key, "/tcpconn")))
    outcome = json.loads(body).get("outcome", "-") if status == 200 else "status-%d" % status
    peer = "-"
    if listener is not None:
        try:
            conn, address = listener.accept()
            peer = address[0]
            conn.close()
        except socket.timeout:
            pass
        listener.close()
    print(outcome, peer)
    return 0


def raw(server, port, source, hex_bytes):
    with open_from(server, port, source) as sock:
        sock.sendall(bytes.fromhex(hex_bytes))
        try:
            data = sock.recv(4096)
        except ConnectionResetError:
            data = b""
    print("silent" if not data else data.split(b"\r\n")[0].decode(errors="replace"))
    return 0


def rate(server, port, source, key, count):
    counts = {}
    for _ in range(int(count)):
        with open_from(server, port, source) as sock:
            status, _ = get(sock, "/get_addr?upt=" + token(key, "/get_addr"))
        counts[status] = counts.get(status, 0) + 1
    print(" ".join("%d=%d" % item for item in sorted(counts.items())))
    return 0


def fetch(url, out):
    with urllib.request.urlopen(url, timeout=WAIT_S) as answer, open(out, "wb") as sink:
        sink.write(answer.read())
    return 0


def main(argv):
    mode, args = argv[1], argv[2:]
    if mode == "get":
        return fetch(*args)
    server, port, source = args[0], int(args[1]), args[2]
    handlers = {"query": query, "connect": connect, "raw": raw, "rate": rate}
    return handlers[mode](server, port, source, *args[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
