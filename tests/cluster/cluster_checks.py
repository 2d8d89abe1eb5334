#!/usr/bin/env python3
"""Checks of several service instances behind nginx on a three-node Galera cluster.

scripts/cluster_test.sh starts the cluster, the instances and nginx, then runs this
driver. Each check prints PASS or FAIL with its name; the last line reads
"N passed, N failed", and the exit status is 1 when any check failed.
"""

import argparse
import http.client
import json
import subprocess
import sys
import threading
import time
import uuid

TIMEOUT = 30.0
PROVINCE = "เชียงใหม่"
# A small JPEG: start-of-image, a JFIF header, end-of-image.
PHOTO = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + bytes(range(64)) + b"\xff\xd9"


class Reply:
    def __init__(self, status, body, headers):
        self.status = status
        self.body = body
        self.headers = headers

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except ValueError:
            return {}

    def text(self):
        return self.body.decode("utf-8", "replace")[:300]


def request(addr, method, path, body=None, headers=None, timeout=TIMEOUT):
    """One request on a fresh connection; status 0 when the connection itself failed."""
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return Reply(r.status, r.read(), dict(r.getheaders()))
    except (OSError, http.client.HTTPException) as e:
        return Reply(0, str(e).encode(), {})
    finally:
        conn.close()


def post_json(addr, path, obj, headers=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return request(addr, "POST", path, json.dumps(obj).encode(), h)


def post_form(addr, path, fields, files=(), headers=None):
    """multipart/form-data: fields is a list of (name, value); files of (name, filename, type, bytes)."""
    boundary = "----pawlert" + uuid.uuid4().hex
    out = bytearray()
    for name, value in fields:
        out += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'.encode()
        out += str(value).encode() + b"\r\n"
    for name, filename, ctype, data in files:
        out += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                f"Content-Type: {ctype}\r\n\r\n").encode()
        out += data + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    h = {"Content-Type": f"multipart/form-data; boundary={boundary}"}
    h.update(headers or {})
    return request(addr, "POST", path, bytes(out), h)


class Account:
    def __init__(self, username, password, user_id=0, token=""):
        self.username, self.password, self.user_id, self.token = username, password, user_id, token

    def auth(self):
        return {"X-User-ID": str(self.user_id), "Authorization": f"Bearer {self.token}"}


def login(addr, username, password):
    return post_json(addr, "/api/login", {"username": username, "password": password})


def register_and_login(addr, username, role="user", password="secret-pass-1"):
    body = {"username": username, "full_name": "ทดสอบ " + username, "email": f"{username}@example.org",
            "phone": "0812345678", "password": password, "role": role}
    r = post_json(addr, "/api/register", body)
    if r.status != 200:
        raise CheckError(f"register {username} via {addr}: {r.status} {r.text()}")
    r = login(addr, username, password)
    if r.status != 200:
        raise CheckError(f"login {username} via {addr}: {r.status} {r.text()}")
    v = r.json()
    return Account(username, password, v["user_id"], v["token"])


def report_fields(who):
    return [("user_id", who.user_id), ("animal_type", "สุนัข"), ("injury_type", "ขาหัก"),
            ("severity_level", "high"), ("location_lat", "18.79"), ("location_lng", "98.98"),
            ("location_address", "ถนนนิมมานเหมินท์"), ("province", PROVINCE)]


def file_report(addr, who, photo=False):
    files = [("image", "dog.jpg", "image/jpeg", PHOTO)] if photo else []
    return post_form(addr, "/api/report/emergency", report_fields(who), files, who.auth())


class CheckError(Exception):
    pass


def failing(message):
    def fn():
        raise CheckError(message)
    return fn


def expect(cond, message):
    if not cond:
        raise CheckError(message)


def run_parallel(jobs):
    """Runs the callables in threads released together; their results in order."""
    results = [None] * len(jobs)
    gate = threading.Barrier(len(jobs))

    def run(i):
        try:
            gate.wait(timeout=60)
        except threading.BrokenBarrierError:
            pass
        results[i] = jobs[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class Cluster:
    def __init__(self, args):
        self.balancer = args.balancer
        self.instances = args.instances.split(",")
        self.admin = args.admin.split(",")
        self.node_ports = [int(p) for p in args.node_ports.split(",")]
        self.galera = args.galera
        self.galera_dir = args.galera_dir
        self.server = args.server
        self.run_id = uuid.uuid4().hex[:6]

    def name(self, stem):
        return f"{stem}_{self.run_id}"

    def sql(self, node, query):
        """Rows of a query on one node (1-3), as lists of strings."""
        out = subprocess.run(
            ["mariadb", "--no-defaults", "--protocol=tcp", "-h127.0.0.1", f"-P{self.node_ports[node - 1]}",
             "-uroot", "--batch", "--skip-column-names", "--connect-timeout=5", "pawlert", "-e", query],
            capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise CheckError(f"query on node {node} failed: {out.stderr.strip()}")
        return [line.split("\t") for line in out.stdout.splitlines()]

    def create_admin(self, username, password):
        env = {"PATH": "/usr/bin:/bin", "DB_ADDR": f"127.0.0.1:{self.node_ports[0]}", "DB_USER": "root",
               "DB_PASSWORD": "", "DB_NAME": "pawlert"}
        out = subprocess.run([self.server, "create-admin", "--username", username, "--email",
                              f"{username}@example.org"], input=password + "\n", capture_output=True,
                             text=True, env=env, timeout=60)
        expect(out.returncode == 0, f"create-admin: {out.stdout}{out.stderr}")

    def approved_volunteer(self, addr, username, admin):
        """A volunteer account that applied, was approved and is online; (account, volunteer_id)."""
        v = register_and_login(addr, username, role="volunteer")
        r = post_json(addr, "/api/volunteer/register",
                      {"id_card_image": "/uploads/id.jpg", "working_area": PROVINCE, "experience_years": 2,
                       "can_emergency": True, "can_body_retrieval": True}, v.auth())
        expect(r.status == 200, f"volunteer application: {r.status} {r.text()}")
        volunteer_id = r.json()["volunteer_id"]
        r = post_json(addr, "/api/admin/volunteers/approve", {"volunteer_id": volunteer_id}, admin.auth())
        expect(r.status == 200, f"approval: {r.status} {r.text()}")
        r = request(addr, "POST", "/api/volunteer/toggle-online", headers=v.auth())
        expect(r.status == 200 and r.json().get("is_online") is True, f"going online: {r.status} {r.text()}")
        return v, volunteer_id

    def admin_account(self):
        if not hasattr(self, "_admin"):
            username, password = self.name("admin"), "admin-pass-123"
            self.create_admin(username, password)
            r = login(self.balancer, username, password)
            expect(r.status == 200, f"admin login: {r.status} {r.text()}")
            self._admin = Account(username, password, r.json()["user_id"], r.json()["token"])
        return self._admin

    def readyz(self, i):
        return request(self.admin[i], "GET", "/readyz", timeout=2).status


# ---------------------------------------------------------------------------- checks


def check_road(c):
    """A case from report to review, every request through the balancer."""
    lb = c.balancer
    reporter = register_and_login(lb, c.name("reporter"))
    admin = c.admin_account()

    r = file_report(lb, reporter, photo=True)
    expect(r.status == 200, f"report: {r.status} {r.text()}")
    filed = r.json()
    report_id, image_url = filed["report_id"], filed.get("image_url", "")
    expect(image_url.startswith("/uploads/"), f"image_url {image_url!r}")
    for _ in range(3):  # each fetch may land on another instance; all serve the shared folder
        photo = request(lb, "GET", image_url)
        expect(photo.status == 200 and photo.body == PHOTO, f"photo through the balancer: {photo.status}")

    volunteer, volunteer_id = c.approved_volunteer(lb, c.name("rescuer"), admin)
    r = post_json(lb, "/api/volunteer/cases/accept", {"case_id": report_id}, volunteer.auth())
    expect(r.status == 200, f"accept: {r.status} {r.text()}")
    expect(r.json().get("case_code") == filed["case_code"], f"accept reply {r.text()}")
    steps = ["arriving", "arrived", "in_progress", "completed"]
    for step in steps:
        r = post_json(lb, "/api/volunteer/cases/update-status", {"case_id": report_id, "status": step},
                      volunteer.auth())
        expect(r.status == 200, f"status {step}: {r.status} {r.text()}")

    r = request(lb, "GET", f"/api/tracking?report_id={report_id}&type=emergency", headers=reporter.auth())
    expect(r.status == 200, f"tracking: {r.status} {r.text()}")
    statuses = [e.get("status") for e in r.json().get("history", [])]
    expect(statuses == ["pending", "accepted"] + steps, f"timeline {statuses}")
    expect(r.json().get("volunteer", {}).get("volunteer_id") == volunteer_id, f"tracking volunteer {r.text()}")

    r = post_json(lb, "/api/review/submit", {"assignment_id": report_id, "volunteer_id": volunteer_id, "rating": 5,
                                             "comment": "ขอบคุณมากครับ"}, reporter.auth())
    expect(r.status == 200, f"review: {r.status} {r.text()}")


def check_accept_race(c, rounds=5, racers=20):
    """Volunteers on all instances take the same case at once: one wins, the others get 409."""
    admin = c.admin_account()
    n = len(c.instances)
    volunteers = [c.approved_volunteer(c.instances[k % n], c.name(f"racer{k}"), admin)[0] for k in range(racers)]
    reporter = register_and_login(c.instances[0], c.name("race_reporter"))
    problems = []
    for rnd in range(rounds):
        r = file_report(c.instances[rnd % n], reporter)
        expect(r.status == 200, f"round {rnd + 1} report: {r.status} {r.text()}")
        case_id = r.json()["report_id"]

        def accept(k):
            return lambda: post_json(c.instances[k % n], "/api/volunteer/cases/accept", {"case_id": case_id},
                                     volunteers[k].auth())

        replies = run_parallel([accept(k) for k in range(racers)])
        statuses = [x.status for x in replies]
        counts = {s: statuses.count(s) for s in sorted(set(statuses))}
        print(f"    round {rnd + 1}: {counts}")
        if counts.get(200) != 1 or counts.get(409) != racers - 1:
            odd = next((x for x in replies if x.status not in (200, 409)), None)
            problems.append(f"round {rnd + 1}: {counts}" + (f" e.g. {odd.status} {odd.text()}" if odd else ""))
            continue
        # The winner finishes the case, so every volunteer is free for the next round.
        winner = volunteers[statuses.index(200)]
        for step in ("arriving", "arrived", "in_progress", "completed"):
            r = post_json(c.instances[0], "/api/volunteer/cases/update-status", {"case_id": case_id, "status": step},
                          winner.auth())
            expect(r.status == 200, f"round {rnd + 1} status {step}: {r.status} {r.text()}")
    expect(not problems, "; ".join(problems))


def check_concurrent_reports(c, count=200):
    """Reports filed at once through all instances: all accepted, unique codes, ids without large gaps."""
    n = len(c.instances)
    reporters = [register_and_login(c.instances[k % n], c.name(f"many{k}")) for k in range(10)]
    replies = run_parallel([(lambda k=k: file_report(c.instances[k % n], reporters[k % len(reporters)]))
                            for k in range(count)])
    bad = [x for x in replies if x.status != 200]
    statuses = [x.status for x in replies]
    summary = {s: statuses.count(s) for s in sorted(set(statuses))}
    expect(not bad, f"{summary}, e.g. {bad[0].status} {bad[0].text()}" if bad else "")
    codes = [x.json().get("case_code") for x in replies]
    ids = [x.json().get("report_id") for x in replies]
    expect(len(set(codes)) == count and None not in codes, f"{count - len(set(codes))} duplicate case codes")
    expect(len(set(ids)) == count, "duplicate report ids")
    # Galera gives each node its own residue of the auto-increment step, so ids advance by
    # up to the step even without a single wasted one.
    step = int(c.sql(1, "SELECT @@auto_increment_increment")[0][0])
    span = max(ids) - min(ids)
    print(f"    ids {min(ids)}..{max(ids)} (span {span}, auto-increment step {step})")
    expect(span < 2 * count * step, f"report ids span {span} for {count} reports")
    stored = c.sql(2, f"SELECT COUNT(*) FROM emergency_reports WHERE report_id BETWEEN {min(ids)} AND {max(ids)}")
    expect(int(stored[0][0]) >= count, f"only {stored[0][0]} of {count} reports stored")


class Load:
    """Profile reads and report writes against every instance until stopped or out of budget."""

    def __init__(self, c, accounts, per_instance=2, pace=0.05, max_requests=6000, max_seconds=40):
        self.c, self.accounts = c, accounts
        self.records = []  # (instance, started, finished, kind, status, report_id)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.deadline = time.monotonic() + max_seconds
        self.budget = max_requests
        self.pace = pace  # seconds between the starts of one worker's requests
        self.threads = [threading.Thread(target=self.work, args=(i, k))
                        for i in range(len(c.instances)) for k in range(per_instance)]

    def work(self, i, k):
        addr, who = self.c.instances[i], self.accounts[i]
        n = 0
        while not self.stop.is_set() and time.monotonic() < self.deadline:
            with self.lock:
                if self.budget <= 0:
                    return
                self.budget -= 1
            started = time.monotonic()
            if (n + k) % 2 == 0:
                kind, r = "read", request(addr, "GET", f"/api/profile?user_id={who.user_id}", headers=who.auth())
            else:
                kind, r = "write", file_report(addr, who)
            report_id = r.json().get("report_id") if kind == "write" and r.status == 200 else None
            with self.lock:
                self.records.append((i, started, time.monotonic(), kind, r.status, report_id))
            n += 1
            # Paced, so quick failures do not use up the budget before the node returns.
            self.stop.wait(max(0.0, started + self.pace - time.monotonic()))

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def check_node_kill(c, results, victim=2):
    """kill -9 of one node under load: its instance turns unready, is served through another
    node, and after the node's incremental rejoin every acknowledged write is on every node."""
    i = victim - 1  # the instance whose DB_ADDR lists the victim first
    accounts = [register_and_login(c.instances[k], c.name(f"load{k}")) for k in range(len(c.instances))]
    ready_before = c.readyz(i)
    load = Load(c, accounts)
    # /readyz is watched from before the kill, since the kill command itself takes about a
    # second (it waits for the node's process to end) and the instance moves to another node
    # within one check of its probe.
    watched = []  # (seconds from the kill, status)
    watching = threading.Event()
    killed = None

    def watch():
        while not watching.is_set():
            status = c.readyz(i)
            if killed is not None:
                watched.append((time.monotonic() - killed, status))
            time.sleep(0.05)

    watcher = threading.Thread(target=watch)
    load.start()
    try:
        time.sleep(2)
        watcher.start()
        time.sleep(0.2)
        killed = time.monotonic()
        subprocess.run([c.galera, "kill", c.galera_dir, str(victim)], check=True, timeout=30)
        # The load goes on until 12 s after the kill, with the node still down.
        time.sleep(max(0.0, killed + 12 - time.monotonic()))
    finally:
        watching.set()
        if watcher.is_alive():
            watcher.join()
        load.finish()
    unready_after = next((t for t, status in watched if status == 503 and t < 2.0), None)
    ready_again = (next((t for t, status in watched if status == 200 and t > unready_after), None)
                   if unready_after is not None else None)
    records = load.records
    failed = [r for r in records if r[4] != 200]
    print(f"    {len(records)} requests, {len(failed)} failed"
          + (f" between {min(r[1] for r in failed) - killed:+.1f} s and {max(r[2] for r in failed) - killed:+.1f} s"
             " from the kill" if failed else "")
          + f"; failed by status {dict((s, [r[4] for r in failed].count(s)) for s in set(r[4] for r in failed))}")
    results.record("node kill: its instance is unready within 2 s",
                   lambda: (expect(ready_before == 200, f"/readyz answered {ready_before} before the kill"),
                            expect(unready_after is not None, "/readyz did not answer 503 within 2 s"),
                            print(f"    unready {unready_after:.2f} s after the kill, ready again after"
                                  f" {ready_again if ready_again is None else round(ready_again, 2)} s")))
    # A read whose connection the kill cut runs again on another node; a write caught at
    # its commit may fail (whether it committed is unknown), but never answers a wrong result.
    failed_reads = [r for r in failed if r[3] == "read"]
    failed_writes = [r for r in failed if r[3] == "write"]
    results.record("node kill: no read fails, at most the writes in flight fail",
                   lambda: (expect(not failed_reads, f"{len(failed_reads)} reads failed: {[r[4] for r in failed_reads]}"),
                            expect(all(r[4] == 500 for r in failed_writes) and len(failed_writes) <= 6,
                                   f"writes failed: {[r[4] for r in failed_writes]}")))
    late = [r for r in records if r[0] == i and r[1] >= killed + 8]
    results.record(
        "node kill: its instance is served through another node",
        lambda: (expect(ready_again is not None, "/readyz not 200 again while the node was down"),
                 expect(late, "no requests to the instance 8 s after the kill"),
                 expect(all(r[4] == 200 for r in late),
                        f"{sum(r[4] != 200 for r in late)} of {len(late)} requests failed 8-12 s after the kill")))

    subprocess.run([c.galera, "restart", c.galera_dir, str(victim)], check=True, timeout=180)
    log = open(f"{c.galera_dir}/node{victim}/error.log", encoding="utf-8", errors="replace").read()
    results.record("node kill: the node rejoins by incremental state transfer",
                   lambda: expect("IST received" in log and "rsync SST completed on joiner" not in log,
                                  "the node received a full copy instead"))
    subprocess.run([c.galera, "wait", c.galera_dir, "3"], check=True, timeout=180)

    acknowledged = sorted(r[5] for r in records if r[5] is not None)

    def all_writes_everywhere():
        expect(acknowledged, "no acknowledged writes")
        id_list = ",".join(str(x) for x in acknowledged)
        for node in (1, 2, 3):
            found = c.sql(node, f"SELECT COUNT(*) FROM emergency_reports WHERE report_id IN ({id_list})")
            expect(int(found[0][0]) == len(acknowledged),
                   f"node {node} has {found[0][0]} of {len(acknowledged)} acknowledged reports")

    results.record("node kill: every acknowledged write is on every node", all_writes_everywhere)

    def nothing_half_written():
        for node in (1, 2, 3):
            orphans = c.sql(node, "SELECT COUNT(*) FROM emergency_reports e WHERE NOT EXISTS (SELECT 1 FROM"
                            " case_tracking t WHERE t.report_id = e.report_id AND t.report_type = 'emergency'"
                            " AND t.status = 'pending')")
            expect(orphans[0][0] == "0", f"node {node}: {orphans[0][0]} reports without their first timeline entry")

    results.record("node kill: nothing is half-written", nothing_half_written)


def check_revocation(c):
    """A password change through one instance ends the account's other sessions on the others within 2 s."""
    user = register_and_login(c.instances[0], c.name("mover"), password="old-pass-123")
    r = login(c.instances[1], user.username, user.password)
    expect(r.status == 200, f"second login: {r.status} {r.text()}")
    other = Account(user.username, user.password, user.user_id, r.json()["token"])
    profile = f"/api/profile?user_id={user.user_id}"
    for addr in c.instances:  # every instance has seen the other session's token
        r = request(addr, "GET", profile, headers=other.auth())
        expect(r.status == 200, f"profile via {addr} before the change: {r.status} {r.text()}")
    r = post_json(c.instances[0], "/api/profile/update",
                  {"full_name": "ทดสอบ", "email": f"{user.username}@example.org", "phone": "0812345678",
                   "password": "new-pass-456"}, user.auth())
    expect(r.status == 200, f"password change: {r.status} {r.text()}")
    changed = time.monotonic()
    pending = set(c.instances[1:])
    while pending and time.monotonic() - changed < 2.0:
        for addr in sorted(pending):
            # The profile reader answers an ended session like any unverified claim.
            if request(addr, "GET", profile, headers=other.auth()).status == 400:
                pending.discard(addr)
        time.sleep(0.1)
    expect(not pending, f"the old session still works after 2 s on {sorted(pending)}")
    for addr in c.instances:  # the session that changed the password goes on
        r = request(addr, "GET", profile, headers=user.auth())
        expect(r.status == 200, f"the changing session via {addr}: {r.status} {r.text()}")


def check_throttle(c, limit=10):
    """Wrong passwords spread over the instances count together: one instance's limit, then 429."""
    user = register_and_login(c.instances[0], c.name("guessed"))
    n = len(c.instances)
    statuses = [login(c.instances[k % n], user.username, "wrong-guess").status for k in range(limit)]
    expect(statuses == [401] * limit, f"wrong passwords answered {statuses}")
    nxt = [login(addr, user.username, "wrong-guess") for addr in c.instances]
    expect(all(r.status == 429 for r in nxt), f"after {limit} failures: {[r.status for r in nxt]}")


class Results:
    def __init__(self):
        self.passed = self.failed = 0

    def record(self, name, fn):
        started = time.monotonic()
        try:
            fn()
            ok, why = True, ""
        except CheckError as e:
            ok, why = False, str(e)
        except Exception as e:  # a broken check is a failed check; the others still run
            ok, why = False, f"{type(e).__name__}: {e}"
        took = time.monotonic() - started
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print(f"{'PASS' if ok else 'FAIL'} {name} ({took:.1f} s){': ' + why if why else ''}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--balancer", required=True, help="host:port of nginx")
    p.add_argument("--instances", required=True, help="host:port of each instance, comma-separated")
    p.add_argument("--admin", required=True, help="ADMIN_ADDR of each instance, comma-separated")
    p.add_argument("--node-ports", required=True, help="client port of each Galera node, comma-separated")
    p.add_argument("--galera", required=True, help="path of scripts/galera.sh")
    p.add_argument("--galera-dir", required=True, help="the cluster's directory")
    p.add_argument("--server", required=True, help="path of the server binary (for create-admin)")
    c = Cluster(p.parse_args())

    results = Results()
    results.record("end-to-end road through the balancer", lambda: check_road(c))
    results.record("20 volunteers accept one case across instances", lambda: check_accept_race(c))
    results.record("200 concurrent reports across instances", lambda: check_concurrent_reports(c))
    try:
        check_node_kill(c, results)
    except Exception as e:  # the kill or the restart itself failed
        results.record("node kill under load", failing(f"{type(e).__name__}: {e}"))
    results.record("a password change ends old sessions on other instances within 2 s", lambda: check_revocation(c))
    results.record("failed logins are limited across instances", lambda: check_throttle(c))
    print(f"{results.passed} passed, {results.failed} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
