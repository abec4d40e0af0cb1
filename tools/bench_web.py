#!/usr/bin/python3
"""The home page's figures, run by tools/bench_web.sh inside the service's
namespace: how long an announcement takes from the wire to an open page, and
what open pages cost the service.

  bench_web.py --url URL --pid PID [--iface eth0] [--epc 0xAA] [--seconds S] [--pages N]

Latency: each announcement (ESV 0x73) of EPC is caught as it arrives on the
interface (a packet socket) and matched, by sender and value, with the
"values" event that brings it to a page's stream. Cost: the service's CPU
time (/proc/PID/stat) over S seconds with no page open, then with N pages
reading the stream.
"""
import argparse
import json
import os
import selectors
import socket
import struct
import time
import urllib.parse

SO_TIMESTAMPNS = 35  # Linux's, which Python's socket module does not name


def open_stream(url):
    parts = urllib.parse.urlsplit(url)
    sock = socket.create_connection((parts.hostname, parts.port or 80))
    path = parts.path.rstrip("/") + "/api/stream"
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {parts.netloc}\r\nAccept: text/event-stream\r\n\r\n".encode())
    sock.setblocking(False)
    return sock


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def latency(args):
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
    sniff.bind((args.iface, 0))
    # The kernel's time of arrival, not when this script got round to it.
    sniff.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sniff.setblocking(False)
    stream = open_stream(args.url)
    chosen = selectors.DefaultSelector()
    chosen.register(sniff, selectors.EVENT_READ)
    chosen.register(stream, selectors.EVENT_READ)
    epc = int(args.epc, 16)
    wire = {}
    samples = []
    buffered = b""
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        for key, _ in chosen.select(0.2):
            now = time.time()
            if key.fileobj is sniff:
                packet, ancillary, _, _ = sniff.recvmsg(2048, 64)
                for level, kind, data in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = struct.unpack("qq", data[:16])
                        now = seconds + nanoseconds / 1e9
                header = (packet[0] & 0x0F) * 4
                if len(packet) < header + 8 + 14 or packet[9] != 17:
                    continue
                dport = struct.unpack("!H", packet[header + 2:header + 4])[0]
                frame = packet[header + 8:]
                if dport != 3610 or frame[10] != 0x73:
                    continue
                source = socket.inet_ntoa(packet[12:16])
                at, left = 12, frame[11]
                while left > 0 and at + 2 <= len(frame):
                    size = frame[at + 1]
                    if frame[at] == epc:
                        # Only a node's latest announcement is waited for.
                        wire[source] = (frame[at + 2:at + 2 + size].hex().upper(), now)
                    at += 2 + size
                    left -= 1
            else:
                data = stream.recv(65536)
                if not data:
                    return samples
                buffered += data
                while b"\n\n" in buffered:
                    event, buffered = buffered.split(b"\n\n", 1)
                    text = event.decode(errors="replace")
                    if "event: values" not in text:
                        continue
                    payload = text.split("data: ", 1)[1].split("\r\n", 1)[0]
                    try:
                        message = json.loads(payload.split("\n")[0])
                    except ValueError:
                        continue
                    for prop in message.get("properties", []):
                        latest = wire.get(message["address"])
                        if prop.get("epc") == f"0x{epc:02X}" and latest and latest[0] == prop.get("edt"):
                            samples.append((now - latest[1]) * 1000)
                            del wire[message["address"]]
    stream.close()
    return samples


def cost(args, pages):
    streams = [open_stream(args.url) for _ in range(pages)]
    chosen = selectors.DefaultSelector()
    for s in streams:
        chosen.register(s, selectors.EVENT_READ)
    time.sleep(1)  # the streams opened; the measure starts
    before = cpu_seconds(args.pid)
    start = time.monotonic()
    while time.monotonic() - start < args.seconds:
        for key, _ in chosen.select(0.2):
            key.fileobj.recv(65536)
    used = cpu_seconds(args.pid) - before
    elapsed = time.monotonic() - start
    for s in streams:
        s.close()
    return used / elapsed * 100


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--iface", default="eth0")
    parser.add_argument("--epc", default="0xAA")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--pages", type=int, default=50)
    args = parser.parse_args()
    samples = latency(args)
    idle = cost(args, 0)
    busy = cost(args, args.pages)
    print(json.dumps({
        "announcements": len(samples),
        "latency_ms_p50": round(percentile(samples, 50), 2) if samples else None,
        "latency_ms_p99": round(percentile(samples, 99), 2) if samples else None,
        "latency_ms_max": round(max(samples), 2) if samples else None,
        "cpu_percent_no_page": round(idle, 3),
        f"cpu_percent_{args.pages}_pages": round(busy, 3),
        f"cpu_percent_of_{args.pages}_pages": round(busy - idle, 3),
    }))


if __name__ == "__main__":
    main()
