#!/usr/bin/env python3
"""Checks JSON against the protocol's schemas in docs/schema/ (JSON Schema draft 2020-12).

    validate-json.py SCHEMA_DIR --log DIR              every file DIR/<name>.<anything>.jsonl, line by
                                                       line, against SCHEMA_DIR/<name>.schema.json
    validate-json.py SCHEMA_DIR --lines NAME [FILE...] every line of each FILE (else standard input)
    validate-json.py SCHEMA_DIR --documents NAME FILE...  each FILE as one JSON document
    validate-json.py SCHEMA_DIR --refuses DIR          every line of DIR/<name>.jsonl must NOT match
                                                       SCHEMA_DIR/<name>.schema.json: cases that prove
                                                       the schema as strict as the system
    validate-json.py SCHEMA_DIR                         only the schemas themselves

Several of these may follow one another in one run.

Every schema in SCHEMA_DIR is first checked against draft 2020-12 itself; schemas refer to each
other by their $id. JSON is read strictly: a repeated key, NaN, Infinity or a number beyond a double
is a fault, as no line of ours may hold one. Prints each fault with where it was found and the line
itself, and exits with status 1 on any fault, 2 on arguments it cannot use. --help prints this.
"""
import json
import math
import os
import sys

try:
    import jsonschema
    from jsonschema import Draft202012Validator
except ImportError:
    sys.exit("validate-json.py: the Python module jsonschema (4.0 or later, for draft 2020-12) is missing; "
             "tools/install-deps.sh installs it")


def load_schemas(folder):
    schemas = {}
    for entry in sorted(os.listdir(folder)):
        if entry.endswith(".schema.json"):
            with open(os.path.join(folder, entry), encoding="utf-8") as f:
                schema = json.load(f)
            Draft202012Validator.check_schema(schema)
            schemas[entry[: -len(".schema.json")]] = schema
    return schemas


def validators(schemas):
    """A validator per schema name; $refs between the files resolve by $id, offline."""
    try:  # jsonschema 4.18 and later
        from referencing import Registry, Resource

        registry = Registry().with_resources(
            (schema["$id"], Resource.from_contents(schema)) for schema in schemas.values())
        return {name: Draft202012Validator(schema, registry=registry) for name, schema in schemas.items()}
    except ImportError:  # Debian 12's 4.10
        store = {schema["$id"]: schema for schema in schemas.values()}
        return {name: Draft202012Validator(schema, resolver=jsonschema.RefResolver.from_schema(schema, store=store))
                for name, schema in schemas.items()}


def no_repeated_keys(pairs):
    keys = [key for key, _ in pairs]
    repeated = sorted({key for key in keys if keys.count(key) > 1})
    if repeated:
        raise ValueError("repeated key " + ", ".join(repeated))
    return dict(pairs)


def finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("number beyond a double: " + text)
    return value


def refuse_constant(text):
    raise ValueError("not JSON: " + text)


def strict_loads(text):
    return json.loads(text, object_pairs_hook=no_repeated_keys, parse_float=finite, parse_constant=refuse_constant)


class Checker:
    def __init__(self, validators):
        self.validators = validators
        self.faults = 0  # faulty texts
        self.shown = 0
        self.checked = 0

    def check(self, name, text, where):
        self.checked += 1
        try:
            instance = strict_loads(text)
        except ValueError as error:
            return self.fault(where, str(error), text)
        errors = sorted(self.validators[name].iter_errors(instance), key=lambda e: [str(p) for p in e.absolute_path])
        if errors:
            self.faults += 1
        for error in errors:
            # Of a choice that nothing matched, the alternative that got furthest into the instance
            # says the most; when none got further than the choice itself, the choice does.
            while error.context:
                deepest = max(error.context, key=lambda e: len(e.absolute_path))
                if len(deepest.absolute_path) <= len(error.absolute_path):
                    break
                error = deepest
            path = "".join(f"[{part!r}]" for part in error.absolute_path) or "(top level)"
            self.show(where, f"{path}: {error.message} (against {name}.schema.json)", text)

    def fault(self, where, what, text):
        self.faults += 1
        self.show(where, what, text)

    def show(self, where, what, text):
        self.shown += 1
        if self.shown <= 50:
            print(f"{where}: {what}\n    {text.rstrip()}", file=sys.stderr)

    def refused(self, name, text, where):
        self.checked += 1
        try:
            instance = strict_loads(text)
        except ValueError as error:
            return self.fault(where, f"a case that is not JSON ({error})", text)
        if not any(True for _ in self.validators[name].iter_errors(instance)):
            self.fault(where, f"matches {name}.schema.json, which should refuse it", text)

    def lines(self, name, stream, label):
        for number, line in enumerate(stream, 1):
            line = line[:-1] if line.endswith("\n") else line
            if "\r" in line:
                self.checked += 1
                self.fault(f"{label}:{number}", "a carriage return in a line", repr(line))
            elif line.strip():
                self.check(name, line, f"{label}:{number}")


def groups(arguments):
    """Splits "--mode A B --mode C" into [("--mode", [A, B]), ("--mode", [C])]."""
    found = []
    for argument in arguments:
        if argument.startswith("--"):
            found.append((argument, []))
        elif found:
            found[-1][1].append(argument)
        else:
            usage_error(f"{argument} follows no --mode")
    return found


def jsonl_files(folder):
    """The .jsonl files of a folder, each with the schema its name starts with; none when no folder."""
    for entry in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if entry.endswith(".jsonl"):
            yield entry.split(".")[0], os.path.join(folder, entry)


def usage_error(problem):
    """Exit status 2, as for every program of ours, with the usage after the problem."""
    print(f"validate-json.py: {problem}\n{__doc__}", file=sys.stderr)
    sys.exit(2)


def main(argv):
    if "--help" in argv[1:] or "-h" in argv[1:]:
        print(__doc__.strip())
        return 0
    if len(argv) < 2 or argv[1].startswith("--"):
        usage_error("the first argument is the folder of schemas")
    if not os.path.isdir(argv[1]):
        usage_error(f"{argv[1]} is not a folder")
    checker = Checker(validators(load_schemas(argv[1])))

    def known(name):
        if name not in checker.validators:
            sys.exit(f"validate-json.py: no schema {name}.schema.json in {argv[1]}")
        return name

    for mode, rest in groups(argv[2:]):
        if mode == "--log":
            for folder in rest:
                for name, path in jsonl_files(folder):
                    with open(path, encoding="utf-8", newline="\n") as f:
                        checker.lines(known(name), f, path)
        elif mode == "--lines" and rest:
            name = known(rest[0])
            if len(rest) == 1:
                sys.stdin.reconfigure(encoding="utf-8", newline="\n")
                checker.lines(name, sys.stdin, "<stdin>")
            for path in rest[1:]:
                with open(path, encoding="utf-8", newline="\n") as f:
                    checker.lines(name, f, path)
        elif mode == "--documents" and rest:
            name = known(rest[0])
            for path in rest[1:]:
                with open(path, encoding="utf-8") as f:
                    checker.check(name, f.read(), path)
        elif mode == "--refuses":
            for folder in rest:
                for name, path in jsonl_files(folder):
                    with open(path, encoding="utf-8", newline="\n") as f:
                        for number, line in enumerate(f, 1):
                            if line.strip():
                                checker.refused(known(name), line, f"{path}:{number}")
        else:
            usage_error(f"{mode} is no mode here, or has nothing to check")

    if checker.faults:
        print(f"validate-json.py: {checker.faults} of {checker.checked} JSON texts are not as their schema says",
              file=sys.stderr)
        return 1
    print(f"validate-json.py: {len(checker.validators)} schemas valid; {checker.checked} JSON texts as their schema says")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except BrokenPipeError:
        # A reader that has gone (such as head) ends the output, not the tool with a traceback.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
