"""A short session with zembra, the Python 3 driver: connect, create a table in a
transaction, load it with bound parameters, read typed values back by iterating the cursor,
step through a multi-statement text, and catch a server error with its report fields.
`make demo` runs it after the legacy module's session:

    PYTHONPATH=build/python3 python3 examples/zembra_demo.py "host=127.0.0.1 port=5433 ..."
"""

import datetime
import decimal
import sys

import zembra


def step(text):
    print("")
    print("== zembra: " + text)


def main(dsn):
    step("connect (autocommit off, as PEP 249 says)")
    conn = zembra.connect(dsn, label="zembra-demo")
    print("   zembra %s, library %s, server version %d"
          % (zembra.__version__, zembra.__libversion__, conn.server_version))

    step("create and load a table in one transaction, parameters bound on the server")
    with conn:
        cur = conn.cursor()
        cur.execute("CREATE TABLE invoices (id int PRIMARY KEY, customer text, "
                    "amount numeric(10,2), due date, paid timestamptz)")
        cur.executemany("INSERT INTO invoices VALUES (?, ?, ?, ?, ?)", [
            (1, "Aalto Oy", decimal.Decimal("120.50"), datetime.date(2025, 1, 31), None),
            (2, "O'Brien & Sons", decimal.Decimal("75.00"), datetime.date(2025, 2, 28),
             datetime.datetime(2025, 2, 3, 9, 30, tzinfo=datetime.timezone.utc)),
        ])
        print("   inserted %d rows" % cur.rowcount)

    step("read them back: typed values, one row at a time")
    cur = conn.cursor()
    cur.execute("SELECT id, customer, amount, due, paid FROM invoices WHERE amount > ? "
                "ORDER BY id", (decimal.Decimal("10"),))
    print("   columns: " + ", ".join(d[0] for d in cur.description))
    for row in cur:
        print("   " + repr(row))

    step("several statements in one text, stepped through with nextset()")
    cur.execute("SELECT count(*) FROM invoices; SELECT sum(amount) FROM invoices")
    print("   count: %r" % (cur.fetchone(),))
    cur.nextset()
    print("   sum:   %r" % (cur.fetchone(),))

    step("a duplicate key in executemany names the failing row")
    try:
        cur.executemany("INSERT INTO invoices (id, customer) VALUES (?, ?)",
                        [(3, "new"), (1, "duplicate")])
    except zembra.IntegrityError as error:
        print("   %s: %s (SQL state %s, row %d)"
              % (type(error).__name__, error, error.sqlstate, error.row_index))
        print("   detail: %s" % error.detail)
        conn.rollback()

    with conn:
        conn.cursor().execute("DROP TABLE invoices")
    conn.close()
    print("   closed")


if __name__ == "__main__":
    main(sys.argv[1])
