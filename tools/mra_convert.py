#!/usr/bin/env python3
"""Turns an ECHONET Lite Machine Readable Appendix (MRA) directory into describe/mra_data.cpp.

Usage: tools/mra_convert.py MRA_DIR [OUTPUT]   (OUTPUT defaults to standard output)

Only facts are kept: codes, English names, short names, access rules, sizes and data types.
The output depends on nothing but the input: classes and properties are sorted by code, data
types are shared when they are equal and numbered in the order they are first met.
"""

import json
import os
import sys

FORMATS = {"int8": 1, "int16": 2, "int32": 4, "uint8": 1, "uint16": 2, "uint32": 4}
ACCESS = {
    "notApplicable": "not_applicable",
    "optional": "optional",
    "required": "required",
    "required_c": "required_c",
    "required_o": "required_o",
}


class MraError(Exception):
    pass


def short_label(text):
    """The English description of a state or bit as its label, whatever its length; a closing
    full stop is the sentence's, not the label's, so that the label reads and matches alike."""
    text = text.strip()
    if text.endswith("."):
        text = text[:-1].rstrip()
    return text


def hex_value(text, where):
    if not isinstance(text, str) or not text.lower().startswith("0x") or len(text) < 3:
        raise MraError(f"{where}: expected a hex string like 0x41")
    return int(text, 16)


def code_range(text, where):
    """A state's code, or its first and last code when the state covers a range (0x0A...0x13)."""
    first, sep, last = (text or "").partition("...")
    code = hex_value(first, where)
    return code, hex_value(last, where) if sep else code


def release_key(release):
    return (1, "") if release.get("to") == "latest" else (0, release.get("to", ""))


def latest(entries):
    """Of the entries of one property or class, the one valid in the latest release."""
    return max(entries, key=lambda e: release_key(e.get("validRelease", {})))


class Converter:
    """Builds the tables: every text once in one character block, the states, fields, data types
    and properties each in one array, and every reference an index into one of them."""

    def __init__(self, definitions):
        self.definitions = definitions
        self.data = {}  # canonical text -> index in data_rows
        self.data_rows = []
        self.state_rows = []
        self.field_rows = []
        self.sizes = []  # per data index: (smallest, largest) size in bytes
        self.texts = {"": 0}  # text -> offset in the block
        self.block = []  # the texts in the order they were first met
        self.block_size = 0

    def text(self, s):
        """The {at, length} of s in the character block, added when it is new."""
        if s not in self.texts:
            self.texts[s] = self.block_size
            self.block.append((self.block_size, s))
            self.block_size += len(s.encode("utf-8"))
        return f"{{{self.texts[s]}, {len(s.encode('utf-8'))}}}"

    def resolve(self, data, where, depth=0):
        if depth > 16:
            raise MraError(f"{where}: nested too deeply")
        if "$ref" in data:
            name = data["$ref"].rsplit("/", 1)[-1]
            if name not in self.definitions:
                raise MraError(f"{where}: unknown definition {data['$ref']}")
            merged = dict(self.resolve(self.definitions[name], where, depth + 1))
            merged.update({k: v for k, v in data.items() if k != "$ref"})
            return merged
        return data

    def emit(self, data, where, depth=0):
        """Index of the desc_data for this MRA data; adds it and its parts once."""
        data = self.resolve(data, where, depth)
        key = json.dumps(data, sort_keys=True, ensure_ascii=False)
        if key in self.data:
            return self.data[key]
        kind, fields = self.describe(data, where, depth)
        index = len(self.data_rows)
        self.data[key] = index
        self.sizes.append((dict(fields)["min_size"], dict(fields)["max_size"]))
        body = ", ".join(f".{k} = {v}" for k, v in [("kind", "desc_kind::" + kind)] + fields)
        self.data_rows.append(f"    /* {index} */ {{{body}}},")
        return index

    def add_rows(self, table, rows):
        """Appends rows to one of the arrays; the {first, count} that addresses them."""
        first = len(table)
        table.extend(rows)
        return f"{{{first}, {len(rows)}}}"

    def states(self, entries, size, where, numeric=False):
        rows = []
        digits = 2 * max(size, 1)
        for i, e in enumerate(entries):
            code, last = code_range(e.get("edt"), f"{where}.enum[{i}].edt")
            codes = f"0x{code:0{digits}X}, 0x{last:0{digits}X}"
            if numeric:
                value = repr(e["numericValue"])
                rows.append(f"    {{{codes}, {self.text(value)}, {{}}, false}}, // {comment(value)}")
            else:
                label = short_label(e.get("descriptions", {}).get("en", ""))
                read_only = "true" if e.get("readOnly") else "false"
                note = comment(e["name"]) + (f": {comment(label)}" if label else "")
                rows.append(f"    {{{codes}, {self.text(e['name'])}, {self.text(label)}, {read_only}}}, // {note}")
        return self.add_rows(self.state_rows, rows)

    def field(self, name, short_name, data, index=0, mask="0"):
        note = " / ".join(comment(n) for n in (name, short_name) if n) or "alternative"
        return f"    {{{self.text(name)}, {self.text(short_name)}, {{{data}}}, {index}, {mask}}}, // {note}"

    def describe(self, d, where, depth):
        if "oneOf" in d:
            alts = [self.emit(a, f"{where}.oneOf[{i}]", depth + 1) for i, a in enumerate(d["oneOf"])]
            sizes = [self.sizes[a] for a in alts]
            lo, hi = min(s[0] for s in sizes), max(s[1] for s in sizes)
            rows = [self.field("", "", a) for a in alts]
            return ("one_of", [("min_size", lo), ("max_size", hi), ("fields", self.add_rows(self.field_rows, rows))])
        t = d.get("type")
        if t == "state" or t == "numericValue":
            size = d.get("size", 1)
            states = self.states(d.get("enum", []), size, where, numeric=(t == "numericValue"))
            kind = "state" if t == "state" else "numeric_value"
            return (kind, [("min_size", size), ("max_size", size), ("states", states)])
        if t == "number":
            fmt = d.get("format")
            if fmt not in FORMATS:
                raise MraError(f"{where}.format: expected one of {', '.join(FORMATS)}")
            size = FORMATS[fmt]
            signed = fmt.startswith("int")
            bits = 8 * size
            lo = d.get("minimum", -(1 << (bits - 1)) if signed else 0)
            hi = d.get("maximum", (1 << (bits - 1)) - 1 if signed else (1 << bits) - 1)
            flags = []
            if d.get("overflowCode", True):
                flags.append("DESC_OVERFLOW_CODE")
            if d.get("underflowCode", True):
                flags.append("DESC_UNDERFLOW_CODE")
            fields = [("format", "desc_format::" + fmt)]
            if flags:
                fields.append(("flags", " | ".join(flags)))
            coefficients = [hex_value(c, f"{where}.coefficient") for c in d.get("coefficient", [])][:4]
            if coefficients:
                fields.append(("coefficients", "{" + ", ".join(f"0x{c:02X}" for c in coefficients) + "}"))
            fields += [("min_size", size), ("max_size", size), ("minimum", lo), ("maximum", hi)]
            multiple = d.get("multiple", d.get("multipleOf", 1))
            if multiple != 1:
                fields.append(("multiple", repr(float(multiple))))
            if d.get("unit"):
                fields.append(("unit", self.text(d["unit"])))
            if d.get("enum"):
                rows = [f"    {{{v}, {v}, {{}}, {{}}, false}}," for v in d["enum"]]
                fields.append(("states", self.add_rows(self.state_rows, rows)))
            return ("number", fields)
        if t == "level":
            if "base" in d:
                size = (len(d["base"]) - 2) // 2
                first, last, base = 1, d["maximum"], hex_value(d["base"], f"{where}.base")
            else:
                size, first, last = 1, d.get("minimum", 1), d["maximum"]
                base = first
            return ("level", [("min_size", size), ("max_size", size), ("minimum", first), ("maximum", last),
                              ("base", f"0x{base:X}")])
        if t == "bitmap":
            size = d.get("size", 1)
            rows = []
            for i, b in enumerate(d.get("bitmaps", [])):
                value = self.emit(b["value"], f"{where}.bitmaps[{i}].value", depth + 1)
                pos = b.get("position", {})
                mask = int(pos.get("bitMask", "0b0")[2:], 2)
                label = short_label(b.get("descriptions", {}).get("en", "")) or b["name"]
                rows.append(self.field(label, b["name"], value, pos.get("index", 0), f"0x{mask:02X}"))
            fields = self.add_rows(self.field_rows, rows)
            return ("bitmap", [("min_size", size), ("max_size", size), ("fields", fields)])
        if t == "raw":
            return ("raw", [("min_size", d.get("minSize", 0)), ("max_size", d.get("maxSize", 255))])
        if t in ("date", "time", "date-time"):
            size = d.get("size", {"date": 4, "time": 3, "date-time": 7}[t])
            fields = [("min_size", size), ("max_size", size)]
            if t == "time":
                fields.append(("maximum", d.get("maximumOfHour", 23)))
            return (t.replace("-", "_"), fields)
        if t == "object":
            rows, lo, hi = [], 0, 0
            for i, p in enumerate(d.get("properties", [])):
                elem = self.emit(p["element"], f"{where}.properties[{i}].element", depth + 1)
                lo, hi = lo + self.sizes[elem][0], hi + self.sizes[elem][1]
                name = p.get("elementName", {}).get("en", "").strip()
                rows.append(self.field(name, p.get("shortName", ""), elem))
            return ("object", [("min_size", lo), ("max_size", hi), ("fields", self.add_rows(self.field_rows, rows))])
        if t == "array":
            item = self.emit(d["items"], f"{where}.items", depth + 1)
            item_size = d.get("itemSize", self.sizes[item][1])
            lo_items, hi_items = d.get("minItems", 0), d.get("maxItems", 0)
            return ("array", [("min_size", item_size * lo_items), ("max_size", item_size * hi_items),
                              ("min_items", lo_items), ("max_items", hi_items), ("item", f"{{{item}}}")])
        raise MraError(f"{where}: unknown data type {t!r}")


def english_name(text):
    return text.strip()


def cstr(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            out.extend(f"\\{b:03o}" for b in ch.encode("utf-8"))
    return '"' + "".join(out) + '"'


def comment(text):
    """Text for a comment after a row: printable ASCII, nothing that could continue the comment."""
    return "".join(ch if 0x20 <= ord(ch) < 0x7F and ch != "\\" else "?" for ch in text)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def class_files(mra_dir):
    files = []
    for sub in ("superClass", "nodeProfile", "devices"):
        folder = os.path.join(mra_dir, sub)
        if os.path.isdir(folder):
            files += [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".json")]
    return files


def convert(mra_dir):
    definitions = load(os.path.join(mra_dir, "definitions", "definitions.json")).get("definitions", {})
    conv = Converter(definitions)
    classes = []
    for path in class_files(mra_dir):
        doc = load(path)
        classes.append((hex_value(doc["eoj"], f"{path}: eoj"), doc, path))
    classes.sort(key=lambda c: c[0])

    class_rows, property_rows, property_count = [], [], 0
    for code, doc, path in classes:
        by_epc = {}
        for i, p in enumerate(doc.get("elProperties", [])):
            by_epc.setdefault(hex_value(p["epc"], f"{path}: elProperties[{i}].epc"), []).append((i, p))
        name, short = doc["className"]["en"].strip(), doc.get("shortName", "")
        property_rows.append(f"    // 0x{code:04X} {comment(name)}")
        for epc in sorted(by_epc):
            i, p = max(by_epc[epc], key=lambda e: release_key(e[1].get("validRelease", {})))
            data = conv.emit(p["data"], f"{path}: elProperties[{i}].data")
            rule = p.get("accessRule", {})
            access = ", ".join("desc_access::" + ACCESS[rule.get(k, "notApplicable")] for k in ("get", "set", "inf"))
            pname, pshort = english_name(p["propertyName"]["en"]), p.get("shortName", "")
            property_rows.append(f"    {{0x{epc:02X}, {access}, {conv.text(pname)}, {conv.text(pshort)}, {{{data}}}}}, "
                                 f"// {comment(pname)} / {comment(pshort)}")
        class_rows.append(f"    {{0x{code:04X}, {conv.text(name)}, {conv.text(short)}, {{{property_count}, {len(by_epc)}}}}}, "
                          f"// {comment(name)} / {comment(short)}")
        property_count += len(by_epc)

    definition_rows = []
    for name in sorted(definitions):
        data = conv.emit(definitions[name], f"definitions.{name}")
        definition_rows.append(f"    {{{conv.text(name)}, {{{data}}}}}, // {comment(name)}")

    meta_path = os.path.join(mra_dir, "metaData.json")
    version = load(meta_path)["metaData"].get("dataVersion", "") if os.path.exists(meta_path) else ""
    block = [f"    {cstr(s)} // {at}" for at, s in conv.block]

    def table(declaration, rows):
        return [f"constexpr {declaration}[] = {{", *rows, "};", ""]

    out = [
        f"// Generated by tools/mra_convert.py from the ECHONET Lite Machine Readable Appendix {version}",
        "// (MIT licence, see NOTICE). Do not edit: run the script again.",
        "//",
        "// No pointers: a text is {at, length} in the character block, a list {first, count} in its",
        "// array, a data type its index in data. The tables stay in read-only memory, untouched until read.",
        "#include \"describe/description.hpp\"",
        "",
        "namespace {",
        "",
        "constexpr char text[] =",
        *block,
        "    ;",
        f"static_assert(sizeof text == {conv.block_size} + 1);",
        "",
        "// code, last code, key, label, reported only",
        *table("desc_state states", conv.state_rows),
        "// name, short name, data, byte index, bit mask",
        *table("desc_field fields", conv.field_rows),
        *table("desc_data data", conv.data_rows),
        "// EPC, get, set, announcement, name, short name, data",
        *table("desc_property properties", property_rows),
        "// class code, name, short name, properties",
        *table("desc_class classes", class_rows),
        *table("desc_definition definitions", definition_rows),
        "} // namespace",
        "",
        "desc_tables describe_compiled_tables()",
        "{",
        "    return {{text, sizeof text - 1}, states, fields, data, properties, classes, definitions};",
        "}",
        "",
    ]
    return "\n".join(out)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        text = convert(argv[1])
    except (MraError, OSError, KeyError, ValueError) as e:
        print(f"mra_convert: {e}", file=sys.stderr)
        return 1
    if len(argv) == 3:
        with open(argv[2], "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
