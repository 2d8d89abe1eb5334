#!/usr/bin/python3
"""The documented paths and methods equal the route table, both ways, and every
reference of the document (extensions included) names a part of it.

usage: check_routes.py PAWLERT_SERVER_BINARY"""

import sys

import apidoc


def broken_refs(doc):
    """Every "$ref" of the document, extensions included, names a part of it."""
    broken = []

    def resolve(ref):
        node = doc
        for part in ref.lstrip("#/").split("/"):
            part = part.replace("~1", "/").replace("~0", "~")
            if not isinstance(node, dict) or part not in node:
                return False
            node = node[part]
        return True

    def walk(node):
        if isinstance(node, dict):
            ref = node.get("$ref")
            if isinstance(ref, str) and not (ref.startswith("#/") and resolve(ref)):
                broken.append(ref)
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)

    walk(doc)
    return broken


def main():
    table = apidoc.route_table(sys.argv[1])
    doc = apidoc.load()
    documented = apidoc.operations(doc)
    # A path marked x-serves-any-method answers every method as its documented one.
    for path, item in doc["paths"].items():
        if item.get("x-serves-any-method"):
            documented |= {(path, m) for m in apidoc.ANY_METHODS}
    refs = broken_refs(doc)
    for ref in refs:
        print(f"a reference to nothing: {ref}")
    missing = sorted(table - documented)
    extra = sorted(documented - table)
    for path, method in missing:
        print(f"not documented: {method} {path}")
    for path, method in extra:
        print(f"documented but not in the route table: {method} {path}")
    paths = {p for p, _ in table}
    print(f"{len(paths)} routes, {len(table)} path and method pairs; "
          f"{len(missing)} undocumented, {len(extra)} documented without a route")
    return 1 if missing or extra or refs else 0


if __name__ == "__main__":
    sys.exit(main())
