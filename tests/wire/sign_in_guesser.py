"""A guesser in a process of its own: `count` fresh loopback addresses
(`prefix`.1 …), each looping wrong sign-ins, every try on a connection of
its own, until stdin closes. KIND "auth" (the default) sends the legacy
"auth" with a wrong role password; "pdvlogin" sends "auth.pdvlogin" of a
made-up login (a new one each try) on the role's database. Prints one line
per reply (its message), so the test that runs it counts the guesses
without sharing its own interpreter's time with a hundred client threads.
KIND "pdvlogin-cjk" sends made-up logins with a letter no simple case
folding knows ("一"), which the server's login list cannot rule out alone.

    python3 sign_in_guesser.py HOST PORT DATABASE ROLE PGPORT PREFIX COUNT [KIND]
"""

import asyncio
import itertools
import json
import sys

TRIES = itertools.count()


def sign_in_line(kind, host, database, role, pgport, i):
    if kind in ("pdvlogin", "pdvlogin-cjk"):
        letter = "一" if kind == "pdvlogin-cjk" else ""
        data = {"login": f"inventado{letter}{i}_{next(TRIES)}", "senha": "x", "empresa_cod": 1, "dbuser": role,
                "dbname": database}
        return json.dumps({"command": "auth.pdvlogin", "data": data}).encode() + b"\n"
    return json.dumps({"command": "auth", "data": {
        "client_id": f"g{i}", "username": role, "password": f"errada{i}", "database": database,
        "servidor_db": host, "porta_db": pgport}}).encode() + b"\n"


async def guess(host, port, database, role, pgport, source, i, stop, kind):
    while not stop.is_set():
        line = sign_in_line(kind, host, database, role, pgport, i)
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.05)  # pacing: a refused connect tried again
            continue
        try:
            writer.write(line)
            await writer.drain()
            reply = await asyncio.wait_for(reader.readline(), 90)
            message = json.loads(reply)["message"] if reply else "(fechada)"
        except (OSError, asyncio.TimeoutError, ValueError, KeyError) as e:
            message = f"({type(e).__name__})"
        finally:
            writer.close()
        print(message, flush=True)


async def main(host, port, database, role, pgport, prefix, count, kind):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.read() or stop.set())
    await asyncio.gather(*(guess(host, port, database, role, pgport, f"{prefix}.{i + 1}", i, stop, kind)
                           for i in range(count)))


if __name__ == "__main__":
    h, p, db, r, pgp, pre, n = sys.argv[1:8]
    asyncio.run(main(h, int(p), db, r, int(pgp), pre, int(n), sys.argv[8] if len(sys.argv) > 8 else "auth"))
