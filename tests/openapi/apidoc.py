"""docs/openapi.yaml as the checks read it: its operations, and the route table's entries
in the document's terms."""

import os
import subprocess

import yaml

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCUMENT = os.path.join(SOURCE_DIR, "docs", "openapi.yaml")

# The methods a route table entry marked ANY serves, as the document lists them.
ANY_METHODS = ("GET", "POST", "PUT", "DELETE", "PATCH")
OPERATION_KEYS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load():
    with open(DOCUMENT, encoding="utf-8") as f:
        return yaml.safe_load(f)


def operations(doc):
    """The documented (path, METHOD) pairs."""
    return {(path, key.upper()) for path, item in doc["paths"].items() for key in item if key in OPERATION_KEYS}


def document_path(route_path):
    """The document's path for a route table path: a prefix route "/uploads/*" is
    documented as "/uploads/{path}"."""
    return route_path[:-1] + "{path}" if route_path.endswith("*") else route_path


def route_table(server_binary):
    """(path, METHOD) pairs of the route table, from `pawlert-server routes`."""
    out = subprocess.run([os.path.abspath(server_binary), "routes"], check=True, capture_output=True, text=True,
                         env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, cwd="/").stdout
    pairs = set()
    for line in out.splitlines():
        path, *methods = line.split()
        if methods == ["ANY"]:
            methods = list(ANY_METHODS)
        for m in methods:
            pairs.add((document_path(path), m))
    return pairs
