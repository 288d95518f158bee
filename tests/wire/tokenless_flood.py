"""A flood of token-less connections in a process of its own: from each of
`sources`, `count` connections that send a wrong legacy "auth" and send it
again on every reply, reconnecting as soon as the server closes them; and a
churn of short connections (`churn` a second over all sources) that send one
wrong "auth" and leave a moment later. Runs until stdin closes, then prints
one line: "replies R closes C churn N".

    python3 tokenless_flood.py HOST PORT DATABASE ROLE PGPORT SOURCES COUNT CHURN

SOURCES: comma-separated loopback addresses.
"""

import asyncio
import itertools
import sys

from sign_in_guesser import sign_in_line

counts = {"replies": 0, "closes": 0, "churn": 0}


def wrong_auth(database, role, host, pgport, i):
    return sign_in_line("auth", host, database, role, pgport, i)


async def holder(host, port, line, source, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.05)  # pacing: a refused connect tried again
            continue
        try:
            while not stop.is_set():
                writer.write(line)
                await writer.drain()
                reply = await reader.readline()
                if not reply:
                    break
                counts["replies"] += 1
        except OSError:
            pass
        finally:
            writer.close()
        counts["closes"] += 1


async def short(host, port, line, source):
    try:
        reader, writer = await asyncio.open_connection(host, port, local_addr=(source, 0))
    except OSError:
        return
    try:
        writer.write(line)
        await writer.drain()
        await asyncio.sleep(0.3)  # a short connection: gone before its reply
    except OSError:
        pass
    finally:
        writer.close()
    counts["churn"] += 1


async def churner(host, port, line, sources, rate, stop):
    cycle = itertools.cycle(sources)
    tasks = set()
    while rate > 0 and not stop.is_set():
        t = asyncio.ensure_future(short(host, port, line, next(cycle)))
        tasks.add(t)
        t.add_done_callback(tasks.discard)
        await asyncio.sleep(1 / rate)  # the churn's rate
    for t in list(tasks):
        t.cancel()


async def main(host, port, database, role, pgport, sources, count, churn):
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.read() or stop.set())
    jobs = [holder(host, port, wrong_auth(database, role, host, pgport, i), src, stop)
            for i, src in enumerate(s for s in sources for _ in range(count))]
    jobs.append(churner(host, port, wrong_auth(database, role, host, pgport, -1), sources, churn, stop))
    tasks = [asyncio.ensure_future(j) for j in jobs]
    await stop.wait()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"replies {counts['replies']} closes {counts['closes']} churn {counts['churn']}", flush=True)


if __name__ == "__main__":
    h, p, db, r, pgp, srcs, n, ch = sys.argv[1:]
    asyncio.run(main(h, int(p), db, r, int(pgp), srcs.split(","), int(n), float(ch)))
