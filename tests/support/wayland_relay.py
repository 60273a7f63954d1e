#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# A Wayland relay for the portal tests: listens on a socket of its own and passes every
# client's messages (and file descriptors) to the compositor's socket and back unchanged,
# apart from two edits a test can ask for:
#
#   --hide INTERFACE   the compositor's global of that interface is not announced to clients
#                      (a desktop that keeps its capture protocol to itself, so a client has
#                      to go through the desktop portal);
#   --dmabuf-line      each zwlr_screencopy_frame_v1 offer gets a linux_dmabuf line (same
#                      format and size as its shared-memory line) before buffer_done.
#
# Why --dmabuf-line: xdg-desktop-portal-wlr 0.7.0 refuses to start a screencast when the
# compositor's screencopy (version 3) offers no DMA-BUF format, and a headless sway without a
# GPU offers shared memory only. With the line added the portal goes on; it has no GBM
# device here, so it offers its PipeWire consumers shared-memory buffers and fills them with
# sway's own pictures through screencopy's shared-memory copy. Nothing else is changed.
#
# Prints "ready" once it listens. Ends with its parent (SIGTERM).
import argparse
import array
import os
import select
import socket
import struct

SCREENCOPY_MANAGER = b"zwlr_screencopy_manager_v1"
FRAME_BUFFER, FRAME_LINUX_DMABUF, FRAME_BUFFER_DONE = 0, 5, 6
WL_SHM_TO_DRM = {0: 0x34325241, 1: 0x34325258}  # ARGB8888 -> AR24, XRGB8888 -> XR24


class Link:
    """One client and its own connection to the compositor."""

    def __init__(self, client, upstream):
        self.client, self.upstream = client, upstream
        self.bufs = {client: b"", upstream: b""}
        self.fds = {client: [], upstream: []}
        self.registries, self.managers, self.frames = set(), set(), {}
        self.hidden_names = set()

    def peer(self, s):
        return self.upstream if s is self.client else self.client


def string_arg(msg, off):
    n = struct.unpack_from("=I", msg, off)[0]
    return bytes(msg[off + 4:off + 4 + max(n - 1, 0)]), off + 4 + ((n + 3) & ~3)


def edit(link, from_client, data, opts):
    """Complete messages of data, edited; the rest stays buffered."""
    out = bytearray()
    while len(data) >= 8:
        obj, word = struct.unpack_from("=II", data, 0)
        size, op = word >> 16, word & 0xFFFF
        if size < 8 or len(data) < size:
            break
        msg, data = bytearray(data[:size]), data[size:]
        keep = True
        try:
            if from_client:
                if obj == 1 and op == 1:  # wl_display.get_registry
                    link.registries.add(struct.unpack_from("=I", msg, 8)[0])
                elif obj in link.registries and op == 0:  # wl_registry.bind
                    iface, off = string_arg(msg, 12)
                    if iface == SCREENCOPY_MANAGER:
                        link.managers.add(struct.unpack_from("=I", msg, off + 4)[0])
                elif obj in link.managers and op in (0, 1):  # capture_output(_region)
                    link.frames[struct.unpack_from("=I", msg, 8)[0]] = None
            else:
                if obj == 1 and op == 1:  # wl_display.delete_id
                    link.frames.pop(struct.unpack_from("=I", msg, 8)[0], None)
                elif obj in link.registries and op == 0:  # wl_registry.global
                    name = struct.unpack_from("=I", msg, 8)[0]
                    iface, _ = string_arg(msg, 12)
                    if iface.decode(errors="replace") in opts.hide:
                        link.hidden_names.add(name)
                        keep = False
                elif obj in link.registries and op == 1:  # wl_registry.global_remove
                    keep = struct.unpack_from("=I", msg, 8)[0] not in link.hidden_names
                elif obj in link.frames and op == FRAME_BUFFER and size >= 24:
                    fmt, w, h = struct.unpack_from("=III", msg, 8)
                    link.frames[obj] = (WL_SHM_TO_DRM.get(fmt, fmt), w, h)
                elif obj in link.frames and op == FRAME_BUFFER_DONE and opts.dmabuf_line and link.frames[obj]:
                    out += struct.pack("=IIIII", obj, (20 << 16) | FRAME_LINUX_DMABUF, *link.frames[obj])
        except struct.error:
            pass  # a message too short for its kind: passed on as it is
        if keep:
            out += msg
    return bytes(out), data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--hide", action="append", default=[])
    ap.add_argument("--dmabuf-line", action="store_true")
    opts = ap.parse_args()
    try:
        os.unlink(opts.listen)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(opts.listen)
    server.listen(16)
    print("ready", flush=True)
    links = {}
    while True:
        readable, _, _ = select.select([server] + list(links), [], [])
        for s in readable:
            if s is server:
                client, _ = server.accept()
                upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    upstream.connect(opts.upstream)
                except OSError:
                    client.close()
                    continue
                link = Link(client, upstream)
                links[client] = links[upstream] = link
                continue
            link = links.get(s)
            if link is None:
                continue
            try:
                data, anc, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(253 * 4))
            except OSError:
                data, anc = b"", []
            for level, kind, d in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fds = array.array("i")
                    fds.frombytes(d[:len(d) - len(d) % fds.itemsize])
                    link.fds[s] += list(fds)
            if not data:
                for x in (link.client, link.upstream):
                    links.pop(x, None)
                    x.close()
                for f in link.fds[link.client] + link.fds[link.upstream]:
                    os.close(f)
                continue
            out, link.bufs[s] = edit(link, s is link.client, link.bufs[s] + data, opts)
            fds = link.fds[s]
            # File descriptors travel with the bytes of complete messages (never alone).
            if out:
                anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds).tobytes())] if fds else []
                try:
                    link.peer(s).sendmsg([out], anc)
                except OSError:
                    pass
                for f in fds:
                    os.close(f)
                link.fds[s] = []


if __name__ == "__main__":
    main()
