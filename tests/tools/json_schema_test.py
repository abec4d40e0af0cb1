#!/usr/bin/env python3
"""Every JSON line that tavrisk --json printed in the LAN tests validates against
the schema of one output line.

    tests/tools/json_schema_test.py SCHEMA LINES

LINES holds the lines, one JSON object each (the LAN tests append them there).
Exits 0 when every line validates, 1 naming each line that does not (with the
place in it and why), and 77 (skipped) when there are no lines: the LAN tests
did not run here.
"""
import json
import sys

import jsonschema


def leaves(errors):
    found = []
    for error in errors:
        found.extend(leaves(error.context) if error.context else [error])
    return found


def main():
    schema_path, lines_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    try:
        with open(lines_path, encoding="utf-8") as f:
            lines = [line for line in f.read().splitlines() if line]
    except FileNotFoundError:
        lines = []
    if not lines:
        print(f"no JSON lines in {lines_path}: the LAN tests did not run")
        return 77
    failures = 0
    for number, line in enumerate(lines, 1):
        try:
            instance = json.loads(line)
        except json.JSONDecodeError as error:
            failures += 1
            print(f"line {number}: not JSON ({error}): {line[:200]}")
            continue
        errors = list(validator.iter_errors(instance))
        if not errors:
            continue
        failures += 1
        # The reasons at the deepest places, not "not valid under any of the given schemas".
        reasons = leaves(errors)
        depth = max(len(e.absolute_path) for e in reasons)
        for error in [e for e in reasons if len(e.absolute_path) == depth][:3]:
            where = "/".join(str(part) for part in error.absolute_path)
            print(f"line {number}, at /{where}: {error.message[:300]}")
        if failures >= 20:
            print("(more left out)")
            return 1
    print(f"{len(lines)} lines checked, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
