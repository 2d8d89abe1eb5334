#!/usr/bin/python3
"""Contract test: the real server, against a fresh database, answers representative
requests to every route (successes and the main failures) as docs/openapi.yaml says:
status, content type and body (JSON Schema 2020-12), member order and the JSON text rules.

usage: contract_test.py PAWLERT_SERVER_BINARY
The database server comes from PAWLERT_TEST_DB_HOST, _PORT, _USER, _PASSWORD (as for the
API tests); without PAWLERT_TEST_DB_PORT the test is skipped (exit status 77)."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse
import uuid
import warnings

import jsonschema

import apidoc

# Routes of the route table that this build does not serve yet: they answer 404
# "404 page not found". Their cases below are skipped, and the test fails when one of
# them is served, so that the list is emptied as the routes arrive.
UNSERVED_ROUTES = {
}

CORS_ORIGIN = "*"
PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89"
       b"\x00\x00\x00\rIDATx\x9cc\xf8\x0f\x00\x00\x01\x01\x00\x05\x18\xd8N\x00\x00\x00\x00IEND\xaeB`\x82")


class Skip(Exception):
    pass


# ---------------------------------------------------------------------- environment

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Database:
    """A fresh database with the installation's schema, dropped at the end."""

    def __init__(self):
        self.host = os.environ.get("PAWLERT_TEST_DB_HOST", "127.0.0.1")
        self.port = os.environ["PAWLERT_TEST_DB_PORT"]
        self.user = os.environ.get("PAWLERT_TEST_DB_USER", "root")
        self.password = os.environ.get("PAWLERT_TEST_DB_PASSWORD", "")
        self.name = "pawlert_contract_%d" % os.getpid()
        self.sql(f"DROP DATABASE IF EXISTS `{self.name}`; CREATE DATABASE `{self.name}`")
        with open(os.path.join(apidoc.SOURCE_DIR, "db", "schema.sql"), encoding="utf-8") as f:
            self.sql(f.read(), database=self.name)

    def sql(self, text, database=None):
        cmd = ["mariadb", "--protocol=TCP", "-h", self.host, "-P", str(self.port), "-u", self.user, "--batch"]
        env = dict(os.environ, MYSQL_PWD=self.password)
        if database:
            cmd.append(database)
        return subprocess.run(cmd, input=text, check=True, capture_output=True, text=True, env=env).stdout

    def drop(self):
        self.sql(f"DROP DATABASE IF EXISTS `{self.name}`")

    def service_env(self):
        return {"DB_USER": self.user, "DB_PASSWORD": self.password, "DB_ADDR": f"{self.host}:{self.port}",
                "DB_NAME": self.name}


class Server:
    def __init__(self, binary, db):
        self.dir = tempfile.mkdtemp(prefix="pawlert-contract-")
        self.port = free_port()
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PORT": str(self.port), **db.service_env()}
        self.binary = binary
        self.out = open(os.path.join(self.dir, "server.log"), "w")
        self.proc = subprocess.Popen([binary], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the server ended at start-up:\n" + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not start listening:\n" + self.log())

    def create_admin(self, username, password):
        subprocess.run([self.binary, "create-admin", "--username", username, "--email", username + "@example.org"],
                       input=password + "\n", check=True, capture_output=True, text=True, env=self.env, cwd=self.dir)

    def log(self):
        self.out.flush()
        with open(os.path.join(self.dir, "server.log"), encoding="utf-8", errors="replace") as f:
            return f.read()[-4000:]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------- the document

class Contract:
    """Finds the documented reply of an operation and checks a real reply against it."""

    def __init__(self, doc):
        self.doc = doc
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            self.resolver = jsonschema.RefResolver(base_uri="", referrer=doc)
        self.templates = [(p, re.compile("^" + re.sub(r"\\\{[^}]+\\\}", ".+", re.escape(p)) + "$"))
                          for p in doc["paths"]]

    def template(self, path):
        exact = [p for p, rx in self.templates if p == path]
        if exact:
            return exact[0]
        for p, rx in self.templates:
            if rx.match(path):
                return p
        return None

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node and len(node) == 1:
            node = self.pointer(node["$ref"])
        return node

    def pointer(self, ref):
        node = self.doc
        for part in ref.lstrip("#/").split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def validate(self, instance, schema):
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path))
        return ["%s: %s" % ("/".join(map(str, e.absolute_path)) or "(body)", e.message) for e in errors[:5]]

    def is_valid(self, instance, schema):
        return not self.validate(instance, schema)

    def check_order(self, instance, schema, where="(body)"):
        """Objects list their members in byte order of the names, except objects whose
        schema says `x-member-order: declared`, which follow the listed order."""
        problems = []
        schema = self.deref(schema)
        if not isinstance(schema, dict):
            return problems
        parts = [schema]
        if "$ref" in schema:
            parts.append(self.deref({"$ref": schema["$ref"]}))
        for s in parts:
            for key in ("oneOf", "anyOf"):
                if key in s:
                    branch = next((b for b in s[key] if self.is_valid(instance, b)), None)
                    if branch is not None:
                        problems += self.check_order(instance, branch, where)
            for b in s.get("allOf", []):
                problems += self.check_order(instance, b, where)
        if isinstance(instance, dict):
            props = {}
            declared = None
            for s in parts:
                props.update(s.get("properties", {}))
                if s.get("x-member-order") == "declared":
                    declared = list(s.get("properties", {}))
            names = list(instance)
            want = [n for n in declared if n in instance] if declared else sorted(names, key=lambda n: n.encode())
            if names != want and (props or declared):
                problems.append(f"{where}: members {names}, expected {want}")
            for name, value in instance.items():
                if name in props:
                    problems += self.check_order(value, props[name], f"{where}/{name}")
        elif isinstance(instance, list):
            items = next((s["items"] for s in parts if "items" in s), None)
            if items is not None:
                for i, value in enumerate(instance):
                    problems += self.check_order(value, items, f"{where}/{i}")
        return problems


def strict_json(text):
    def pairs(items):
        names = [k for k, _ in items]
        if len(names) != len(set(names)):
            raise ValueError("duplicate member names %s" % names)
        return dict(items)
    return json.loads(text, object_pairs_hook=pairs)


# ---------------------------------------------------------------------- requests

class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = {k.lower(): v for k, v in headers}
        self.raw = body
        self.text = body.decode("utf-8", errors="replace")
        self.data = None

    def header(self, name):
        return self.headers.get(name.lower(), "")


def multipart(fields):
    """fields: name -> text, or name -> (filename, bytes, content type)."""
    boundary = "contract" + uuid.uuid4().hex
    out = b""
    for name, value in fields.items():
        out += f"--{boundary}\r\n".encode()
        if isinstance(value, tuple):
            filename, data, ctype = value
            out += (f'Content-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                    f"Content-Type: {ctype}\r\n\r\n").encode() + data + b"\r\n"
        else:
            out += f'Content-Disposition: form-data; name="{name}"\r\n\r\n'.encode() + str(value).encode() + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, "multipart/form-data; boundary=" + boundary


class Session:
    def __init__(self, port, contract):
        self.port = port
        self.contract = contract
        self.exercised = set()
        self.failures = []
        self.checks = 0

    def served(self, path):
        return path not in UNSERVED_ROUTES

    def call(self, method, path, expect, query=None, headers=None, auth=None, json_body=None, body=None,
             form=None, note=""):
        """Sends one request and checks the reply against the document and `expect`.
        Returns the reply (its .data holds the decoded JSON), or None for a route that
        is not served yet."""
        route = self.contract.template(path.split("?")[0])
        if route is None:
            raise AssertionError(f"{path} is not documented")
        if route in UNSERVED_ROUTES:
            return None
        target = path
        if query:
            target += "?" + urllib.parse.urlencode(query)
        hdrs = dict(headers or {})
        if auth is not None:
            hdrs["Authorization"] = "Bearer " + auth["token"]
            hdrs.setdefault("X-User-ID", str(auth["user_id"]))
        if json_body is not None:
            body = json_body if isinstance(json_body, str) else json.dumps(json_body, ensure_ascii=False)
            hdrs.setdefault("Content-Type", "application/json")
        if form is not None:
            body, hdrs["Content-Type"] = multipart(form)
        if isinstance(body, str):
            body = body.encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, target, body=body, headers=hdrs)
        r = conn.getresponse()
        reply = Reply(r.status, r.getheaders(), r.read())
        conn.close()
        if method.lower() in self.contract.doc["paths"][route]:
            self.exercised.add((route, method))
        self.check(method, route, target, reply, expect, note)
        return reply

    def fail(self, where, message):
        self.failures.append(f"{where}: {message}")

    def check(self, method, route, target, reply, expect, note):
        self.checks += 1
        where = f"{method} {target}" + (f" ({note})" if note else "")
        if reply.status != expect:
            self.fail(where, f"status {reply.status}, expected {expect}: {reply.text[:300]}")
        if reply.header("Access-Control-Allow-Origin") != CORS_ORIGIN:
            self.fail(where, "no CORS headers")
        item = self.contract.doc["paths"][route]
        op = item.get(method.lower())
        if op is None and item.get("x-serves-any-method"):
            # Every method is answered as the documented one.
            op = next(item[k] for k in apidoc.OPERATION_KEYS if k in item)
        if op is not None:
            response = op["responses"].get(str(reply.status))
        elif "x-method-not-allowed" in item:
            if reply.status != 405:
                return self.fail(where, f"a method the route does not serve, answered {reply.status}")
            response = item["x-method-not-allowed"]
        else:
            return self.fail(where, "the document gives no answer to this method")
        if response is None:
            return self.fail(where, f"status {reply.status} not documented: {reply.text[:200]}")
        response = self.contract.deref(response)
        content = response.get("content")
        ctype = reply.header("Content-Type")
        if not content:
            if reply.raw:
                self.fail(where, "a body where the document lists none")
            return
        media = content.get(ctype) or content.get("*/*")
        if media is None:
            return self.fail(where, f"content type {ctype!r} not documented (documented: {list(content)})")
        schema = media.get("schema")
        if ctype.startswith("application/json"):
            if reply.raw == b"":
                instance = ""
            else:
                if not reply.text.endswith("\n"):
                    self.fail(where, "the JSON text does not end with a line feed")
                for ch, name in (("<", "<"), (">", ">"), ("&", "&"), ("\u2028", "U+2028"), ("\u2029", "U+2029")):
                    if ch in reply.text:
                        self.fail(where, f"{name} written unescaped")
                try:
                    instance = strict_json(reply.text)
                except ValueError as e:
                    return self.fail(where, f"not JSON ({e}): {reply.text[:200]}")
                reply.data = instance
            for problem in self.contract.check_order(instance, schema):
                self.fail(where, problem)
        elif ctype.startswith("text/plain"):
            if not reply.text.endswith("\n"):
                self.fail(where, "the message does not end with a line feed")
            if reply.header("X-Content-Type-Options") != "nosniff":
                self.fail(where, "no X-Content-Type-Options: nosniff")
            instance = reply.text[:-1] if reply.text.endswith("\n") else reply.text
        else:
            return
        if schema is not None:
            for problem in self.contract.validate(instance, schema):
                self.fail(where, problem + f"\n    reply: {reply.text[:300]}")


# ---------------------------------------------------------------------- the scenario

def account(t, username, role="user", email=None):
    password = "pass-" + username
    r = t.call("POST", "/api/register", 200, json_body={"username": username, "full_name": "คุณ " + username,
                                                        "email": email or username + "@example.org",
                                                        "phone": "0812345678", "password": password, "role": role})
    r = t.call("POST", "/api/login", 200, json_body={"username": username, "password": password})
    return {"user_id": r.data["user_id"], "token": r.data["token"], "username": username}


def accounts_area(t, s):
    reporter, volunteer, other = s["reporter"], s["volunteer"], s["other"]
    t.call("POST", "/api/register", 400, json_body={"username": "x", "role": "Volunteer"}, note="bad role")
    t.call("POST", "/api/register", 400, json_body={"username": "x"}, note="missing fields")
    t.call("POST", "/api/register", 400, body="{", note="not JSON")
    t.call("POST", "/api/register", 409, json_body={"username": reporter["username"], "full_name": "a",
                                                    "email": "new@example.org", "phone": "1", "password": "p"})
    t.call("GET", "/api/register", 405)
    t.call("POST", "/api/login", 401, json_body={"username": reporter["username"], "password": "wrong"})
    t.call("POST", "/api/login", 401, json_body={"username": "nobody", "password": "wrong"}, note="unknown user")
    for _ in range(9):
        t.call("POST", "/api/login", 401, json_body={"username": "throttled", "password": "wrong"})
    t.call("POST", "/api/login", 401, json_body={"username": "throttled", "password": "wrong"}, note="tenth failure")
    t.call("POST", "/api/login", 429, json_body={"username": "throttled", "password": "wrong"}, note="throttled")
    t.call("POST", "/api/login", 400, body="[1")
    t.call("GET", "/api/login", 405)

    t.call("POST", "/api/forgot-password", 200, json_body={"email": "nobody@example.org"}, note="unknown address")
    t.call("POST", "/api/forgot-password", 500, json_body={"email": reporter["username"] + "@example.org"},
           note="no mail server configured")
    t.call("POST", "/api/forgot-password", 400, json_body={"email": "\u00a0"}, note="only white space")
    t.call("GET", "/api/forgot-password", 405)
    t.call("POST", "/api/reset-password", 401, json_body={"email": "nobody@example.org", "otp": "000000",
                                                          "new_password": "long-enough"})
    t.call("POST", "/api/reset-password", 400, json_body={"email": "a@example.org", "otp": "1", "new_password": "abc"})
    t.call("POST", "/api/reset-password", 400, json_body={"email": "", "otp": "1", "new_password": "abcdefg"})
    t.call("GET", "/api/reset-password", 405)

    t.call("GET", "/api/profile", 200, auth=reporter)
    t.call("GET", "/api/profile", 200, query={"user_id": reporter["user_id"]},
           headers={"Authorization": "Bearer " + reporter["token"]}, note="query user_id")
    t.call("GET", "/api/profile", 400, note="no user id")
    t.call("GET", "/api/profile", 400, headers={"X-User-ID": "abc"})
    t.call("GET", "/api/profile", 400, auth={"user_id": other["user_id"], "token": reporter["token"]},
           note="token of another user")
    t.call("POST", "/api/profile", 405, auth=reporter)
    update = {"user_id": reporter["user_id"], "full_name": "คุณ reporter <ใหม่>", "email": "reporter-new@example.org",
              "phone": "0811111111"}
    t.call("POST", "/api/profile/update", 200, auth=reporter, json_body=update)
    t.call("PUT", "/api/profile/update", 200, auth=reporter, json_body=update, note="the same values again")
    t.call("PUT", "/api/profile/update", 400, auth=reporter, body="{", note="not JSON")
    t.call("POST", "/api/profile/update", 400, json_body={"full_name": "x"}, note="no user id")
    t.call("GET", "/api/profile/update", 405, auth=reporter)
    r = t.call("POST", "/api/profile/upload-image", 200, auth=reporter,
               form={"file": ("me.png", PNG, "image/png")})
    if r is not None and r.data:
        s["profile_image"] = r.data["image_url"]
    t.call("POST", "/api/profile/upload-image", 200, headers={"Authorization": "Bearer " + reporter["token"]},
           form={"user_id": str(reporter["user_id"]), "image": ("me.jpg", PNG, "image/jpeg")}, note="form user_id")
    t.call("POST", "/api/profile/upload-image", 400, auth=reporter, form={"note": "no file"})
    t.call("POST", "/api/profile/upload-image", 400, auth=reporter, json_body={}, note="not a form")
    t.call("POST", "/api/profile/upload-image", 400, form={"file": ("a.png", PNG, "image/png")}, note="no user id")
    t.call("GET", "/api/profile/upload-image", 405, auth=reporter)


def volunteers_area(t, s):
    reporter, volunteer, volunteer2, admin = s["reporter"], s["volunteer"], s["volunteer2"], s["admin"]
    form = {"working_area": "กรุงเทพมหานคร", "experience_years": "2", "can_emergency": "true",
            "can_body_retrieval": "true", "id_card_file": ("ID.PNG", PNG, "image/png")}
    r = t.call("POST", "/api/volunteer/register", 200, auth=volunteer, form=form)
    t.call("POST", "/api/volunteer/register", 409, auth=volunteer, form=form, note="second application")
    t.call("POST", "/api/volunteer/register", 200, auth=volunteer2,
           json_body={"id_card_image": "/uploads/id.png", "working_area": "เชียงใหม่", "experience_years": 1})
    t.call("POST", "/api/volunteer/register", 400, auth=s["volunteer3"],
           form={"id_card_file": ("scan.pdf", b"%PDF", "application/pdf")}, note="not an image")
    t.call("POST", "/api/volunteer/register", 400, auth=s["volunteer3"], json_body={"id_card_image": "\u3000"},
           note="only white space")
    t.call("POST", "/api/volunteer/register", 403, auth=reporter, json_body={"id_card_image": "x"})
    t.call("POST", "/api/volunteer/register", 401, json_body={"id_card_image": "x"})
    t.call("GET", "/api/volunteer/register", 405, auth=volunteer)
    t.call("GET", "/api/volunteer/status", 200, auth=volunteer)
    t.call("GET", "/api/volunteer/status", 403, auth=reporter)
    t.call("GET", "/api/volunteer/status", 404, auth=s["volunteer3"], note="no application")
    t.call("GET", "/api/volunteer/status", 401)
    t.call("POST", "/api/volunteer/status", 405, auth=volunteer)
    t.call("POST", "/api/volunteer/toggle-online", 403, auth=volunteer, note="not approved yet")

    r = t.call("GET", "/api/admin/volunteers", 200, auth=admin)
    ids = {v["user_id"]: v["volunteer_id"] for v in r.data["volunteers"]}
    s["volunteer_id"], s["volunteer2_id"] = ids[volunteer["user_id"]], ids[volunteer2["user_id"]]
    t.call("GET", "/api/admin/volunteers", 403, auth=reporter)
    t.call("POST", "/api/admin/volunteers", 405, auth=admin)
    t.call("POST", "/api/admin/volunteers/approve", 200, auth=admin, json_body={"volunteer_id": s["volunteer_id"]})
    t.call("POST", "/api/admin/volunteers/approve", 409, auth=admin, json_body={"volunteer_id": s["volunteer_id"]})
    t.call("POST", "/api/admin/volunteers/approve", 400, auth=admin, json_body={"volunteer_id": 0})
    t.call("POST", "/api/admin/volunteers/approve", 400, auth=admin, json_body={"volunteer_id": "5"}, note="text id")
    t.call("POST", "/api/admin/volunteers/approve", 404, auth=admin, json_body={"volunteer_id": 999999})
    t.call("POST", "/api/admin/volunteers/approve", 403, auth=reporter, json_body={"volunteer_id": 1})
    t.call("GET", "/api/admin/volunteers/approve", 405, auth=admin)
    t.call("POST", "/api/admin/volunteers/reject", 200, auth=admin,
           json_body={"volunteer_id": s["volunteer2_id"], "rejection_reason": "เอกสารไม่ชัดเจน"})
    t.call("POST", "/api/admin/volunteers/reject", 400, auth=admin, json_body={})
    t.call("POST", "/api/admin/volunteers/reject", 404, auth=admin, json_body={"volunteer_id": 999999})
    t.call("POST", "/api/admin/volunteers/reject", 403, auth=volunteer, json_body={"volunteer_id": 1})
    t.call("GET", "/api/admin/volunteers/reject", 405, auth=admin)
    t.call("POST", "/api/admin/volunteers/approve", 200, auth=admin, json_body={"volunteer_id": s["volunteer2_id"]},
           note="approve after a rejection")
    t.call("POST", "/api/volunteer/toggle-online", 200, auth=volunteer)
    t.call("POST", "/api/volunteer/toggle-online", 401)
    t.call("POST", "/api/volunteer/toggle-online", 403, auth=reporter)
    t.call("GET", "/api/volunteer/toggle-online", 405, auth=volunteer)


def cases_area(t, s):
    reporter, volunteer, admin = s["reporter"], s["volunteer"], s["admin"]
    form = {"user_id": str(reporter["user_id"]), "animal_type": " สุนัข ", "injury_type": "ถูกรถชน",
            "injury_description": "ขาหลังบาดเจ็บ <ด่วน> & เลือดออก", "severity_level": " SEVERE ",
            "location_lat": "13.7563", "location_lng": "100.5018", "location_address": "ถนนสุขุมวิท",
            "province": "กรุงเทพมหานคร", "is_anonymous": "TRUE", "image": ("dog.jpg", PNG, "image/jpeg")}
    bearer = {"Authorization": "Bearer " + reporter["token"]}
    r = t.call("POST", "/api/report/emergency", 200, headers=bearer, form=form)
    s["emergency_id"] = r.data["report_id"]
    r = t.call("POST", "/api/report/emergency", 200, headers=bearer, form={k: v for k, v in form.items() if k != "image"}, note="without a photo")
    s["emergency2_id"] = r.data["report_id"]
    t.call("POST", "/api/report/emergency", 400, headers=bearer, form=dict(form, animal_type="\u00a0"),
           note="a required field of white space")
    t.call("POST", "/api/report/emergency", 400, headers=bearer, form=dict(form, location_lat="91"))
    t.call("POST", "/api/report/emergency", 400, headers=bearer, form=dict(form, location_lng="abc"))
    t.call("POST", "/api/report/emergency", 400, headers=bearer, form=dict(form, user_id="0"))
    t.call("POST", "/api/report/emergency", 400, headers=bearer, json_body={}, note="not a form")
    t.call("GET", "/api/report/emergency", 405)
    dform = {"user_id": str(reporter["user_id"]), "animal_type": "แมว", "location_lat": "", "location_lng": "",
             "location_address": "ซอยอารีย์", "notes": "ริมถนน"}
    r = t.call("POST", "/api/report/deceased", 200, headers=bearer, form=dform)
    s["deceased_id"] = r.data["report_id"]
    t.call("POST", "/api/report/deceased", 400, headers=bearer, form=dict(dform, animal_type=""))
    t.call("POST", "/api/report/deceased", 400, headers=bearer, form=dict(dform, location_lat="x"))
    t.call("POST", "/api/report/deceased", 400, headers=bearer, form=dict(dform, user_id="abc"))
    t.call("GET", "/api/report/deceased", 405)

    t.call("GET", "/api/tracking", 200, query={"report_id": s["emergency_id"], "type": "Emergency"})
    t.call("GET", "/api/tracking", 200, query={"report_id": s["deceased_id"], "report_type": "deceased"})
    t.call("GET", "/api/tracking", 200, query={"report_id": 999999, "type": "emergency"}, note="no such report")
    t.call("GET", "/api/tracking", 400, query={"type": "emergency"})
    t.call("GET", "/api/tracking", 400, query={"report_id": "1", "type": "sos"})
    t.call("GET", "/api/tracking", 400, query={"report_id": "0", "type": "emergency"})
    t.call("POST", "/api/tracking", 405)

    t.call("GET", "/api/reports", 200, query={"user_id": reporter["user_id"]}, headers=bearer)
    t.call("GET", "/api/reports", 200, query={"user_id": reporter["user_id"], "type": "deceased"}, headers=bearer)
    t.call("GET", "/api/reports", 200, query={"user_id": volunteer["user_id"]},
           headers={"Authorization": "Bearer " + volunteer["token"]}, note="no reports")
    t.call("GET", "/api/reports", 400, headers=bearer)
    t.call("POST", "/api/reports", 405)

    t.call("GET", "/api/user/stats", 200, auth=reporter)
    t.call("GET", "/api/user/stats", 200, auth=volunteer, note="no reports")
    t.call("GET", "/api/user/stats", 401, headers={"X-User-ID": "abc"})
    t.call("POST", "/api/user/stats", 200, auth=reporter, note="any method")

    t.call("POST", "/api/sos", 200, auth=reporter, json_body={"user_id": reporter["user_id"], "latitude": 13.7,
                                                              "longitude": 100.5})
    t.call("POST", "/api/sos", 400, auth=reporter, body="{")
    t.call("POST", "/api/sos", 401, json_body={"user_id": reporter["user_id"], "latitude": 1, "longitude": 2})
    t.call("GET", "/api/sos", 405)

    share = {"user_id": reporter["user_id"], "report_id": s["emergency_id"], "report_type": "emergency",
             "platform": "facebook", "is_fundraising": True, "fundraising_goal": 5000.5,
             "fundraising_bank_account": "123-4-56789-0"}
    t.call("POST", "/api/share", 200, auth=reporter, json_body=share)
    t.call("POST", "/api/share", 200, auth=reporter, json_body=dict(share, report_id=s["emergency2_id"]),
           note="a second fundraiser")
    t.call("POST", "/api/share", 200, auth=reporter,
           json_body=dict(share, report_id=s["deceased_id"], report_type="deceased", is_fundraising=False))
    t.call("POST", "/api/share", 404, auth=reporter, json_body=dict(share, report_id=999999))
    t.call("POST", "/api/share", 400, auth=reporter, json_body='{"report_id": "1"}')
    t.call("POST", "/api/share", 401, json_body=share)
    t.call("GET", "/api/share", 405)

    r = t.call("GET", "/api/notifications", 200, query={"user_id": volunteer["user_id"]},
               headers={"Authorization": "Bearer " + volunteer["token"]})
    notification = r.data[0]["notification_id"]
    t.call("GET", "/api/notifications", 200, query={"user_id": admin["user_id"]},
           headers={"Authorization": "Bearer " + admin["token"]}, note="none: null")
    t.call("GET", "/api/notifications", 400)
    t.call("GET", "/api/notifications", 401, query={"user_id": reporter["user_id"]})
    t.call("POST", "/api/notifications", 405)
    t.call("POST", "/api/notifications/read", 200, auth=volunteer, json_body={"notification_id": notification + 0.9})
    t.call("POST", "/api/notifications/read", 200, auth=reporter, json_body={"notification_id": notification},
           note="another user's notification: unchanged")
    t.call("POST", "/api/notifications/read", 400, auth=volunteer, json_body="[]")
    t.call("POST", "/api/notifications/read", 400, auth=volunteer, json_body={"notification_id": "7"})
    t.call("POST", "/api/notifications/read", 401, json_body={"notification_id": notification})
    t.call("GET", "/api/notifications/read", 405)


def case_work_area(t, s):
    reporter, volunteer, volunteer2 = s["reporter"], s["volunteer"], s["volunteer2"]
    t.call("GET", "/api/volunteer/cases", 200, auth=volunteer)
    t.call("GET", "/api/volunteer/cases", 200, note="no user id: a failure object")
    t.call("GET", "/api/volunteer/cases", 403, auth=reporter)
    t.call("GET", "/api/volunteer/cases", 404, auth=s["volunteer3"], note="no application")
    t.call("POST", "/api/volunteer/cases", 405, auth=volunteer)
    accept = "/api/volunteer/cases/accept"
    t.call("POST", accept, 200, auth=volunteer, json_body={"report_id": 0, "case_id": s["emergency_id"]})
    t.call("POST", accept, 409, auth=volunteer, json_body={"report_id": s["emergency_id"]})
    t.call("POST", accept, 400, auth=volunteer, json_body={})
    t.call("POST", accept, 403, auth=volunteer2, json_body={"report_id": s["emergency2_id"]}, note="offline")
    t.call("POST", accept, 403, auth=reporter, json_body={"report_id": s["emergency2_id"]})
    t.call("POST", accept, 401, json_body={"report_id": s["emergency2_id"]})
    t.call("GET", accept, 405, auth=volunteer)
    update = "/api/volunteer/cases/update-status"
    for status in ("arriving", "arrived", "in_progress", "completed"):
        t.call("POST", update, 200, auth=volunteer, json_body={"case_id": s["emergency_id"], "status": status})
    t.call("POST", update, 400, auth=volunteer, json_body={"case_id": s["emergency_id"], "status": "Completed"})
    t.call("POST", update, 403, auth=volunteer2, json_body={"case_id": s["emergency_id"], "status": "arriving"})
    t.call("POST", update, 401, json_body={"case_id": s["emergency_id"], "status": "arriving"})
    t.call("GET", update, 405, auth=volunteer)
    t.call("GET", "/api/tracking", 200, query={"report_id": s["emergency_id"], "type": "emergency"},
           note="with a volunteer and five entries")
    t.call("GET", "/api/tracking", 200, query={"report_id": s["emergency_id"], "type": "emergency"},
           headers={"Authorization": "Bearer " + reporter["token"]}, note="the reporter sees the volunteer's phone")

    t.call("GET", "/api/volunteer/latest-task", 200, auth=volunteer)
    t.call("GET", "/api/volunteer/latest-task", 401)
    t.call("GET", "/api/volunteer/latest-task", 404, auth=reporter)
    t.call("POST", "/api/volunteer/latest-task", 405, auth=volunteer)

    t.call("GET", "/api/volunteer/body-retrieval", 200, auth=volunteer)
    t.call("GET", "/api/volunteer/body-retrieval", 401)
    t.call("GET", "/api/volunteer/body-retrieval", 400, headers={"X-User-ID": "x"}, query={"user_id": "y"})
    t.call("GET", "/api/volunteer/body-retrieval", 403, auth=reporter)
    t.call("POST", "/api/volunteer/body-retrieval", 405, auth=volunteer)
    t.call("GET", "/api/volunteer/deceased-cases", 200, auth=volunteer)
    t.call("GET", "/api/volunteer/deceased-cases", 401)
    t.call("GET", "/api/volunteer/deceased-cases", 403, auth=reporter)
    t.call("GET", "/api/volunteer/deceased-cases", 404, auth=s["volunteer3"])
    t.call("POST", "/api/volunteer/deceased-cases", 405, auth=volunteer)
    accept = "/api/volunteer/body-retrieval/accept"
    bearer = {"Authorization": "Bearer " + volunteer["token"]}
    t.call("POST", accept, 200, headers=bearer, json_body={"user_id": volunteer["user_id"],
                                                           "report_id": s["deceased_id"]})
    t.call("POST", accept, 409, headers=bearer, json_body={"user_id": volunteer["user_id"],
                                                           "report_id": s["deceased_id"]})
    t.call("POST", accept, 400, headers=bearer, json_body={"user_id": volunteer["user_id"], "report_id": -1})
    t.call("POST", accept, 400, headers=bearer, body="{")
    t.call("POST", accept, 403, headers={"Authorization": "Bearer " + reporter["token"]},
           json_body={"user_id": reporter["user_id"], "report_id": s["deceased_id"]})
    t.call("GET", accept, 405)
    status = "/api/volunteer/body-retrieval/update-status"
    t.call("POST", status, 200, auth=volunteer, json_body={"report_id": s["deceased_id"], "status": "arriving"})
    t.call("POST", status, 200, auth=volunteer, json_body={"report_id": s["deceased_id"], "status": "collected"})
    t.call("POST", status, 400, auth=volunteer, json_body={"report_id": s["deceased_id"], "status": "in_progress"})
    t.call("POST", status, 400, auth=volunteer, json_body={"status": "arrived"})
    t.call("POST", status, 404, auth=volunteer, json_body={"report_id": 999999, "status": "arrived"})
    t.call("POST", status, 403, auth=volunteer2, json_body={"report_id": s["deceased_id"], "status": "arrived"})
    t.call("POST", status, 401, json_body={"report_id": s["deceased_id"], "status": "arrived"})
    t.call("GET", status, 405, auth=volunteer)
    complete = "/api/volunteer/body-retrieval/complete"
    cform = {"user_id": str(volunteer["user_id"]), "report_id": str(s["deceased_id"]), "note": "เรียบร้อย",
             "completion_image": ("after.PNG", PNG, "image/png")}
    t.call("POST", complete, 200, headers=bearer, form=cform)
    t.call("POST", complete, 409, headers=bearer, form=cform, note="completed already")
    t.call("POST", complete, 400, headers=bearer, form={k: v for k, v in cform.items() if k != "completion_image"})
    t.call("POST", complete, 400, headers=bearer, form=dict(cform, user_id=" 5"))
    t.call("POST", complete, 400, headers=bearer, json_body={}, note="not a form")
    t.call("GET", complete, 405)

    t.call("GET", "/api/volunteer/history", 200, auth=volunteer)
    t.call("GET", "/api/volunteer/history", 200, query={"user_id": volunteer2["user_id"]},
           headers={"Authorization": "Bearer " + volunteer2["token"]}, note="no cases")
    t.call("GET", "/api/volunteer/history", 400)
    t.call("GET", "/api/volunteer/history", 404, auth=reporter)
    t.call("POST", "/api/volunteer/history", 405, auth=volunteer)


def training_area(t, s):
    volunteer, reporter, admin = s["volunteer"], s["reporter"], s["admin"]
    bearer = {"Authorization": "Bearer " + volunteer["token"]}
    t.call("GET", "/api/volunteer/training", 200, query={"user_id": volunteer["user_id"]}, headers=bearer)
    t.call("GET", "/api/volunteer/training", 400)
    t.call("GET", "/api/volunteer/training", 400, query={"user_id": "abc"})
    t.call("GET", "/api/volunteer/training", 404, query={"user_id": reporter["user_id"]},
           headers={"Authorization": "Bearer " + reporter["token"]})
    t.call("POST", "/api/volunteer/training", 405)
    submit = "/api/volunteer/training/submit"
    body = {"user_id": volunteer["user_id"], "training_id": 1, "score": 8, "total_questions": 10}
    r = t.call("POST", submit, 200, headers=bearer, json_body=body)
    first = r.data["result_id"]
    t.call("POST", submit, 200, headers=bearer, json_body=body, note="a pass waits already")
    t.call("POST", submit, 200, headers=bearer, json_body={"user_id": volunteer["user_id"], "course_id": 2,
                                                           "score": 6, "total": 9}, note="a fail")
    r = t.call("POST", submit, 200, headers=bearer, json_body=dict(body, training_id=3, score=7))
    third = r.data["result_id"]
    t.call("POST", submit, 400, headers=bearer, json_body=dict(body, training_id=4))
    t.call("POST", submit, 400, headers=bearer, json_body=dict(body, score=11))
    t.call("POST", submit, 400, headers=bearer, body="{")
    t.call("GET", submit, 405)
    t.call("GET", "/api/admin/volunteer-training/pending", 200, auth=admin)
    t.call("GET", "/api/admin/volunteer-training/pending", 403, auth=volunteer)
    t.call("POST", "/api/admin/volunteer-training/pending", 405, auth=admin)
    approve = "/api/admin/volunteer-training/approve"
    t.call("POST", approve, 200, auth=admin, json_body={"result_id": first, "admin_id": admin["user_id"]})
    t.call("POST", approve, 400, auth=admin, json_body={"result_id": first, "admin_id": admin["user_id"]},
           note="approved already")
    t.call("POST", approve, 400, auth=admin, json_body={"admin_id": admin["user_id"]})
    t.call("POST", approve, 404, auth=admin, json_body={"training_id": 2, "admin_id": admin["user_id"]})
    t.call("POST", approve, 403, auth=volunteer, json_body={"result_id": first})
    t.call("GET", approve, 405, auth=admin)
    reject = "/api/admin/volunteer-training/reject"
    t.call("POST", reject, 200, auth=admin, json_body={"result_id": third})
    t.call("POST", reject, 404, auth=admin, json_body={"result_id": first}, note="not waiting")
    t.call("POST", reject, 400, auth=admin, json_body="{")
    t.call("GET", reject, 405, auth=admin)
    t.call("GET", "/api/volunteer/training", 200, query={"user_id": volunteer["user_id"]}, headers=bearer,
           note="after the decisions")
    t.call("GET", "/api/volunteer/status", 200, auth=volunteer, note="one course passed")


def reviews_area(t, s):
    reporter, volunteer, other = s["reporter"], s["volunteer"], s["other"]
    check = "/api/review/check"
    t.call("GET", check, 200, auth=reporter, query={"report_id": s["emergency_id"]})
    t.call("GET", check, 200, auth=reporter, query={"report_id": s["emergency2_id"]}, note="no volunteer yet")
    t.call("GET", check, 403, auth=other, query={"report_id": s["emergency_id"]})
    t.call("GET", check, 404, auth=reporter, query={"report_id": 999999})
    t.call("GET", check, 400, auth=reporter)
    t.call("GET", check, 400, auth=reporter, query={"report_id": "x"})
    t.call("GET", check, 401, query={"report_id": s["emergency_id"]})
    t.call("POST", check, 405, auth=reporter)
    submit = "/api/review/submit"
    body = {"assignment_id": s["emergency_id"], "volunteer_id": s["volunteer_id"], "rating": 5,
            "comment": "  ขอบคุณมาก <3 & ดีมาก  "}
    t.call("POST", submit, 200, auth=reporter, json_body=body)
    t.call("POST", submit, 409, auth=reporter, json_body=body, note="reviewed already")
    t.call("POST", submit, 400, auth=reporter, json_body=dict(body, rating=6))
    t.call("POST", submit, 400, auth=reporter, json_body=dict(body, volunteer_id=999999), note="another volunteer")
    t.call("POST", submit, 403, auth=other, json_body=body)
    t.call("POST", submit, 404, auth=reporter, json_body=dict(body, assignment_id=999999))
    t.call("POST", submit, 401, json_body=body)
    t.call("POST", submit, 400, auth=reporter, body="{")
    t.call("GET", submit, 405, auth=reporter)
    t.call("GET", check, 200, auth=reporter, query={"report_id": s["emergency_id"]}, note="reviewed")
    get = "/api/review/get"
    t.call("GET", get, 200, auth=reporter, query={"assignment_id": s["emergency_id"]})
    t.call("GET", get, 200, auth=reporter, query={"report_id": " %d " % s["emergency_id"]}, note="report_id, spaces")
    t.call("GET", get, 404, auth=other, query={"assignment_id": s["emergency_id"]})
    t.call("GET", get, 400, auth=reporter)
    t.call("GET", get, 401, query={"assignment_id": s["emergency_id"]})
    t.call("POST", get, 405, auth=reporter)
    t.call("GET", "/api/volunteer/history", 200, auth=volunteer, note="with a rating")


def communication_area(t, s):
    reporter, volunteer, other = s["reporter"], s["volunteer"], s["other"]
    t.call("POST", "/api/chat", 200, headers={"Authorization": "Bearer " + reporter["token"]},
           json_body={"user_id": reporter["user_id"], "question": "สุนัขขาหัก ควรทำอย่างไร"}, note="no key configured")
    t.call("POST", "/api/chat", 400, headers={"Authorization": "Bearer " + reporter["token"]},
           json_body={"user_id": reporter["user_id"], "question": "   "})
    t.call("POST", "/api/chat", 400, headers={"Authorization": "Bearer " + reporter["token"]},
           form={"user_id": str(reporter["user_id"])}, note="neither question nor photo")
    t.call("GET", "/api/chat", 405)
    send = "/api/chat/send"
    r = t.call("POST", send, 200, auth=volunteer, json_body={"report_id": s["emergency_id"], "message": " กำลังไปครับ "})
    t.call("POST", send, 200, auth=reporter, json_body={"report_id": s["emergency_id"],
                                                        "receiver_id": volunteer["user_id"], "message": "ขอบคุณค่ะ"})
    t.call("POST", send, 400, auth=volunteer, json_body={"report_id": s["emergency_id"], "message": "  "})
    t.call("POST", send, 400, auth=volunteer, json_body={"report_id": 999999, "message": "x"}, note="no receiver")
    t.call("POST", send, 401, json_body={"report_id": s["emergency_id"], "message": "x"})
    t.call("POST", send, 403, auth=other, json_body={"report_id": s["emergency_id"], "message": "x"},
           note="not a participant")
    t.call("GET", send, 405, auth=volunteer)
    messages = "/api/chat/messages"
    t.call("GET", messages, 200, auth=reporter, query={"report_id": s["emergency_id"]})
    t.call("GET", messages, 400, auth=reporter, query={"report_id": "x"})
    t.call("GET", messages, 401, query={"report_id": s["emergency_id"]})
    t.call("POST", messages, 405, auth=reporter)
    t.call("POST", "/api/chat/read", 200, headers={"Authorization": "Bearer " + volunteer["token"]},
           json_body={"report_id": s["emergency_id"], "receiver_id": volunteer["user_id"]})
    t.call("POST", "/api/chat/read", 400, auth=volunteer, body="{")
    t.call("GET", "/api/chat/read", 405)
    t.call("GET", "/api/chat/summary", 200, auth=volunteer)
    t.call("GET", "/api/chat/summary", 200, auth=other, note="no conversations")
    t.call("GET", "/api/chat/summary", 401)
    reporter_route = "/api/report/reporter"
    t.call("GET", reporter_route, 200, auth=volunteer, query={"report_id": s["emergency_id"]}, note="anonymous report")
    t.call("GET", reporter_route, 200, auth=reporter, query={"report_id": s["deceased_id"], "report_type": "deceased"})
    t.call("GET", reporter_route, 404, auth=other, query={"report_id": 999999})
    t.call("GET", reporter_route, 400, auth=other, query={"report_id": "x"})
    t.call("GET", reporter_route, 401, query={"report_id": s["emergency_id"]})
    t.call("GET", reporter_route, 403, auth=other, query={"report_id": s["emergency_id"]})
    t.call("POST", reporter_route, 405)


def hospitals_area(t, s):
    reporter, admin = s["reporter"], s["admin"]
    crud = "/api/admin/hospitals"
    hospital = {"name": "โรงพยาบาลสัตว์ทองหล่อ", "address": "123 ถนนพระราม 4", "phone": "021234567",
                "latitude": 13.73, "longitude": 100.52, "is_24_hours": 1, "is_partner": 0}
    r = t.call("POST", crud, 201, auth=admin, json_body=hospital)
    if r is None:
        return
    hid = r.data["hospital_id"]
    r = t.call("POST", crud, 201, auth=admin, json_body=dict(hospital, name="คลินิกชั่วคราว"))
    gone = r.data["hospital_id"]
    t.call("POST", crud, 400, auth=admin, json_body=dict(hospital, phone=""))
    t.call("POST", crud, 400, auth=admin, json_body=dict(hospital, is_24_hours=True), note="a boolean flag")
    t.call("PUT", crud, 200, auth=admin, query={"id": hid}, json_body=dict(hospital, is_partner=1))
    t.call("PUT", crud, 400, auth=admin, query={"id": 0}, json_body=hospital)
    t.call("PUT", crud, 404, auth=admin, query={"id": 999999}, json_body=hospital)
    t.call("DELETE", crud, 200, auth=admin, query={"id": gone})
    t.call("DELETE", crud, 404, auth=admin, query={"id": gone})
    t.call("GET", crud, 405, auth=admin)
    t.call("PATCH", crud, 405, auth=admin)
    for method in ("POST", "PUT", "DELETE"):
        t.call(method, crud, 403, auth=reporter, note="not an administrator")
    review = "/api/hospital/review"
    t.call("POST", review, 200, auth=reporter, json_body={"hospital_id": hid, "rating": 5, "comment": "ดีมาก"})
    t.call("POST", review, 200, auth=s["other"], json_body={"hospital_id": hid, "rating": 4})
    t.call("POST", review, 400, auth=reporter, json_body={"hospital_id": hid, "rating": 6})
    t.call("POST", review, 404, auth=reporter, json_body={"hospital_id": 999999, "rating": 5})
    t.call("POST", review, 401, json_body={"hospital_id": hid, "rating": 5})
    t.call("GET", review, 405, auth=reporter)
    t.call("GET", "/api/hospitals", 200)
    t.call("POST", "/api/hospitals", 405)
    t.call("GET", "/api/hospital/reviews", 200, query={"hospital_id": hid})
    t.call("GET", "/api/hospital/reviews", 400, query={"hospital_id": "x"})
    t.call("POST", "/api/hospital/reviews", 405)
    t.call("GET", "/api/hospital/rating", 200, query={"hospital_id": hid})
    t.call("GET", "/api/hospital/rating", 200, query={"hospital_id": 999999}, note="no reviews")
    t.call("GET", "/api/hospital/rating", 400)


def administration_area(t, s):
    reporter, admin = s["reporter"], s["admin"]
    r = t.call("GET", "/api/admin/pending-fundraising", 200, auth=admin)
    t.call("GET", "/api/admin/pending-fundraising", 403, auth=reporter)
    t.call("POST", "/api/admin/pending-fundraising", 405, auth=admin)
    if r is not None and r.data:
        shares = [x["share_id"] for x in r.data]
        approve, reject = "/api/admin/approve-fundraising", "/api/admin/reject-fundraising"
        t.call("POST", approve, 200, auth=admin, json_body={"share_id": shares[0], "admin_id": admin["user_id"]})
        t.call("POST", approve, 400, auth=admin, json_body={"share_id": "1", "admin_id": admin["user_id"]})
        t.call("POST", approve, 400, auth=admin, body="{")
        t.call("GET", approve, 405, auth=admin)
        t.call("POST", reject, 200, auth=admin, json_body={"share_id": shares[-1], "reason": ""})
        t.call("POST", reject, 400, auth=admin, json_body={})
        t.call("GET", reject, 405, auth=admin)
    t.call("GET", "/api/admin/stats", 200, auth=admin)
    t.call("GET", "/api/admin/stats", 403)
    t.call("POST", "/api/admin/stats", 405, auth=admin)
    check = "/api/admin/check-approval"
    t.call("GET", check, 200, query={"report_id": s["emergency_id"]})
    t.call("GET", check, 200, query={"report_id": s["deceased_id"], "type": "deceased"}, note="plain share")
    t.call("GET", check, 200, query={"report_id": 999999}, note="never shared")
    t.call("GET", check, 400)
    t.call("POST", check, 405)
    t.call("GET", "/api/system/bank-account", 200)
    t.call("POST", "/api/system/bank-account", 405)
    t.call("GET", "/api/admin/dashboard-overview", 200, auth=admin)
    t.call("GET", "/api/admin/dashboard-overview", 403, auth=reporter)
    t.call("POST", "/api/admin/dashboard-overview", 405, auth=admin)
    t.call("GET", "/api/admin/dashboard-stats", 200, auth=admin)
    t.call("GET", "/api/admin/dashboard-stats", 403, auth=reporter)
    t.call("POST", "/api/admin/dashboard-stats", 200, auth=admin, note="any method")
    t.call("GET", "/api/admin/sos-cases", 200, auth=admin)
    t.call("GET", "/api/admin/sos-cases", 200, auth=admin, query={"status": "pending"})
    t.call("GET", "/api/admin/sos-cases", 403, auth=reporter)
    detail = "/api/admin/sos-cases/detail"
    t.call("GET", detail, 200, auth=admin, query={"report_id": s["emergency_id"], "report_type": "emergency"})
    t.call("GET", detail, 200, auth=admin, query={"report_id": s["deceased_id"]})
    t.call("GET", detail, 400, auth=admin)
    t.call("GET", detail, 400, auth=admin, query={"report_id": "abc"})
    t.call("GET", detail, 404, auth=admin, query={"report_id": 999999})
    t.call("GET", detail, 403, auth=reporter, query={"report_id": 1})
    t.call("GET", "/api/admin/users", 200, auth=admin)
    t.call("GET", "/api/admin/users", 200, auth=admin, query={"role": "admin"})
    t.call("GET", "/api/admin/users", 403, auth=reporter)
    history = "/api/admin/users/history"
    t.call("GET", history, 200, auth=admin, query={"user_id": reporter["user_id"]})
    t.call("GET", history, 400, auth=admin)
    t.call("GET", history, 400, auth=admin, query={"user_id": "abc"})
    t.call("GET", history, 403, auth=reporter, query={"user_id": reporter["user_id"]})
    t.call("GET", "/api/admin/reports", 200, auth=admin)
    t.call("GET", "/api/admin/reports", 403, auth=reporter)
    t.call("GET", "/api/admin/performance", 200, auth=admin)
    t.call("GET", "/api/admin/performance", 403, auth=reporter)
    t.call("POST", "/api/admin/performance", 405, auth=admin)


def images_area(t, s):
    image = s.get("profile_image", "/uploads/none.png")
    r = t.call("GET", image, 200)
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        t.call(method, image, 200, note="any method serves the file")
    t.call("GET", image, 206, headers={"Range": "bytes=0-3"})
    t.call("GET", image, 416, headers={"Range": "bytes=9999-"})
    if r is not None:
        t.call("GET", image, 304, headers={"If-Modified-Since": r.header("Last-Modified")})
    t.call("GET", "/uploads/missing.png", 404)
    t.call("GET", "/uploads/body-retrieval/", 404, note="a directory")


def unserved_routes_are_unserved(t):
    """Each route on the unserved list answers 404 "404 page not found"."""
    documented = apidoc.operations(t.contract.doc)
    for path in sorted(UNSERVED_ROUTES):
        methods = sorted(m for p, m in documented if p == path)
        if not methods:
            t.fail(path, "on the unserved list but not a documented route")
            continue
        conn = http.client.HTTPConnection("127.0.0.1", t.port, timeout=30)
        conn.request(methods[0], path)
        r = conn.getresponse()
        body = r.read().decode("utf-8", errors="replace")
        conn.close()
        t.checks += 1
        if r.status != 404 or body != "404 page not found\n":
            t.fail(path, f"is served now ({r.status}); remove it from UNSERVED_ROUTES")


def main():
    if not os.environ.get("PAWLERT_TEST_DB_PORT"):
        print("PAWLERT_TEST_DB_PORT is not set: no database to test against; skipped")
        return 77
    binary = os.path.abspath(sys.argv[1])
    doc = apidoc.load()
    db = Database()
    server = None
    t = Session(0, Contract(doc))
    try:
        server = Server(binary, db)
        t.port = server.port
        server.create_admin("contract_admin", "admin-password")
        s = {}
        s["reporter"] = account(t, "reporter")
        s["volunteer"] = account(t, "volunteer", role="volunteer")
        s["volunteer2"] = account(t, "volunteer2", role="volunteer")
        s["volunteer3"] = account(t, "volunteer3", role="volunteer")
        s["other"] = account(t, "other")
        r = t.call("POST", "/api/login", 200, json_body={"username": "contract_admin", "password": "admin-password"})
        s["admin"] = {"user_id": r.data["user_id"], "token": r.data["token"]}
        for area in (accounts_area, volunteers_area, cases_area, case_work_area, training_area, reviews_area,
                     communication_area, hospitals_area, administration_area, images_area):
            try:
                area(t, s)
            except Exception:
                t.fail(area.__name__, "stopped: " + traceback.format_exc(limit=3))
        unserved_routes_are_unserved(t)
        for path, method in sorted(apidoc.operations(doc) - t.exercised):
            if path not in UNSERVED_ROUTES:
                t.fail(f"{method} {path}", "served but not exercised by the contract test")
    finally:
        log = server.log() if server else ""
        if server:
            server.stop()
        db.drop()
    for f in t.failures:
        print("FAIL " + f)
    if t.failures:
        print("--- server log (end) ---\n" + log)
    print(f"{len(t.exercised)} operations exercised, {t.checks} replies checked, {len(t.failures)} problems")
    return 1 if t.failures else 0


if __name__ == "__main__":
    sys.exit(main())
