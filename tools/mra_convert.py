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

LABEL_MAX = 60  # a state description longer than this is prose, not a label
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
    """The English description of a state or bit, when it is short enough to be its label."""
    text = text.strip()
    if text.endswith("."):
        text = text[:-1].rstrip()
    return text if len(text) <= LABEL_MAX else ""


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
    def __init__(self, definitions):
        self.definitions = definitions
        self.data = {}  # canonical text -> (identifier, C++ initializer lines)
        self.order = []  # emitted blocks, children before parents
        self.sizes = {}  # identifier -> (smallest, largest) size in bytes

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
        """Identifier of the desc_data for this MRA data; emits it and its parts once."""
        data = self.resolve(data, where, depth)
        key = json.dumps(data, sort_keys=True, ensure_ascii=False)
        if key in self.data:
            return self.data[key]
        kind, fields, parts = self.describe(data, where, depth)
        ident = f"d{len(self.data)}"
        self.data[key] = ident
        self.sizes[ident] = (dict(fields)["min_size"], dict(fields)["max_size"])
        for part in parts:
            self.order.append(part.replace("@", ident))
        body = ", ".join(f".{k} = {v}" for k, v in [("kind", "desc_kind::" + kind)] + fields).replace("@", ident)
        self.order.append(f"constexpr desc_data {ident} = {{{body}}};")
        return ident

    def states(self, entries, size, where, numeric=False):
        rows = []
        digits = 2 * max(size, 1)
        for i, e in enumerate(entries):
            code, last = code_range(e.get("edt"), f"{where}.enum[{i}].edt")
            codes = f"0x{code:0{digits}X}, 0x{last:0{digits}X}"
            if numeric:
                rows.append(f"    {{{codes}, {cstr(repr(e['numericValue']))}, {{}}, false}},")
            else:
                label = short_label(e.get("descriptions", {}).get("en", ""))
                read_only = "true" if e.get("readOnly") else "false"
                rows.append(f"    {{{codes}, {cstr(e['name'])}, {cstr(label)}, {read_only}}},")
        return ["constexpr desc_state @_states[] = {\n" + "\n".join(rows) + "\n};"]

    def describe(self, d, where, depth):
        if "oneOf" in d:
            alts = [self.emit(a, f"{where}.oneOf[{i}]", depth + 1) for i, a in enumerate(d["oneOf"])]
            sizes = [self.sizes[a] for a in alts]
            lo, hi = min(s[0] for s in sizes), max(s[1] for s in sizes)
            rows = "\n".join(f"    {{{{}}, {{}}, &{a}, 0, 0}}," for a in alts)
            fields = [("min_size", lo), ("max_size", hi), ("fields", "@_fields")]
            return ("one_of", fields, ["constexpr desc_field @_fields[] = {\n" + rows + "\n};"])
        t = d.get("type")
        if t == "state" or t == "numericValue":
            size = d.get("size", 1)
            parts = self.states(d.get("enum", []), size, where, numeric=(t == "numericValue"))
            kind = "state" if t == "state" else "numeric_value"
            return (kind, [("min_size", size), ("max_size", size), ("states", "@_states")], parts)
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
                fields.append(("unit", cstr(d["unit"])))
            parts = []
            if d.get("enum"):
                rows = "\n".join(f"    {{{v}, {v}, {{}}, {{}}, false}}," for v in d["enum"])
                parts.append("constexpr desc_state @_states[] = {\n" + rows + "\n};")
                fields.append(("states", "@_states"))
            return ("number", fields, parts)
        if t == "level":
            if "base" in d:
                size = (len(d["base"]) - 2) // 2
                first, last, base = 1, d["maximum"], hex_value(d["base"], f"{where}.base")
            else:
                size, first, last = 1, d.get("minimum", 1), d["maximum"]
                base = first
            fields = [("min_size", size), ("max_size", size), ("minimum", first), ("maximum", last), ("base", f"0x{base:X}")]
            return ("level", fields, [])
        if t == "bitmap":
            size = d.get("size", 1)
            rows = []
            for i, b in enumerate(d.get("bitmaps", [])):
                value = self.emit(b["value"], f"{where}.bitmaps[{i}].value", depth + 1)
                pos = b.get("position", {})
                mask = int(pos.get("bitMask", "0b0")[2:], 2)
                label = short_label(b.get("descriptions", {}).get("en", "")) or b["name"]
                rows.append(f"    {{{cstr(label)}, {cstr(b['name'])}, &{value}, {pos.get('index', 0)}, 0x{mask:02X}}},")
            parts = ["constexpr desc_field @_fields[] = {\n" + "\n".join(rows) + "\n};"]
            return ("bitmap", [("min_size", size), ("max_size", size), ("fields", "@_fields")], parts)
        if t == "raw":
            return ("raw", [("min_size", d.get("minSize", 0)), ("max_size", d.get("maxSize", 255))], [])
        if t in ("date", "time", "date-time"):
            size = d.get("size", {"date": 4, "time": 3, "date-time": 7}[t])
            fields = [("min_size", size), ("max_size", size)]
            if t == "time":
                fields.append(("maximum", d.get("maximumOfHour", 23)))
            return (t.replace("-", "_"), fields, [])
        if t == "object":
            rows, lo, hi = [], 0, 0
            for i, p in enumerate(d.get("properties", [])):
                elem = self.emit(p["element"], f"{where}.properties[{i}].element", depth + 1)
                lo, hi = lo + self.sizes[elem][0], hi + self.sizes[elem][1]
                name = p.get("elementName", {}).get("en", "").strip()
                rows.append(f"    {{{cstr(name)}, {cstr(p.get('shortName', ''))}, &{elem}, 0, 0}},")
            parts = ["constexpr desc_field @_fields[] = {\n" + "\n".join(rows) + "\n};"]
            return ("object", [("min_size", lo), ("max_size", hi), ("fields", "@_fields")], parts)
        if t == "array":
            item = self.emit(d["items"], f"{where}.items", depth + 1)
            item_size = d.get("itemSize", self.sizes[item][1])
            lo_items, hi_items = d.get("minItems", 0), d.get("maxItems", 0)
            fields = [("min_size", item_size * lo_items), ("max_size", item_size * hi_items),
                      ("min_items", lo_items), ("max_items", hi_items), ("item", f"&{item}")]
            return ("array", fields, [])
        raise MraError(f"{where}: unknown data type {t!r}")


def english_name(text):
    # "Channel range specification ..." reads as a setting, and is one.
    return text.strip().replace("range specification", "range setting")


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

    class_rows = []
    for code, doc, path in classes:
        by_epc = {}
        for i, p in enumerate(doc.get("elProperties", [])):
            by_epc.setdefault(hex_value(p["epc"], f"{path}: elProperties[{i}].epc"), []).append((i, p))
        rows = []
        for epc in sorted(by_epc):
            i, p = max(by_epc[epc], key=lambda e: release_key(e[1].get("validRelease", {})))
            data = conv.emit(p["data"], f"{path}: elProperties[{i}].data")
            rule = p.get("accessRule", {})
            access = ", ".join("desc_access::" + ACCESS[rule.get(k, "notApplicable")] for k in ("get", "set", "inf"))
            rows.append(f"    {{0x{epc:02X}, {access}, {cstr(english_name(p['propertyName']['en']))}, "
                        f"{cstr(p.get('shortName', ''))}, &{data}}},")
        conv.order.append(f"constexpr desc_property class_{code:04X}_properties[] = {{\n" + "\n".join(rows) + "\n};")
        class_rows.append(f"    {{0x{code:04X}, {cstr(doc['className']['en'].strip())}, {cstr(doc.get('shortName', ''))}, "
                          f"class_{code:04X}_properties}},")

    definition_rows = []
    for name in sorted(definitions):
        data = conv.emit(definitions[name], f"definitions.{name}")
        definition_rows.append(f"    {{{cstr(name)}, &{data}}},")

    meta_path = os.path.join(mra_dir, "metaData.json")
    version = load(meta_path)["metaData"].get("dataVersion", "") if os.path.exists(meta_path) else ""
    out = [
        f"// Generated by tools/mra_convert.py from the ECHONET Lite Machine Readable Appendix {version}",
        "// (MIT licence, see NOTICE). Do not edit: run the script again.",
        "#include \"describe/description.hpp\"",
        "",
        "namespace {",
        "",
    ]
    out += [block + "\n" for block in conv.order]
    out += [
        "constexpr desc_class compiled_classes[] = {",
        *class_rows,
        "};",
        "",
        "constexpr desc_definition compiled_definitions[] = {",
        *definition_rows,
        "};",
        "",
        "} // namespace",
        "",
        "std::span<const desc_class> describe_compiled_classes() { return compiled_classes; }",
        "",
        "std::span<const desc_definition> describe_compiled_definitions() { return compiled_definitions; }",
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
