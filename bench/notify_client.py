#!/usr/bin/python3
"""The reference for the notifications benchmark: python3's xmlrpc.client sending the agent's
"Server.SessionNotification" calls over TLS to every given broker, from THREADS threads, for
SECONDS seconds; prints "calls N seconds S".

    notify_client.py CA_FILE THREADS SECONDS URL [URL ...]
"""

import ssl
import sys
import threading
import time
import uuid
import xmlrpc.client


def main(argv):
    ca, threads, seconds, urls = argv[1], int(argv[2]), float(argv[3]), argv[4:]
    context = ssl.create_default_context(cafile=ca)
    counts = [0] * threads
    failures = []
    stop = time.monotonic() + seconds

    def produce(slot):
        proxies = [xmlrpc.client.ServerProxy(url, context=context) for url in urls]
        while time.monotonic() < stop:
            for proxy in proxies:
                try:
                    proxy.Server.SessionNotification({
                        "SESSION_ID": 3, "SESSION_USERNAME": "alice", "SESSION_DOMAIN": "CORP",
                        "SESSION_TYPE": "RDP", "NOTIFICATION_EVENT": "SESSION_LOCK",
                        "AGENT_UUID": "0123456789ABCDEF0123456789ABCDEF",
                        "AGENT_INSTANCE_UUID": str(uuid.uuid4()).upper(),
                        "CALL_GUID": str(uuid.uuid4()).upper()})
                    counts[slot] += 1
                except Exception as e:  # noqa: BLE001 - reported once below
                    failures.append(repr(e))
                    return

    began = time.monotonic()
    workers = [threading.Thread(target=produce, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed = time.monotonic() - began
    if failures:
        print("failed", failures[0])
        return 1
    print("calls %d seconds %.3f" % (sum(counts), elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
