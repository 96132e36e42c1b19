"""Where the test peers started with --address auto place themselves: a free address of the
block 127.0.200.1 to 127.0.253.254, tried in a random order.

The block is wide (13,716 addresses) so that a peer seldom takes an address another peer has just
let go: a late request of a finished test, sent to its own peer's old address, then finds no one
there rather than a new test's peer, whose record it would spoil. The fixed addresses tests and
tools give their peers (127.0.0.N), or name as where nothing listens, and the blocks that
PrivateLoopback gives (127.100.0.0 to 127.199.255.255) lie outside it.
"""
import random

HOSTS = ["127.0.%d.%d" % (a, b) for a in range(200, 254) for b in range(1, 255)]


def bind_free(make, port):
    """make((address, port)) for the first address of the block it binds; its last error else."""
    last = None
    for host in random.sample(HOSTS, len(HOSTS)):
        try:
            return make((host, port))
        except OSError as exc:
            last = exc
    raise last
