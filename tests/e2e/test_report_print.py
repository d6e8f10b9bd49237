"""End-to-end: the evidence report of real packaging runs printed by headless Chromium
(--print-to-pdf) on A4 and on Letter, and the PDF read back with poppler: pdftotext -bbox gives
every word with its page and position, pdftoppm turns pages into images. Checked: every evidence
id, MD5 and full SHA-256 and every inventory column label is on paper, inside the printable width,
each hash on at most two lines; the key figures keep their labels; the classification and the
page number are on every page; a long inventory repeats its header row on every page it spans
and never splits a row; the pages are light with dark text; times read as "YYYY-MM-DD HH:MM:SS
UTC" while the JSON documents keep their exact stamps.

With QUARN_PRINT_IMAGES set to a folder, the first page of the small report on each paper is
left there as a PNG (report-print-a4-1.png, report-print-letter-1.png)."""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from quarn_e2e import run_quarn  # noqa: E402

CHROMIUM = shutil.which("chromium")
POPPLER = shutil.which("pdftotext") and shutil.which("pdftoppm")
# Paper sizes in PDF points, as the printed file must report them.
PAPERS = {"a4": ("A4", (595.0, 842.0)), "letter": ("letter", (612.0, 792.0))}
INVENTORY_LABELS = ["ID", "FILENAME", "CATEGORY", "SIZE", "TYPE", "MD5", "SHA-256", "INTEGRITY", "TAGS"]
STAT_LABELS = ["EVIDENCE ITEMS", "TOTAL DATA SIZE", "CATEGORIES", "COC ENTRIES", "IOCS EXTRACTED", "SELECTOR HITS"]
CLASSIFICATION = "PROTECTED B"
SIDE_MARGIN_PT = 11 / 25.4 * 72  # the print stylesheet's left and right page margins
READABLE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"
WORD = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>')
PAGE = re.compile(r'<page width="([\d.]+)" height="([\d.]+)">(.*?)</page>', re.S)


class Printed:
    """One report printed on one paper size: its pages, each a list of words with positions."""

    def __init__(self, report, paper, work):
        size_name, self.size = PAPERS[paper]
        page = report.read_text(encoding="utf-8")
        # The paper the user picks in the print dialog; the report itself names none.
        page = page.replace("</head>", f"<style>@page {{ size: {size_name}; }}</style>\n</head>", 1)
        copy = work / f"{paper}.html"
        copy.write_text(page, encoding="utf-8")
        self.pdf = work / f"{paper}.pdf"
        profile = work / f"profile-{paper}"
        subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        f"--user-data-dir={profile}", "--no-pdf-header-footer", f"--print-to-pdf={self.pdf}",
                        copy.resolve().as_uri()], capture_output=True, text=True, timeout=180, check=True)
        bbox = subprocess.run(["pdftotext", "-bbox", str(self.pdf), "-"], capture_output=True, text=True,
                              check=True).stdout
        self.pages = []
        for width, height, body in PAGE.findall(bbox):
            words = [(float(a), float(b), float(c), float(d), html.unescape(t)) for a, b, c, d, t in WORD.findall(body)]
            self.pages.append({"size": (float(width), float(height)), "words": words})
        self.text = subprocess.run(["pdftotext", str(self.pdf), "-"], capture_output=True, text=True,
                                   check=True).stdout

    def page_text(self, i):
        return " ".join(w[4] for w in self.pages[i]["words"])

    def line_of(self, i, word):
        """The words of page i on the line of the first word `word`, left to right."""
        words = self.pages[i]["words"]
        first = next(w for w in words if w[4] == word)
        return " ".join(w[4] for w in sorted(words, key=lambda w: w[0]) if abs(w[1] - first[1]) < 1.5)

    def pages_with(self, word):
        return [i for i, p in enumerate(self.pages) if any(w[4] == word for w in p["words"])]

    def hash_lines(self, digest):
        """The words that together spell the digest, in reading order, and the pages they lie on."""
        for i, p in enumerate(self.pages):
            words = p["words"]
            for k, w in enumerate(words):
                if not w[4] or not digest.startswith(w[4]) or len(w[4]) < 8:
                    continue
                pieces, rest, j = [], digest, k
                # The pieces of one cell follow each other, possibly with other cells' words in
                # between (a row's cells are read left to right, line by line).
                while rest and j < len(words):
                    if rest.startswith(words[j][4]) and len(words[j][4]) >= 8:
                        pieces.append(words[j])
                        rest = rest[len(words[j][4]):]
                    j += 1
                if not rest:
                    return pieces, i
        return None, None


def make_run(root, name, files, extra=()):
    ev = root / f"evidence-{name}"
    ev.mkdir()
    for fname, data in files.items():
        (ev / fname).write_bytes(data)
    out = root / f"out-{name}"
    proc = run_quarn("--case", "2026-IR-042", "--name", "Printed report", "--examiner", "Jane Smith",
                     "--agency", "OPP", "--classification", CLASSIFICATION, "--source", f"{ev}:logs",
                     "--output", out, "--offline", *extra, timeout=300)
    if proc.returncode != 0:
        raise AssertionError(f"run {name} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    (zip_path,) = out.glob("*.zip")
    unpacked = root / f"unpacked-{name}"
    subprocess.run(["unzip", "-q", str(zip_path), "-d", str(unpacked)], check=True)
    (folder,) = list(unpacked.iterdir())
    docs = folder / "documentation"
    manifest = json.loads((docs / "evidence_manifest.json").read_text(encoding="utf-8"))
    return docs, manifest


@unittest.skipUnless(CHROMIUM and POPPLER, "chromium and poppler-utils are needed")
class ReportPrintTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._td = tempfile.TemporaryDirectory(prefix="quarn-e2e-print-")
        root = cls.root = Path(cls._td.name)
        (root / "selectors.txt").write_text("secret\n")
        small = {
            "auth.log": b"login ok\nfailed login from 45.33.32.156\nsecret keyword here\n",
            "disk.img": bytes(range(256)) * 20,
            "report, final.csv": b"a,b\n1,2\n",
            "a-rather-long-file-name-that-an-examiner-might-meet-on-a-seized-disk.txt": b"plain text\n",
            "page.html": b"<html><body>http://bad.example/path</body></html>\n",
        }
        cls.small_docs, cls.small = make_run(root, "small", small,
                                             ["--selectors", root / "selectors.txt", "--extract-iocs"])
        many = {f"log-{i:03d}.txt": f"line {i}\n".encode() * (i + 1) for i in range(59)}
        # A name with no place to break it must still wrap inside its column.
        many["unbroken" + "0123456789" * 14 + ".bin"] = b"\x00" * 100
        cls.many_docs, cls.many = make_run(root, "many", many)
        cls.printed = {}
        for run, docs in (("small", cls.small_docs), ("many", cls.many_docs)):
            for paper in PAPERS:
                work = root / f"print-{run}-{paper}"
                work.mkdir()
                cls.printed[run, paper] = Printed(docs / "evidence_report.html", paper, work)

    @classmethod
    def tearDownClass(cls):
        cls._td.cleanup()

    def cases(self, runs=("small", "many")):
        """(name, paper, printed, manifest) for every print of the given runs."""
        return [(run, paper, self.printed[run, paper], self.small if run == "small" else self.many)
                for run in runs for paper in PAPERS]

    def test_paper_size_and_page_count(self):
        for run, paper, p, _ in self.cases():
            with self.subTest(run=run, paper=paper):
                for pg in p.pages:
                    self.assertAlmostEqual(pg["size"][0], PAPERS[paper][1][0], delta=1)
                    self.assertAlmostEqual(pg["size"][1], PAPERS[paper][1][1], delta=1)
        # Five small files: header, figures and inventory, then the other tables and the notice.
        for run, paper, p, _ in self.cases(("small",)):
            with self.subTest(run=run, paper=paper):
                self.assertGreaterEqual(len(p.pages), 2)
                self.assertLessEqual(len(p.pages), 4)

    def test_every_id_and_hash_is_on_paper_on_at_most_two_lines(self):
        for run, paper, p, manifest in self.cases():
            with self.subTest(run=run, paper=paper):
                for item in manifest["evidence_items"]:
                    eid, sha, md5 = item["evidence_id"], item["sha256"], item["md5"]
                    self.assertTrue(p.pages_with(eid), eid)
                    for digest in (sha, md5):
                        pieces, page = p.hash_lines(digest)
                        self.assertIsNotNone(pieces, f"{digest} of {eid} is not on paper whole")
                        self.assertLessEqual(len(pieces), 2, [w[4] for w in pieces])
                        # A row is never split: the hash is on a page that holds its evidence id.
                        self.assertIn(page, p.pages_with(eid))

    def test_nothing_is_outside_the_printable_width(self):
        for run, paper, p, _ in self.cases():
            with self.subTest(run=run, paper=paper):
                for i, pg in enumerate(p.pages):
                    width = pg["size"][0]
                    for x0, _, x1, _, text in pg["words"]:
                        self.assertGreaterEqual(x0, SIDE_MARGIN_PT - 2, (i, text))
                        self.assertLessEqual(x1, width - SIDE_MARGIN_PT + 2, (i, text))

    def test_inventory_header_on_every_page_the_table_spans(self):
        for run, paper, p, manifest in self.cases():
            with self.subTest(run=run, paper=paper):
                # Only the inventory shows full digests; their pages are the ones the table spans.
                pages = sorted({p.hash_lines(item["sha256"])[1] for item in manifest["evidence_items"]})
                if run == "many":
                    self.assertGreater(len(pages), 1, "sixty items fit on one page")
                for i in pages:
                    words = {w[4] for w in p.pages[i]["words"]}
                    for label in INVENTORY_LABELS:
                        self.assertIn(label, words, f"page {i + 1}")

    def test_marks_on_every_page(self):
        for run, paper, p, _ in self.cases():
            with self.subTest(run=run, paper=paper):
                n = len(p.pages)
                for i in range(n):
                    text = p.page_text(i)
                    # Above and below the content of every page.
                    self.assertEqual(text.count(CLASSIFICATION), 2 + (i == 0), f"page {i + 1}: {text[:200]}")
                    self.assertIn(f"Page {i + 1} of {n}", text)
                    self.assertIn("Case 2026-IR-042", text)

    def test_key_figures_keep_their_labels(self):
        for run, paper, p, manifest in self.cases():
            with self.subTest(run=run, paper=paper):
                first = p.page_text(0)
                for label in STAT_LABELS:
                    self.assertIn(label, first)
                count = len(manifest["evidence_items"])
                # Each label sits under its number, in the same card.
                numbers = [w for w in p.pages[0]["words"] if w[4] == str(count)]
                labels = [w for w in p.pages[0]["words"] if w[4] == "EVIDENCE"]
                self.assertTrue(any(0 < lab[1] - num[3] < 20 and abs(lab[0] - num[0]) < 80
                                    for num in numbers for lab in labels))

    def test_times_are_readable_and_json_keeps_its_stamps(self):
        for run, paper, p, manifest in self.cases():
            with self.subTest(run=run, paper=paper):
                text = " ".join(p.text.split())
                self.assertRegex(p.line_of(0, "Generated:"), "^Date Generated: " + READABLE + "$")
                self.assertRegex(text, "Report generated: " + READABLE)
                self.assertNotRegex(text, r"\d\d:\d\d:\d\d\.\d+")
                for entry in manifest["chain_of_custody"]:
                    stamp = entry["timestamp"]
                    self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
                    self.assertIn(stamp[:10] + " " + stamp[11:19] + " UTC", text)
        coc = json.loads((self.small_docs / "chain_of_custody.json").read_text())
        self.assertEqual(coc, self.small["chain_of_custody"])

    def test_pages_are_light_with_dark_text(self):
        for run, paper, p, _ in self.cases(("small",)):
            with self.subTest(run=run, paper=paper):
                prefix = p.pdf.with_suffix("")
                subprocess.run(["pdftoppm", "-r", "40", "-gray", str(p.pdf), str(prefix)], check=True)
                images = sorted(p.pdf.parent.glob(prefix.name + "-*.pgm"))
                self.assertEqual(len(images), len(p.pages))
                for image in images:
                    pixels = read_pgm(image)
                    light = sum(1 for v in pixels if v > 200) / len(pixels)
                    dark = sum(1 for v in pixels if v < 90) / len(pixels)
                    self.assertGreater(light, 0.8, image.name)
                    self.assertGreater(dark, 0.002, image.name)
                keep = os.environ.get("QUARN_PRINT_IMAGES")
                if keep:
                    subprocess.run(["pdftoppm", "-r", "100", "-png", "-f", "1", "-l", "1", "-singlefile", str(p.pdf),
                                    str(Path(keep) / f"report-print-{paper}-1")], check=True)


def read_pgm(path):
    """The grey values of a binary PGM (P5, 8 bits) as pdftoppm writes it."""
    data = path.read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    assert magic == b"P5" and maxval == 255
    return data[pos + 1:pos + 1 + width * height]


if __name__ == "__main__":
    unittest.main()
