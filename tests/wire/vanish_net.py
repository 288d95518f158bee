"""A client network of its own, so a terminal can vanish for real.

A network namespace is joined to this host by a veth pair; clients opened in
it reach the server through the host's end of the pair. `vanish()` takes the
namespace's end down: from then on every packet to those clients is lost,
and they send nothing, no FIN and no RST, as when a terminal loses power or
its network. Needs root (the tests run as root); skips otherwise.

    with VanishingNet() as net:
        c = net.client(srv)          # a velmar.Client from 10.x.y.2
        ...
        net.vanish()
"""

import ctypes
import itertools
import os
import random
import socket
import subprocess

import pytest

import velmar

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_count = itertools.count(1)


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def _address_taken(prefix):
    return prefix in _ip("-4", "-o", "addr", "show").stdout


class VanishingNet:
    def __init__(self):
        n = next(_count)
        self.ns = f"velmar-vanish-{os.getpid()}-{n}"
        self.outer = f"vv{os.getpid() % 1000000}o{n}"
        self.inner = f"vv{os.getpid() % 1000000}i{n}"
        for _ in range(50):
            prefix = f"10.{random.randint(64, 127)}.{random.randint(0, 255)}."
            if not _address_taken(prefix):
                break
        self.host_address, self.client_address = prefix + "1", prefix + "2"
        try:
            _ip("netns", "add", self.ns)
        except (OSError, subprocess.CalledProcessError) as e:
            pytest.skip(f"no network namespace here: {getattr(e, 'stderr', e)}")
        try:
            _ip("link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
            _ip("link", "set", self.inner, "netns", self.ns)
            _ip("addr", "add", self.host_address + "/30", "dev", self.outer)
            _ip("link", "set", self.outer, "up")
            _ip("-n", self.ns, "addr", "add", self.client_address + "/30", "dev", self.inner)
            _ip("-n", self.ns, "link", "set", self.inner, "up")
            _ip("-n", self.ns, "link", "set", "lo", "up")
        except subprocess.CalledProcessError:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def socket(self):
        """A TCP socket that lives in the namespace (created there, used from here)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.ns}", os.O_RDONLY)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the client namespace")
            try:
                return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            finally:
                if _libc.setns(own, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)

    def client(self, server, timeout=5):
        """A velmar.Client of `server` whose connection comes from the namespace."""
        s = self.socket()
        s.settimeout(timeout)
        s.connect((self.host_address, server.port))
        c = velmar.Client.__new__(velmar.Client)
        c.sock, c.buf, c.token = s, b"", None
        return c

    def vanish(self):
        """Every client of the namespace is gone without a word."""
        _ip("-n", self.ns, "link", "set", self.inner, "down")

    def close(self):
        _ip("netns", "del", self.ns, check=False)
        _ip("link", "del", self.outer, check=False)
