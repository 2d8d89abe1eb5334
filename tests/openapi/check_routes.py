#!/usr/bin/python3
"""The documented paths and methods equal the route table, both ways.

usage: check_routes.py PAWLERT_SERVER_BINARY"""

import sys

import apidoc


def main():
    table = apidoc.route_table(sys.argv[1])
    documented = apidoc.operations(apidoc.load())
    missing = sorted(table - documented)
    extra = sorted(documented - table)
    for path, method in missing:
        print(f"not documented: {method} {path}")
    for path, method in extra:
        print(f"documented but not in the route table: {method} {path}")
    paths = {p for p, _ in table}
    print(f"{len(paths)} routes, {len(table)} path and method pairs; "
          f"{len(missing)} undocumented, {len(extra)} documented without a route")
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
