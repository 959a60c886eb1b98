"""VHDL source scanning for the VUnit stand-in: design units, the units they
reference, and the tests of testbenches.

This is a token-level scan, not a full parser: it finds what compile ordering
and test discovery need (unit declarations, library and use clauses, selected
names, entity instantiations, generics, and run("name") calls) and ignores the
rest. Identifiers are compared in lower case, as VHDL does.
"""

import re

_TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<comment>--[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:[^"\n]|"")*")
  | (?P<extended>\\(?:[^\\\n]|\\\\)*\\)
  | (?P<ident>[A-Za-z][A-Za-z0-9_]*)
  | (?P<number>[0-9][0-9_]*(?:\.[0-9_]+)?(?:[eE][+-]?[0-9]+)?)
  | (?P<char>'.')
  | (?P<symbol><=|>=|/=|:=|=>|\*\*|\?\?|<>|.)
    """,
    re.VERBOSE | re.DOTALL,
)

_UNIT_KEYWORDS = {"entity", "architecture", "package", "configuration", "context"}


class Token:
    __slots__ = ("kind", "text", "value", "offset")

    def __init__(self, kind, text, offset):
        self.kind = kind
        self.text = text
        self.offset = offset
        if kind == "ident":
            self.value = text.lower()
        elif kind == "string":
            self.value = text[1:-1].replace('""', '"')
        else:
            self.value = text

    def __repr__(self):
        return "Token(%s, %r)" % (self.kind, self.text)


def tokenize(text):
    """The tokens of VHDL text, without blanks and comments."""
    tokens = []
    pos = 0
    end = len(text)
    while pos < end:
        match = _TOKEN.match(text, pos)
        if match is None:  # an unterminated comment or string: the rest is skipped
            break
        kind = match.lastgroup
        if kind == "char" and _is_attribute_mark(tokens[-1] if tokens else None):
            # a'length, f(x)'high: the quote marks an attribute, not a character.
            tokens.append(Token("symbol", "'", pos))
            pos += 1
            continue
        if kind not in ("space", "comment"):
            tokens.append(Token(kind, match.group(), pos))
        pos = match.end()
    return tokens


def _is_attribute_mark(previous):
    if previous is None:
        return False
    if previous.text == ")" or previous.kind == "extended":
        return True
    return previous.kind == "ident" and previous.value not in _RESERVED_BEFORE_CHAR


# Reserved words after which a quote starts a character literal (x <= '1' when ...).
_RESERVED_BEFORE_CHAR = {
    "when", "else", "return", "and", "or", "xor", "nand", "nor", "not", "then", "is",
    "report", "severity", "others", "to", "downto", "of", "in", "out", "if", "elsif",
}


class Entity:
    def __init__(self, name, generics, offset):
        self.name = name
        self.generics = generics
        self.offset = offset
        self.tests = []  # (name, offset) of run("name") calls, in file order


class DesignFile:
    """What one source file declares and references."""

    def __init__(self):
        self.provides = set()  # unit names (lower case) declared here
        self.references = set()  # (library or "work", unit) used here
        self.entities = []  # Entity, in file order


def _generic_names(tokens, start):
    """Names declared in a generic clause whose "(" is at `start`, and the index after ")"."""
    names = []
    depth = 0
    element = []
    i = start
    while i < len(tokens):
        tok = tokens[i]
        if tok.text == "(":
            depth += 1
        elif tok.text == ")":
            depth -= 1
            if depth == 0:
                names.extend(_element_names(element))
                return names, i + 1
        elif tok.text == ";" and depth == 1:
            names.extend(_element_names(element))
            element = []
            i += 1
            continue
        if depth == 1 or (depth >= 1 and element):
            element.append(tok)
        i += 1
    names.extend(_element_names(element))
    return names, i


def _element_names(element):
    names = []
    for tok in element:
        if tok.text == ":":
            break
        if tok.kind == "ident" and tok.value not in ("constant", "type", "package", "function", "procedure"):
            names.append(tok.value)
    return names


def _is_unit_start(tokens, i):
    """Whether the keyword at `i` begins a design unit declaration."""
    if i > 0 and tokens[i - 1].text != ";":
        return False
    word = tokens[i].value
    nxt = [t.value for t in tokens[i + 1:i + 5]]
    if word == "entity":
        return len(nxt) >= 2 and nxt[1] == "is"
    if word in ("architecture", "configuration"):
        return len(nxt) >= 4 and nxt[1] == "of" and nxt[3] == "is"
    if word == "package":
        return (len(nxt) >= 2 and nxt[1] == "is") or (len(nxt) >= 3 and nxt[0] == "body" and nxt[2] == "is")
    if word == "context":
        return len(nxt) >= 2 and nxt[1] == "is"
    return False


def scan(text):
    """Scans the text of one VHDL file."""
    tokens = tokenize(text)
    result = DesignFile()
    libraries = {"work"}
    current_entity = None  # the entity whose architecture is being read
    entities = {}
    i = 0
    n = len(tokens)
    while i < n:
        tok = tokens[i]
        if tok.kind != "ident":
            i += 1
            continue
        word = tok.value
        if word == "library" and (i == 0 or tokens[i - 1].text == ";" or tokens[i - 1].value == "is"):
            j = i + 1
            while j < n and tokens[j].text != ";":
                if tokens[j].kind == "ident":
                    libraries.add(tokens[j].value)
                j += 1
            i = j
            continue
        if word in _UNIT_KEYWORDS and tok.kind == "ident" and _is_unit_start(tokens, i):
            current_entity = None
            if word == "entity":
                name = tokens[i + 1].value
                result.provides.add(name)
                generics = []
                j = i + 3
                if j < n and tokens[j].value == "generic" and j + 1 < n and tokens[j + 1].text == "(":
                    generics, _ = _generic_names(tokens, j + 1)
                entity = Entity(tokens[i + 1].text, generics, tok.offset)
                result.entities.append(entity)
                entities[name] = entity
                i += 2
                continue
            if word == "architecture":
                entity_name = tokens[i + 3].value
                result.references.add(("work", entity_name))
                current_entity = entities.get(entity_name)
                i += 5
                continue
            if word == "configuration":
                result.provides.add(tokens[i + 1].value)
                result.references.add(("work", tokens[i + 3].value))
                i += 5
                continue
            if word == "package":
                if tokens[i + 1].value == "body":
                    result.references.add(("work", tokens[i + 2].value))
                    i += 4
                else:
                    result.provides.add(tokens[i + 1].value)
                    i += 3
                continue
            if word == "context":
                result.provides.add(tokens[i + 1].value)
                i += 3
                continue
        # A selected name whose prefix is a visible library: lib.unit...
        if (word in libraries and i + 2 < n and tokens[i + 1].text == "." and tokens[i + 2].kind == "ident"
                and (i == 0 or tokens[i - 1].text != ".")):
            result.references.add((word, tokens[i + 2].value))
            i += 3
            continue
        if (word == "run" and current_entity is not None and i + 3 < n and tokens[i + 1].text == "("
                and tokens[i + 2].kind == "string" and tokens[i + 3].text == ")"):
            current_entity.tests.append((tokens[i + 2].value, tokens[i + 2].offset))
            i += 4
            continue
        i += 1
    # A file does not depend on what it declares itself.
    result.references = {(lib, unit) for lib, unit in result.references
                         if not (lib == "work" and unit in result.provides)}
    return result
