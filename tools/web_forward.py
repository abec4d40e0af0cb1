#!/usr/bin/python3
"""Forwards 127.0.0.1:PORT of this machine to 127.0.0.1:PORT inside a network
namespace, for make demo WEB=1: nothing listens beyond this machine's loopback.

  web_forward.py NAMESPACE PORT

It binds the loopback here, then runs itself again inside the namespace with
that socket inherited (a socket keeps the namespace it was made in), and there
joins every accepted connection to the service's port. Bounded: at most 64
connections at once, 64 KiB in flight per direction.
"""
import os
import selectors
import socket
import sys

CONNECTIONS_MAX = 64
CHUNK = 64 * 1024


def relay(listener, port):
    chosen = selectors.DefaultSelector()
    chosen.register(listener, selectors.EVENT_READ)
    peer_of = {}
    while True:
        for key, _ in chosen.select():
            sock = key.fileobj
            if sock is listener:
                client, _ = listener.accept()
                if len(peer_of) >= 2 * CONNECTIONS_MAX:
                    client.close()
                    continue
                service = socket.create_connection(("127.0.0.1", port), timeout=5)
                service.settimeout(None)
                peer_of[client] = service
                peer_of[service] = client
                chosen.register(client, selectors.EVENT_READ)
                chosen.register(service, selectors.EVENT_READ)
                continue
            peer = peer_of.get(sock)
            try:
                data = sock.recv(CHUNK)
                if data:
                    peer.sendall(data)
                    continue
            except OSError:
                pass
            for end in (sock, peer):
                chosen.unregister(end)
                peer_of.pop(end, None)
                end.close()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        listener = socket.socket(fileno=int(sys.argv[2]))
        relay(listener, int(sys.argv[3]))
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    namespace, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    os.set_inheritable(listener.fileno(), True)
    os.execvp("ip", ["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__),
                     "--inside", str(listener.fileno()), str(port)])
    return 1


if __name__ == "__main__":
    sys.exit(main())
