"""A short session with the quor_zembra_client module (Python 2.7): connect, create a table,
load it with executemany and with COPY FROM STDIN from a file, read it back with typed values,
step through the results of a multi-statement text, and catch a server error as its DB-API
class. `make demo` runs it against a local test server backed by a throwaway database:

    python2.7 examples/demo.py "host=127.0.0.1 port=5433 user=demo dbname=demo"
"""

import datetime
import os
import sys

import quor_zembra_client as zc

HERE = os.path.dirname(os.path.abspath(__file__))
CUSTOMERS = ["Aalto Oy", "Baker & Sons", "Cervantes SA", "Dubois SARL", "Eriksen AS"]


def step(text):
    print("")
    print("== " + text)


def show(text):
    print("   " + text)


def cell(value):
    """A value as the table shows it, with its Python type visible where it matters."""
    if value is None:
        return "NULL"
    if isinstance(value, memoryview):
        return "bytes " + value.tobytes().encode("hex")
    if isinstance(value, float):
        return "%.2f" % value
    return str(value)


def print_table(cursor, rows):
    names = [column.name for column in cursor.description]
    kinds = [type(value).__name__ for value in rows[0]] if rows else [""] * len(names)
    header = ["%s (%s)" % (name, kind) for name, kind in zip(names, kinds)]
    lines = [[cell(value) for value in row] for row in rows]
    widths = [max([len(h)] + [len(line[i]) for line in lines]) for i, h in enumerate(header)]
    rule = "   +" + "+".join("-" * (w + 2) for w in widths) + "+"
    print(rule)
    print("   | " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print(rule)
    for line in lines:
        print("   | " + " | ".join(v.ljust(w) for v, w in zip(line, widths)) + " |")
    print(rule)


def main(dsn):
    step("Connecting with v_connect(%r)" % dsn)
    conn = zc.v_connect(dsn)
    show("connected: %s" % " / ".join(line for line in repr(conn).splitlines()
                                      if line not in ("[", "]")))
    cur = conn.cursor()

    step("Creating the table orders")
    cur.execute("create table orders (id integer primary key, customer varchar(40) not null, "
                "amount numeric(12,2), ordered_at timestamp, shipped boolean, note text)")
    show("done; description of a statement without rows: %r" % (cur.description,))

    step("executemany: 300 orders through one prepared statement")
    start = datetime.datetime(2024, 1, 1, 9, 0)
    rows = []
    for i in range(1, 301):
        at = start + datetime.timedelta(hours=7 * i, milliseconds=i * 125)
        rows.append((i, CUSTOMERS[i % len(CUSTOMERS)], "%d.%02d" % (10 + i * 3, i % 100),
                     at.strftime("%Y-%m-%d %H:%M:%S.%f"), i % 4 == 0, "order number %d" % i))
    cur.executemany("insert into orders values (?, ?, ?, ?, ?, ?)", rows)
    show("sent %d parameter sets" % len(rows))

    path = os.path.join(HERE, "demo_orders.tsv")
    step("COPY FROM STDIN from %s" % os.path.relpath(path))
    with open(path, "rb") as data:
        cur.stdin = data
        cur.execute("copy orders from stdin")
    cur.execute("select count(*) from orders")
    show("orders in the table now: %d" % cur.fetchone()[0])

    step("A typed SELECT (each column shows the Python type of its values)")
    cur.execute("select id, customer, amount, ordered_at, ordered_at::date as day, shipped, "
                "note from orders where id % 50 = 0 or id > 1046 order by id")
    print_table(cur, cur.fetchall())
    show("rowcount %d, arraysize %d" % (cur.rowcount, cur.arraysize))

    step("Two statements in one execute, stepped through with nextset")
    cur.execute("select count(*) as orders, sum(amount) as total from orders; "
                "select customer, count(*) as orders, max(ordered_at) as latest from orders "
                "group by customer order by customer")
    show("first result set:")
    print_table(cur, cur.fetchall())
    show("nextset() -> %r" % cur.nextset())
    print_table(cur, cur.fetchall())
    show("nextset() -> %r (no more results)" % cur.nextset())

    step("Deliberate errors, caught by their DB-API classes")
    for text in ("insert into orders (id, customer) values (1, 'again')",
                 "select amount / 0 from orders",
                 "selct * from orders"):
        try:
            cur.execute(text)
            show("%s: no error?" % text)
        except zc.Error as e:
            show("%s" % text)
            show("  -> %s: %s" % (type(e).__name__, str(e).strip().replace("\n", "\n      ")))

    step("Closing the connection")
    conn.close()
    show("closed: %d" % conn.closed)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: %s CONNECTION_STRING\n" % sys.argv[0])
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
