"""A large list goes out while it is written, counted first at its exact
size: a client that reads slowly still gets it whole and byte for byte, the
lines it sent behind it are answered after it, in order, and a client that
resets in the middle of one gives back everything its reply held, so the
next large reply of its tenant is not refused for it."""

import json
import socket
import struct
import time

import velmar
from limits_helpers import slow_reader

# About 460 KB of rows: plain ones, and every 37th one with a quote, a
# backslash and a line break the writer escapes.
ROWS = 2000
def list_sql(label):
    return ("SELECT g AS n, '" + label + "' AS k, CASE WHEN g % 37 = 0"
            " THEN 'a \"quoted\" \\ and' || chr(10) || 'a break ' || g"
            " ELSE repeat('ação ', 40) || g END AS t FROM generate_series(1, " + str(ROWS) + ") g ORDER BY g")


LIST_SQL = list_sql("a")


def expected_rows(label="a"):
    return [{"n": str(g), "k": label,
             "t": (f'a "quoted" \\ and\na break {g}' if g % 37 == 0 else "ação " * 40 + str(g))}
            for g in range(1, ROWS + 1)]


def query(c, sql):
    return json.dumps({"command": "query", "token": c.token, "data": {"sql": sql}})


def test_a_large_list_reaches_a_slow_reader_whole_with_the_lines_behind_it_in_order(make_server, fresh_tenant):
    srv = make_server(for_tenant=fresh_tenant)
    c = slow_reader(srv, fresh_tenant, window=4096)
    try:
        time.sleep(1.1)  # the sign-in lines out of the rate window
        # Three lines in one write: a large list, a one-row read, a large list.
        c.send_raw("\n".join([query(c, list_sql("a")), query(c, "SELECT 1 AS um"), query(c, list_sql("c"))]) + "\n")
        got = b""
        deadline = time.monotonic() + 60
        while got.count(b"\n") < 3:
            assert time.monotonic() < deadline, f"{len(got)} bytes of 3 replies in 60 s"
            chunk = c.sock.recv(4096)
            assert chunk, "the server closed the connection"
            got += chunk
            time.sleep(0.001)  # a reader slower than the server writes
        lines = got.split(b"\n")
        assert lines[3:] == [b""], "more than three lines"
        replies = [velmar.parse_reply(line.decode("utf-8")) for line in lines[:3]]
        for r, label in ((replies[0], "a"), (replies[2], "c")):
            assert (r["status"], r["message"]) == ("success", "Query executada com sucesso"), r["message"]
            assert r["data"]["count"] == ROWS
            assert r["data"]["rows"] == expected_rows(label)
        assert replies[1]["data"] == {"rows": [{"um": "1"}], "count": 1}
        # The same bytes a client reading at once gets.
        with srv.connect(timeout=30) as fast:
            fast.legacy_auth(fresh_tenant)
            fast.send_line(query(fast, LIST_SQL))
            line = fast.recv_line(timeout=30)
        assert _without_time(line.encode("utf-8")) == _without_time(lines[0])
    finally:
        c.close()


def _without_time(line):
    at = line.index(b'"timestamp" : "') + len(b'"timestamp" : "')
    return line[:at] + line[at + 19:]


def test_a_reader_that_resets_mid_reply_gives_its_reply_budget_back(make_server, fresh_tenant):
    # A tenant's share of about 820 KB holds one 460-KB list at a time: a
    # reply left counted by a client that went away would refuse the next.
    srv = make_server(for_tenant=fresh_tenant,
                      ini={"Server": {"ReplyMemoryBytes": 16 << 20, "TenantReplyShare": 5}})
    for _ in range(4):
        c = slow_reader(srv, fresh_tenant, window=4096)
        try:
            c.send_line(query(c, LIST_SQL))
            c.sock.settimeout(30)
            assert c.sock.recv(4096).startswith(b'{ "status" : "success"')
            # Closed with a reset while the rest of the reply waits in the server.
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            c.close()
    with srv.connect(timeout=30) as other:
        other.legacy_auth(fresh_tenant)
        for i in range(3):
            time.sleep(0.05)  # within a connection's lines a second
            reply = other.call({"command": "query", "data": {"sql": LIST_SQL}}, timeout=30)
            assert (reply["status"], reply["message"]) == ("success", "Query executada com sucesso"), (i, reply)
            assert reply["data"]["count"] == ROWS
