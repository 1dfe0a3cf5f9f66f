"""What the tests of bound tools and servers look at on the database servers: a table with a
marker in it, the statements running now, a condition awaited, and eight threads working while
the module's database settings flip to a port that counts every connection."""

import threading
import time
from contextlib import closing


def database_of(querydesk, db, password=None, port=None):
    """The querydesk.Database of a test database; another password or port when given."""
    return querydesk.Database(db.engine, db.name, db.user, db.password if password is None else password, db.host,
                              db.port if port is None else port)


def make_facts(db, marker):
    """The table `facts` with one row, `marker`, made by the test login."""
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE facts (marker varchar(40))")
            cur.execute("INSERT INTO facts VALUES ('%s')" % marker)
        conn.commit()


def wait_until(condition, seconds=10.0):
    """Polls `condition` until it holds (True) or `seconds` pass (False)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def running(db, sql):
    """Whether a session on the database runs the statement `sql` ("SELECT pg_sleep(60)",
    "SELECT SLEEP(60)") now; one read through a cursor shows as its FETCH, so PostgreSQL's sleep
    is seen by its wait event."""
    pattern = "%" + sql.replace("SELECT ", "", 1) + "%"
    with closing(db.admin_connect()) as conn, conn.cursor() as cur:
        if db.engine == "PostgreSQL":
            cur.execute("SELECT count(*) FROM pg_stat_activity WHERE (query LIKE %s OR wait_event = 'PgSleep') "
                        "AND state = 'active' AND datname = %s AND pid <> pg_backend_pid()", (pattern, db.name))
        else:
            cur.execute("SELECT count(*) FROM information_schema.processlist WHERE info LIKE %s AND db = %s "
                        "AND id <> CONNECTION_ID()", (pattern, db.name))
        return cur.fetchone()[0] > 0


def eight_threads_while_settings_flip(querydesk, listener, work, name="nodb", user="nouser"):
    """Runs work(thread) on eight threads while the module's database settings point at
    `listener` all the time; the exceptions they raised."""
    errors = []

    def worker(thread):
        try:
            work(thread)
        except BaseException as e:  # noqa: BLE001 - returned
            errors.append(e)

    def flipper(stop):
        while not stop.is_set():
            querydesk.set_database_config(name, user, "wrong", "127.0.0.1", listener.port)
            time.sleep(0.001)

    stop = threading.Event()
    flip = threading.Thread(target=flipper, args=(stop,))
    flip.start()
    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    flip.join()
    return errors
