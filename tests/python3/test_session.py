"""Transactions, context managers, errors with their report fields, executemany failures,
threads sharing a connection, cancel from another thread, Ctrl-C, notifications, fileno,
and large results read in bounded memory; against the PostgreSQL-backed test server."""

import os
import select
import signal
import threading
import tracemalloc
import unittest

import zembra
from zembra_support import PostgresTestCase, Server

ACTIVE_SLEEP = ("SELECT count(*) FROM pg_stat_activity "
                "WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(%'")


class TransactionTest(PostgresTestCase):

    def setUp(self):
        admin = self.connect(autocommit=True)
        with admin.cursor() as cur:
            cur.execute("DROP TABLE IF EXISTS items; CREATE TABLE items (id int PRIMARY KEY)")
        self.admin = admin

    def count(self):
        return self.scalar(self.admin, "SELECT count(*) FROM items")

    def test_autocommit_off_opens_a_transaction(self):
        conn = self.connect()
        self.assertFalse(conn.autocommit)
        cur = conn.cursor()
        cur.execute("INSERT INTO items VALUES (1)")
        self.assertEqual(conn.transaction_status, 2)
        self.assertEqual(self.count(), 0)
        conn.commit()
        self.assertEqual(self.count(), 1)
        cur.execute("INSERT INTO items VALUES (2)")
        conn.rollback()
        self.assertEqual(self.count(), 1)
        conn.autocommit = True
        cur.execute("INSERT INTO items VALUES (3)")
        self.assertEqual(self.count(), 2)

    def test_with_connection_commits_or_rolls_back(self):
        conn = self.connect()
        with conn:
            conn.cursor().execute("INSERT INTO items VALUES (1)")
        self.assertEqual(self.count(), 1)
        with self.assertRaises(ZeroDivisionError):
            with conn:
                conn.cursor().execute("INSERT INTO items VALUES (2)")
                1 / 0
        self.assertEqual(self.count(), 1)
        self.assertFalse(conn.closed)
        with conn.cursor() as cur:
            cur.execute("SELECT 1")
        self.assertTrue(cur.closed)

    def test_close_rolls_back(self):
        conn = zembra.connect(self.server.dsn())
        conn.cursor().execute("INSERT INTO items VALUES (1)")
        conn.close()
        self.assertTrue(conn.closed)
        self.assertEqual(self.count(), 0)

    def test_executemany_across_segments(self):
        conn = self.connect()
        cur = conn.cursor()
        rows = [(i,) for i in range(2500)]
        cur.executemany("INSERT INTO items VALUES (?)", rows)
        self.assertEqual(cur.rowcount, 2500)
        with self.assertRaises(zembra.IntegrityError) as caught:
            cur.executemany("INSERT INTO items VALUES (?)", [(i,) for i in range(2500, 4600)]
                            + [(7,)] + [(i,) for i in range(4600, 5000)])
        self.assertEqual(caught.exception.row_index, 2100)
        conn.rollback()
        self.assertEqual(self.count(), 0)

    def test_executemany_failure_names_the_row_and_keeps_nothing(self):
        conn = self.connect()
        cur = conn.cursor()
        with self.assertRaises(zembra.IntegrityError) as caught:
            cur.executemany("INSERT INTO items VALUES (?)", [(1,), (2,), (1,), (3,)])
        self.assertEqual(caught.exception.row_index, 2)
        self.assertEqual(caught.exception.sqlstate, "23505")
        conn.rollback()
        self.assertEqual(self.count(), 0)
        with self.assertRaises(zembra.ProgrammingError) as caught:
            cur.executemany("INSERT INTO items VALUES (?)", [(1,), (2, 3)])
        self.assertEqual(caught.exception.row_index, 1)
        conn.rollback()
        cur.executemany("INSERT INTO items VALUES (?)", iter([(5,), (6,)]))
        self.assertEqual(cur.rowcount, 2)
        conn.commit()
        self.assertEqual(self.count(), 2)


class ErrorTest(PostgresTestCase):

    CASES = [  # (statement, class, SQL state)
        ("SELEC 1", zembra.ProgrammingError, "42601"),
        ("SELECT * FROM no_such_table", zembra.ProgrammingError, "42P01"),
        ("SELECT 1/0", zembra.DataError, "22012"),
        ("SELECT 'x'::int", zembra.DataError, "22P02"),
        ("DO $$ BEGIN RAISE EXCEPTION 'custom' USING ERRCODE = 'XX123'; END $$",
         zembra.Error, "XX123"),
        ("DO $$ BEGIN RAISE EXCEPTION 'np' USING ERRCODE = '0A000'; END $$",
         zembra.NotSupportedError, "0A000"),
    ]

    def test_classes_follow_the_sql_state(self):
        cur = self.connect(autocommit=True).cursor()
        for sql, cls, state in self.CASES:
            with self.subTest(sql=sql):
                with self.assertRaises(cls) as caught:
                    cur.execute(sql)
                self.assertIs(type(caught.exception), cls)
                self.assertEqual(caught.exception.sqlstate, state)

    def test_report_fields(self):
        cur = self.connect(autocommit=True).cursor()
        with self.assertRaises(zembra.ProgrammingError) as caught:
            cur.execute("SELECT nosuchcolumn FROM (SELECT 1) s")
        e = caught.exception
        self.assertEqual(str(e), 'column "nosuchcolumn" does not exist')
        self.assertEqual(e.message, str(e))
        self.assertEqual(e.severity, "ERROR")
        self.assertEqual(e.position, 8)
        self.assertIsInstance(e.line, int)
        self.assertTrue(e.file and e.routine)
        with self.assertRaises(zembra.Error) as caught:  # P0001: no class of its own
            cur.execute("DO $$ BEGIN RAISE EXCEPTION 'm' USING DETAIL = 'd', HINT = 'h'; END $$")
        self.assertEqual((caught.exception.detail, caught.exception.hint), ("d", "h"))

    def test_wrong_parameter_count_sends_nothing(self):
        with Server({"statements": []}) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)
            cur = conn.cursor()
            for sql, params in [("SELECT ?, ?", (1,)), ("SELECT 1", (1,)),
                                ("SELECT '?', ?", ()), ("SELECT ? -- ?", (1, 2))]:
                with self.subTest(sql=sql):
                    with self.assertRaises(zembra.ProgrammingError):
                        cur.execute(sql, params)
            conn.close()
            self.assertEqual(server.messages({"P", "B", "Q"}), [])

    def test_copy_is_refused_and_the_connection_stays_usable(self):
        conn = self.connect(autocommit=True)
        cur = conn.cursor()
        cur.execute("CREATE TEMP TABLE c (x int)")
        for sql in ("COPY c FROM STDIN", "COPY c TO STDOUT", "COPY c FROM LOCAL '/nonexistent'"):
            with self.subTest(sql=sql):
                with self.assertRaises(zembra.Error):
                    cur.execute(sql)
                cur.execute("SELECT count(*) FROM c")
                self.assertEqual(cur.fetchone(), (0,))

    def test_connection_usable_after_errors(self):
        conn = self.connect()
        cur = conn.cursor()
        with self.assertRaises(zembra.ProgrammingError):
            cur.execute("SELEC 1")
        with self.assertRaises(zembra.InternalError):  # 25P02: the transaction is aborted
            cur.execute("SELECT 1")
        conn.rollback()
        cur.execute("SELECT ?", (7,))
        self.assertEqual(cur.fetchone(), (7,))


class ThreadTest(PostgresTestCase):

    def wait_for_sleep(self, watcher):
        while self.scalar(watcher, ACTIVE_SLEEP) == 0:
            pass

    def test_cancel_from_another_thread_while_the_lock_is_released(self):
        conn = self.connect(autocommit=True)
        watcher = self.connect(autocommit=True)
        outcome = []

        def run():
            try:
                conn.cursor().execute("SELECT pg_sleep(600)")
                outcome.append(None)
            except zembra.Error as e:
                outcome.append(e)

        worker = threading.Thread(target=run)
        worker.start()
        self.wait_for_sleep(watcher)  # runs only because the worker released the lock
        conn.cancel()
        worker.join()
        self.assertIsInstance(outcome[0], zembra.OperationalError)
        self.assertEqual(outcome[0].sqlstate, "57014")
        self.assertEqual(self.scalar(conn, "SELECT 2"), 2)

    def test_threads_sharing_a_connection_queue_up(self):
        conn = self.connect(autocommit=True)
        errors = []

        def run(n):
            try:
                for i in range(50):
                    cur = conn.cursor()
                    cur.execute("SELECT ?::int, generate_series(1, 20)", (n * 1000 + i,))
                    rows = cur.fetchall()
                    assert rows == [(n * 1000 + i, k) for k in range(1, 21)], rows[:3]
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_ctrl_c_cancels_the_statement(self):
        conn = self.connect(autocommit=True)
        watcher = self.connect(autocommit=True)

        def interrupt():
            self.wait_for_sleep(watcher)
            os.kill(os.getpid(), signal.SIGINT)

        helper = threading.Thread(target=interrupt)
        helper.start()
        try:
            with self.assertRaises(KeyboardInterrupt):
                conn.cursor().execute("SELECT pg_sleep(600)")
        finally:
            helper.join()
        self.assertEqual(self.scalar(conn, "SELECT 3"), 3)


class NotifyTest(PostgresTestCase):

    def test_notifications_and_fileno(self):
        listener = self.connect(autocommit=True)
        sender = self.connect(autocommit=True)
        self.assertIsInstance(listener.fileno(), int)
        self.assertEqual(select.select([listener.fileno()], [], [], 0)[0], [])
        listener.cursor().execute("LISTEN jobs")
        sender.cursor().execute("NOTIFY jobs, 'first'")
        listener.cursor().execute("SELECT 1")
        self.assertEqual([(c, p) for _, c, p in listener.notifies], [("jobs", "first")])
        self.assertEqual(listener.notifies[0][0], sender.server_pid)
        del listener.notifies[:]
        self.assertEqual(listener.poll(), [])


class LargeResultTest(PostgresTestCase):

    def test_iteration_holds_one_batch(self):
        cur = self.connect().cursor()
        cur.batch_size = 500
        tracemalloc.start()
        try:
            cur.execute("SELECT i, 'row ' || i FROM generate_series(1, 200000) i")
            self.assertEqual(cur.rowcount, -1)  # not all rows have arrived yet
            total = 0
            for i, text in cur:
                total += i
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertEqual(total, 200000 * 200001 // 2)
        self.assertEqual(cur.rowcount, 200000)
        self.assertLess(peak, 4 * 1024 * 1024)

    def test_close_drops_the_rows_still_arriving(self):
        conn = zembra.connect(self.server.dsn())
        cur = conn.cursor()
        cur.batch_size = 10
        cur.execute("SELECT generate_series(1, 100000)")
        self.assertEqual(cur.fetchone(), (1,))
        conn.close()
        arrived = cur.fetchall()  # what had arrived stays readable, nothing more is read
        self.assertLess(len(arrived), 99999)
        self.assertEqual(arrived[0], (2,))
        self.assertEqual(cur.fetchall(), [])

    def test_other_commands_keep_the_unread_rows(self):
        conn = self.connect()
        first = conn.cursor()
        first.batch_size = 10
        first.execute("SELECT generate_series(1, 1000)")
        self.assertEqual(first.fetchone(), (1,))
        second = conn.cursor()
        second.execute("SELECT 'other'")
        self.assertEqual(second.fetchall(), [("other",)])
        rest = first.fetchall()
        self.assertEqual(len(rest), 999)
        self.assertEqual(rest[-1], (1000,))
        self.assertEqual(first.rowcount, 1000)


class ProtocolTest(unittest.TestCase):

    def test_parameters_travel_apart_from_the_text(self):
        with Server({"default": {"columns": [["a", 9]], "rows": [["x"]]}}) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)
            cur = conn.cursor()
            cur.execute("SELECT a FROM t WHERE b = ?", ("it's; DROP TABLE t",))
            self.assertEqual(cur.fetchall(), [("x",)])
            cur.execute("SELECT 1; SELECT 2")
            conn.close()
            parse, = server.messages({"P"})
            bind, = server.messages({"B"})
            query, = server.messages({"Q"})
            self.assertIn(b"SELECT a FROM t WHERE b = ?\x00", bytes.fromhex(parse["body"]))
            self.assertIn(b"it's; DROP TABLE t", bytes.fromhex(bind["body"]))
            self.assertEqual(bytes.fromhex(query["body"]), b"SELECT 1; SELECT 2\x00")

    def test_a_result_that_fails_after_rows(self):
        # The server sends rows and then the error that ends the statement. fetchall cannot
        # give all the rows, so it raises; the calls that take some rows stop in front of it.
        rows = [[i, "r%d" % i] for i in range(5)]
        scenario = {"statements": [
            {"match": "select failing", "reply": [
                {"row_description": [["n", 6], ["s", 9]]}, {"rows": rows},
                {"error": {"C": "22012", "M": "division by zero"}}]},
            {"match": "select 1", "columns": [["x", 6]], "rows": [[1]]}]}
        expected = [tuple(r) for r in rows]

        def by_fetchall(cur, got):
            got += cur.fetchall()

        def by_fetchmany(cur, got):
            while True:
                more = cur.fetchmany(2)
                if not more:
                    return
                got += more

        def by_iteration(cur, got):
            for row in cur:
                got.append(row)

        cases = [  # (fetch, batch size, rows taken before the error)
            (by_fetchall, 2000, []), (by_fetchall, 2, []),
            (by_fetchmany, 2000, expected), (by_fetchmany, 2, expected),
            (by_iteration, 2000, expected), (by_iteration, 2, expected)]
        with Server(scenario) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)
            cur = conn.cursor()
            for fetch, batch, before in cases:
                with self.subTest(fetch=fetch.__name__, batch=batch):
                    cur.batch_size = batch
                    cur.execute("select failing")
                    got = []
                    with self.assertRaises(zembra.DataError) as caught:
                        fetch(cur, got)
                    self.assertEqual(str(caught.exception), "division by zero")
                    self.assertEqual(got, before)
                    self.assertEqual(cur.fetchall(), [])
                    cur.execute("select 1")
                    self.assertEqual(cur.fetchall(), [(1,)])
            conn.close()

    def test_executemany_sends_one_sync_per_segment(self):
        scenario = {"default": {"tag": "INSERT 0 1"}}
        with Server(scenario) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)
            cur = conn.cursor()
            cur.executemany("insert into t values (?, ?)", ((i, "x") for i in range(2001)))
            self.assertEqual(cur.rowcount, 2001)
            conn.close()
            self.assertEqual(len(server.messages({"P"})), 1)
            self.assertEqual(len(server.messages({"B"})), 2001)
            self.assertEqual(len(server.messages({"S"})), 1 + 3)  # the parse's, then 3 segments

    def test_a_bulk_load_the_client_did_not_ask_for_is_refused(self):
        scenario = {"statements": [
            {"match": "select 1", "reply": [{"bulk_load": {"patterns": ["/etc/passwd"]}}]},
            {"match": "select 2", "columns": [["a", 6]], "rows": [[2]]}]}
        with Server(scenario) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)
            cur = conn.cursor()
            with self.assertRaises(zembra.NotSupportedError):
                cur.execute("select 1")
            cur.execute("select 2")
            self.assertEqual(cur.fetchall(), [(2,)])
            conn.close()
            self.assertEqual([m["type"] for m in server.messages({"F", "f", "d", "Q"})],
                             ["Q", "f", "Q"])

    def test_a_second_ctrl_c_gives_up_on_a_server_that_does_not_answer(self):
        with Server({"statements": [{"match": "select 1", "reply": ["stall"]}]}) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)

            def interrupt():
                while not server.messages({"Q"}):
                    pass
                os.kill(os.getpid(), signal.SIGINT)
                while not server.events("cancel_request"):
                    pass
                os.kill(os.getpid(), signal.SIGINT)

            helper = threading.Thread(target=interrupt)
            helper.start()
            try:
                with self.assertRaises(KeyboardInterrupt):
                    conn.cursor().execute("select 1")
            finally:
                helper.join()
            self.assertTrue(conn.closed)
            with self.assertRaises(zembra.InterfaceError):
                conn.cursor()

    def test_a_lost_connection_raises_operational_error(self):
        scenario = {"statements": [{"match": "select 1", "reply": ["close"]}]}
        with Server(scenario) as server:
            conn = zembra.connect(server.dsn(), autocommit=True)
            cur = conn.cursor()
            with self.assertRaises(zembra.OperationalError) as caught:
                cur.execute("select 1")
            self.assertTrue(str(caught.exception))
            with self.assertRaises(zembra.OperationalError):
                cur.execute("select 1")
            conn.close()
            self.assertTrue(conn.closed)
