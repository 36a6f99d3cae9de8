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
    """Returns the acronym spelled in capitals inside name, or None.

    Any run of two or more capitals is one (appID, makeTLSContext, splitCSV,
    parseRFC3339), and so is a run of them with a plural "s" (senderIDs,
    URLs): the capital before a lower-case letter starts the next word unless
    that letter is a lone "s" that ends the word.
    """
    if not re.search(r"[a-z]", name):
        return None  # a macro or C name in capitals (EINTR, SIGTERM, TEST)
    if re.match(r"[A-Z][A-Z0-9]*_", name):
        return None  # a C library's prefixed name (EVP_sha256, SSL_new)
    for m in re.finditer(r"[A-Z]+", name):
        run = m.group(0)
        end = m.end()
        if end < len(name) and name[end].islower():
            plural = name[end] == "s" and (end + 1 == len(name) or not name[end + 1].islower())
            if not plural:
                run = run[:-1]  # the last capital starts the next word
        if len(run) >= 2:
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


# Names the check must report and names it must leave alone; run with
# --self-test so that a change to the rules cannot silently stop catching them.
SELF_TEST = {
    "appID": "ID", "writeJSON": "JSON", "HTTPClient": "HTTP", "senderIDs": "ID",
    "URLs": "URL", "makeTLSContext": "TLS", "splitCSV": "CSV", "parseRFC3339": "RFC",
    "kIV": "IV", "hookIDs_": "ID",
    "appId": None, "HttpClient": None, "CURLOPT_URL": None, "EINTR": None,
    "EVP_sha256": None, "T": None, "kMaxSize": None, "AbcDef": None, "isSet": None,
    "ASet": None, "Ids": None, "x509": None,
}


def self_test():
    bad = [(n, want, acronym_in(n)) for n, want in SELF_TEST.items() if acronym_in(n) != want]
    for name, want, got in bad:
        print(f"acronym-names self-test: {name!r}: want {want!r}, got {got!r}")
    return 1 if bad else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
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
