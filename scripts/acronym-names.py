#!/usr/bin/env python3
"""Reports identifiers that spell an acronym in capitals (appID, writeJSON,
HTTPClient) instead of as a word (appId, writeJson, HttpClient).

Usage: acronym-names.py ALLOW_FILE FILE...

Only identifiers in code are looked at: comments, string and character
literals (raw strings included) and #include lines are skipped. Identifiers in
capitals with an underscore (macros such as CURLOPT_URL) are left alone. Names that come from
other libraries go into ALLOW_FILE, one a line. Prints file:line:column: name
for every departure and exits 1 if there is any.
"""
import re
import sys

ACRONYMS = ("ID", "JSON", "URL", "HTTP", "SDK", "LLM", "WS", "API", "UUID", "TTL", "RW")

TOKEN = re.compile(
    r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|[uUL])?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?[0-9](?:[eEpP][+-]|['\w.])*)
  | (?P<include>^[ \t]*\#[ \t]*include[^\n]*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<other>.)
    """,
    re.VERBOSE | re.DOTALL | re.MULTILINE,
)


def acronym_in(name):
    """Returns the acronym spelled in capitals inside name, or None."""
    if "_" in name and re.fullmatch(r"[A-Z0-9_]+", name):
        return None
    for m in re.finditer(r"[A-Z]+", name):
        run = m.group(0)
        end = m.end()
        if end < len(name) and name[end].islower():
            run = run[:-1]  # the last capital starts the next word
        if len(run) < 2:
            continue
        for a in ACRONYMS:
            if a in run:
                return run
    return None


def identifiers(text):
    line = 1
    line_start = 0
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "ident":
            yield m.group(0), line, m.start() - line_start + 1
        newlines = m.group(0).count("\n")
        if newlines:
            line += newlines
            line_start = m.start() + m.group(0).rfind("\n") + 1


def main(argv):
    allow = set()
    with open(argv[1], encoding="utf-8") as f:
        for raw in f:
            raw = raw.split("#", 1)[0].strip()
            if raw:
                allow.add(raw)
    found = 0
    for path in argv[2:]:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, line, col in identifiers(text):
            if name in allow:
                continue
            run = acronym_in(name)
            if run:
                print(f"{path}:{line}:{col}: '{name}' spells '{run}' in capitals; write it as a word")
                found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
