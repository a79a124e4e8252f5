"""Statements from Python against a real PostgreSQL database: SQL states reaching their DB-API
classes, COPY FROM STDIN of 100,000 rows, executemany of 1,000 rows, a failing row reported
by its number while the others land, multi-statement texts with nextset, and transactions."""

import subprocess
import sys
import tempfile

import quor_zembra_client as zc

from pg_server import PostgresTestCase

CANCELLER = """
import sys, time
import quor_zembra_client as zc
cur = zc.v_connect(sys.argv[1]).cursor()
for _ in range(2000):
    # One row whether or not the sleep runs yet: fetching a result without rows raises.
    cur.execute("select coalesce(bool_or(pg_cancel_backend(pid)), false) from pg_stat_activity "
                "where state = 'active' and query = 'select pg_sleep(30)'")
    if cur.fetchall() == [(True,)]:
        sys.stdout.write("cancelled\\n")
        break
    time.sleep(0.01)
"""


class ErrorClassesTest(PostgresTestCase):
    def test_real_sql_states_reach_their_classes(self):
        cur = self.cursor()
        cur.execute("create table uniq(a int primary key)")
        cur.execute("insert into uniq values (1)")
        cases = [
            ("selec 1", zc.ProgrammingError, 'syntax error at or near "selec"'),
            ("insert into uniq values (1)", zc.IntegrityError,
             'duplicate key value violates unique constraint "uniq_pkey"'),
            ("select 1/0", zc.DataError, "division by zero"),
            ("select * from no_such_table", zc.ProgrammingError,
             'relation "no_such_table" does not exist'),
            ("select pg_sleep(30)", zc.OperationalError,
             "canceling statement due to statement timeout"),
        ]
        cur.execute("set statement_timeout = 500")   # cancels the sleep (SQL state 57014)
        for text, error_class, message in cases:
            try:
                cur.execute(text)
                self.fail("%s raised nothing" % text)
            except zc.Error as e:
                self.assertIs(error_class, type(e), "%s raised %r" % (text, e))
                self.assertIn(message, str(e), text)
                self.assertTrue(str(e).startswith("ERROR"), str(e))

    def test_a_statement_cancelled_from_another_session_is_an_operational_error(self):
        # The other session lives in a helper process: it waits until the database runs the
        # sleep, then cancels it.
        helper = subprocess.Popen([sys.executable, "-c", CANCELLER, self.server.dsn()],
                                  stdout=subprocess.PIPE)
        cur = self.cursor()
        try:
            with self.assertRaises(zc.OperationalError) as raised:
                cur.execute("select pg_sleep(30)")
        finally:
            output = helper.communicate()[0]
        self.assertEqual("cancelled\n", output)
        self.assertEqual("ERROR :  canceling statement due to user request\n",
                         str(raised.exception))
        self.assertEqual(1, self.scalar(cur, "select 1"))

    def test_the_text_carries_detail_and_position(self):
        cur = self.cursor()
        cur.execute("create table detailed(a int primary key)")
        cur.execute("insert into detailed values (7)")
        with self.assertRaises(zc.IntegrityError) as raised:
            cur.execute("insert into detailed values (7)")
        self.assertEqual('ERROR :  duplicate key value violates unique constraint '
                         '"detailed_pkey"\nDETAIL:  Key (a)=(7) already exists.\n',
                         str(raised.exception))
        with self.assertRaises(zc.ProgrammingError) as raised:
            cur.execute("select nope; select 1")
        self.assertEqual('ERROR :  column "nope" does not exist at character 8\n',
                         str(raised.exception))


class BulkTest(PostgresTestCase):
    def test_copy_from_stdin_of_100000_rows(self):
        cur = self.cursor()
        cur.execute("create table copied(id int primary key, name text, amount numeric(12,2))")
        data = tempfile.TemporaryFile()
        for i in range(100000):
            data.write("%d\tname %d\t%d.%02d\n" % (i, i, i, i % 100))
        data.seek(0)
        cur.stdin = data
        cur.execute("copy copied from stdin")
        cur.execute("select count(*), sum(id), max(name) from copied where amount >= 0")
        self.assertEqual((100000, sum(range(100000)), "name 99999"), cur.fetchone())

    def test_a_copy_with_a_bad_row_lands_nothing(self):
        cur = self.cursor()
        cur.execute("create table copied_strict(id int)")
        data = tempfile.TemporaryFile()
        data.write("1\n2\nthree\n4\n")
        data.seek(0)
        cur.stdin = data
        with self.assertRaises(zc.OperationalError) as raised:
            cur.execute("copy copied_strict from stdin")
        self.assertIn('invalid input syntax for type integer: "three"', str(raised.exception))
        self.assertEqual(0, self.scalar(cur, "select count(*) from copied_strict"))

    def test_executemany_of_1000_rows(self):
        cur = self.cursor()
        cur.execute("create table many(id int primary key, name varchar(20), ok boolean)")
        cur.executemany("insert into many values (?, ?, ?)",
                        [(i, "row %d" % i, i % 3 == 0) for i in range(1000)])
        cur.execute("select count(*), sum(id) from many")
        self.assertEqual((1000, sum(range(1000))), cur.fetchone())
        self.assertEqual(334, self.scalar(cur, "select count(*) from many where ok"))

    def test_executemany_of_a_statement_the_database_refuses(self):
        cur = self.cursor()
        cases = [
            ("insert into nowhere values (?)", zc.ProgrammingError,
             'ERROR :  relation "nowhere" does not exist at character 13\n'),
            ("insert into (?)", zc.ProgrammingError,
             'ERROR :  syntax error at or near "(" at character 13\n'),
        ]
        for text, error_class, message in cases:
            with self.assertRaises(zc.Error) as raised:
                cur.executemany(text, [(1,), (2,)])
            self.assertIs(error_class, type(raised.exception), text)
            self.assertEqual(message, str(raised.exception), text)
        self.assertEqual(1, self.scalar(cur, "select 1"))

    def test_a_row_that_violates_a_constraint_is_reported_by_its_number(self):
        cur = self.cursor()
        cur.execute("create table checked(id int primary key, qty int check (qty > 0))")
        rows = [(1, 5), (2, 6), (1, 7), (3, -1), (4, 8)]
        with self.assertRaises(zc.Warning) as raised:
            cur.executemany("insert into checked values (?, ?)", rows)
        self.assertTrue(str(raised.exception).startswith(
            'Error for row 4: ERROR :  new row for relation "checked" violates check '
            'constraint "checked_qty_check"'), str(raised.exception))
        cur.execute("select id, qty from checked order by id")
        self.assertEqual([(1, 5), (2, 6), (4, 8)], cur.fetchall())


class ResultSetsTest(PostgresTestCase):
    def test_statements_of_one_text_are_stepped_through_with_nextset(self):
        cur = self.cursor()
        cur.execute("create table sets(a int); insert into sets values (1), (2); "
                    "select a from sets order by a; select 'x;y' as b, 2.5::float8 as c")
        self.assertEqual(0, cur.rowcount)
        self.assertTrue(cur.nextset())
        self.assertTrue(cur.nextset())
        self.assertEqual("a", cur.description[0].name)
        self.assertEqual([(1,), (2,)], cur.fetchall())
        self.assertTrue(cur.nextset())
        self.assertEqual(["b", "c"], [c.name for c in cur.description])
        self.assertEqual([("x;y", 2.5)], cur.fetchall())
        self.assertIsNone(cur.nextset())
        self.assertEqual(-1, cur.rowcount)

    def test_an_error_reached_by_nextset_is_raised_by_its_sql_state(self):
        cur = self.cursor()
        cur.execute("select 1; select 1/0; select 3")
        self.assertEqual([(1,)], cur.fetchall())
        with self.assertRaises(zc.DataError) as raised:
            cur.nextset()
        self.assertEqual("ERROR :  division by zero\n", str(raised.exception))
        # The database ran nothing after the error.
        self.assertIsNone(cur.nextset())
        self.assertEqual(3, self.scalar(cur, "select 3"))

    def test_a_session_ended_by_an_administrator_is_closed_at_once(self):
        victim = self.connect()
        cur = victim.cursor()
        pid = self.scalar(cur, "select pg_backend_pid()")
        admin = self.cursor()
        self.assertIs(True, self.scalar(admin, "select pg_terminate_backend(%d)" % pid))
        self.assertRaises(zc.OperationalError, cur.execute, "select 1")
        self.assertEqual(1, victim.closed)

    def test_transactions_of_the_client_are_the_databases(self):
        conn = self.connect()
        cur, other = conn.cursor(), self.cursor()
        cur.execute("create table tx(a int)")
        cur.execute("begin; insert into tx values (1)")
        self.assertEqual(0, self.scalar(other, "select count(*) from tx"))
        cur.execute("rollback")
        cur.execute("begin; insert into tx values (2); commit")
        self.assertEqual([(2,)], (other.execute("select a from tx"), other.fetchall())[1])


if __name__ == "__main__":
    import unittest
    unittest.main()
