#!/usr/bin/python3
"""A DNS server on one loopback port (UDP and TCP) that answers TXT questions from a table.

Usage: txt_responder.py PORT TABLE READY

TABLE is a JSON file {"_acme-challenge.label.zone.": ["value", ...]} read again for every
question, so a test changes the answers by rewriting it. A name the table lacks gets NXDOMAIN.
READY is written once both sockets listen.
"""
import json
import sys
import time

from dnslib import QTYPE, RCODE, RR, TXT
from dnslib.server import BaseResolver, DNSLogger, DNSServer


class TableResolver(BaseResolver):
    def __init__(self, table):
        self.table = table

    def resolve(self, request, handler):
        reply = request.reply()
        name = str(request.q.qname).lower()
        try:
            with open(self.table, encoding="utf-8") as f:
                records = json.load(f)
        except (OSError, ValueError):
            records = {}
        values = records.get(name)
        if not values:
            reply.header.rcode = RCODE.NXDOMAIN
            return reply
        if request.q.qtype in (QTYPE.TXT, QTYPE.ANY):
            for value in values:
                reply.add_answer(RR(name, QTYPE.TXT, rdata=TXT(value), ttl=0))
        return reply


def main():
    port, table, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    resolver = TableResolver(table)
    quiet = DNSLogger(log="-request,-reply,-truncated,-error,-recv,-send,-data", prefix=False)
    servers = [DNSServer(resolver, address="127.0.0.1", port=port, tcp=tcp, logger=quiet)
               for tcp in (False, True)]
    for server in servers:
        server.start_thread()
    with open(ready, "w", encoding="utf-8") as f:
        f.write("ready\n")
    while all(server.isAlive() for server in servers):
        time.sleep(0.5)


if __name__ == "__main__":
    main()
