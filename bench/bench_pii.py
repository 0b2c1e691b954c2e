"""PiiScanner against what a host would otherwise write: a loop of re.finditer over the same
(category, pattern) list, with character offsets turned into UTF-8 byte offsets as it goes.

Rows: 5, 20 and 50 typical patterns (e-mail, phones, national ids, IBANs, cards, IPv4 ...) on
1 KB, 100 KB and 10 MB of mostly non-matching prose with a few hits, and the cost of building the
scanner. Goal: at least 5x at 20 patterns on 100 KB and above, and a scan that costs little more
for patterns that never match.
"""
import random
import re

import lumivane_kernel as lk
from timing import best, fmt, header, row  # noqa: E402

PATTERNS = [
    ("email", r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}"),
    ("phone_us", r"\b\(?\d{3}\)?[-. ]?\d{3}[-. ]\d{4}\b"),
    ("ssn_us", r"\b\d{3}-\d{2}-\d{4}\b"),
    ("iban_de", r"\bDE\d{2}(?: ?\d{4}){4} ?\d{2}\b"),
    ("card_visa", r"\b4\d{3}(?:[ -]?\d{4}){3}\b"),
    ("ipv4", r"\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b"),
    ("card_mastercard", r"\b5[1-5]\d{2}(?:[ -]?\d{4}){3}\b"),
    ("card_amex", r"\b3[47]\d{2}[ -]?\d{6}[ -]?\d{5}\b"),
    ("card_discover", r"\b6(?:011|5\d{2})(?:[ -]?\d{4}){3}\b"),
    ("iban_fr", r"\bFR\d{2}(?: ?\d{4}){5} ?\d{3}\b"),
    ("iban_gb", r"\bGB\d{2} ?[A-Z]{4}(?: ?\d{4}){3} ?\d{2}\b"),
    ("iban_es", r"\bES\d{2}(?: ?\d{4}){5}\b"),
    ("iban_nl", r"\bNL\d{2} ?[A-Z]{4}(?: ?\d{4}){2} ?\d{2}\b"),
    ("nino_uk", r"\b[A-CEGHJ-PR-TW-Z]{2} ?\d{2} ?\d{2} ?\d{2} ?[A-D]\b"),
    ("phone_uk", r"\b(?:\+44 ?|0)7\d{3} ?\d{6}\b"),
    ("phone_de", r"\+49[ -]?\d{2,4}[ -]?\d{4,8}\b"),
    ("phone_fr", r"\b(?:\+33 ?|0)[1-9](?:[ .-]?\d{2}){4}\b"),
    ("dni_es", r"\b\d{8}-?[A-HJ-NP-TV-Z]\b"),
    ("ipv6", r"\b(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}\b"),
    ("mac", r"\b(?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}\b"),
    ("iban_it", r"\bIT\d{2} ?[A-Z]\d{3}(?: ?\d{4}){2} ?\d{3}[0-9A-Z]{9}\b"),
    ("iban_ch", r"\bCH\d{2}(?: ?\d{4}){4} ?\d\b"),
    ("iban_at", r"\bAT\d{2}(?: ?\d{4}){4}\b"),
    ("iban_be", r"\bBE\d{2}(?: ?\d{4}){3}\b"),
    ("iban_pl", r"\bPL\d{2}(?: ?\d{4}){6}\b"),
    ("codice_fiscale", r"\b[A-Z]{6}\d{2}[A-EHLMPR-T]\d{2}[A-Z]\d{3}[A-Z]\b"),
    ("insee_fr", r"\b[12] ?\d{2} ?(?:0[1-9]|1[0-2]) ?\d{2} ?\d{3} ?\d{3} ?\d{2}\b"),
    ("personnummer_se", r"\b(?:19|20)?\d{6}[-+]\d{4}\b"),
    ("bsn_nl", r"\bBSN:? ?\d{9}\b"),
    ("steuer_id_de", r"\bSteuer-?ID:? ?\d{11}\b"),
    ("passport_us", r"(?i)\bpassport(?: no\.?| number)?:? ?[A-Z0-9]{9}\b"),
    ("dob", r"(?i)\b(?:date of birth|dob|born on):? ?\d{1,2}[./-]\d{1,2}[./-]\d{2,4}\b"),
    ("card_jcb", r"\b35(?:2[89]|[3-8]\d)(?:[ -]?\d{4}){3}\b"),
    ("card_diners", r"\b3(?:0[0-5]|[68]\d)\d[ -]?\d{6}[ -]?\d{4}\b"),
    ("routing_us", r"(?i)\brouting(?: number)?:? ?\d{9}\b"),
    ("account_us", r"(?i)\baccount(?: number| no\.?)?:? ?\d{8,17}\b"),
    ("swift_bic", r"\b[A-Z]{4}(?:DE|FR|GB|US|CH|IT|ES|NL)[A-Z0-9]{2}(?:[A-Z0-9]{3})?\b"),
    ("vat_eu", r"\b(?:ATU\d{8}|BE0\d{9}|DE\d{9}|FR[0-9A-Z]{2}\d{9}|NL\d{9}B\d{2})\b"),
    ("nhs_uk", r"(?i)\bNHS(?: number)?:? ?\d{3} ?\d{3} ?\d{4}\b"),
    ("medicare_au", r"(?i)\bmedicare:? ?\d{4} ?\d{5} ?\d\b"),
    ("sin_ca", r"(?i)\bSIN:? ?\d{3}[ -]?\d{3}[ -]?\d{3}\b"),
    ("aadhaar_in", r"(?i)\baadhaar:? ?\d{4} ?\d{4} ?\d{4}\b"),
    ("cpf_br", r"\b\d{3}\.\d{3}\.\d{3}-\d{2}\b"),
    ("curp_mx", r"\b[A-Z]{4}\d{6}[HM][A-Z]{5}[0-9A-Z]\d\b"),
    ("phone_intl", r"\+(?:[1-9]\d{0,2})[ -]\(?\d{1,4}\)?(?:[ -]\d{2,4}){2,3}\b"),
    ("postcode_uk", r"\b[A-Z]{1,2}\d[A-Z\d]? ?\d[A-Z]{2}\b"),
    ("zip_us", r"(?i)\bzip(?: code)?:? ?\d{5}(?:-\d{4})?\b"),
    ("licence_plate_de", r"\b[A-ZÄÖÜ]{1,3}-[A-Z]{1,2} ?\d{1,4}\b"),
    ("btc_address", r"\b(?:bc1|[13])[a-km-zA-HJ-NP-Z1-9]{25,39}\b"),
    ("aws_key", r"\bAKIA[0-9A-Z]{16}\b"),
]
assert len(PATTERNS) == 50

WORDS = ("the of and to in a is that for it as was with be by on not he this are or his from at which "
         "but have an they you were her she there been one all we their has would when if so what up out "
         "about who get them me make can like time no just him know take people into year your good some "
         "report market analysis growth policy research quarter results team café naïve Zürich").split()
HITS = ["reach me at jo.smith@example.com", "call (555) 123-4567", "SSN 123-45-6789",
        "IBAN DE89 3704 0044 0532 0130 00", "card 4111 1111 1111 1111", "server at 192.168.10.1"]


def make_text(size, rng):
    parts, n = [], 0
    while n < size:
        if rng.random() < 0.01:
            s = rng.choice(HITS)
        else:
            s = " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 15))) + "."
        if rng.random() < 0.1:
            s += f" In {rng.randint(1990, 2024)} about {rng.randint(1, 999)} units."
        parts.append(s)
        n += len(s.encode()) + 1
    return " ".join(parts)


def python_scan(compiled, text):
    """What a host writes: finditer per pattern, byte offsets from the encoded prefix, extended
    as the matches move right."""
    out = []
    for category, p in compiled:
        pos = bpos = 0
        for m in p.finditer(text):
            s, e = m.span()
            bpos += len(text[pos:s].encode())
            bs = bpos
            be = bs + len(text[s:e].encode())
            pos, bpos = e, be
            out.append((category, bs, be))
    return out


def main():
    rng = random.Random(16)
    texts = [(label, make_text(size, rng)) for label, size in
             [("1 KB", 1024), ("100 KB", 100 * 1024), ("10 MB", 10 * 1024 * 1024)]]
    header("re loop", 26)
    for k in (5, 20, 50):
        pairs = PATTERNS[:k]
        t_build = best(lambda: lk.PiiScanner(pairs))
        t_rebuild = best(lambda: [(c, re.compile(p)) for c, p in pairs] and re.purge())
        print(f"{k} patterns")
        row("construction", t_build, t_rebuild, 26)
        scanner = lk.PiiScanner(pairs)
        compiled = [(c, re.compile(p)) for c, p in pairs]
        for label, text in texts:
            ours, theirs = scanner.scan(text), python_scan(compiled, text)
            note = "" if ours == theirs else "  (results differ)"
            t_ours = best(lambda: scanner.scan(text))
            t_py = best(lambda: python_scan(compiled, text))
            row(f"{label} ({len(ours)} hits)", t_ours, t_py, 26, note)
    # Cost of patterns that never match: the same text with 5 patterns that match and 0, 20 and
    # 45 more that do not.
    print("patterns that never match, 10 MB")
    text = texts[2][1]
    base = PATTERNS[:5]
    never = [(c, p) for c, p in PATTERNS[5:] if not re.search(p, text)]
    t0 = None
    for extra in (0, 10, 20, len(never)):
        scanner = lk.PiiScanner(base + never[:extra])
        t = best(lambda: scanner.scan(text))
        t0 = t0 or t
        print(f"  {f'5 matching + {extra} never':<26}{fmt(t)}{'':>11}{t / t0:>8.2f} of the 5-pattern scan")


if __name__ == "__main__":
    main()
