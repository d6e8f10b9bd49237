"""What the takedown request and the STIX bundle accuse, through the real binary: the bundled sample
evidence's private hosts, public resolver, documentation names and the victim's mailbox are left out
(and counted), an allow-list and --no-default-allow-list change that, --refang finds defanged
indicators with contexts quoting the evidence, and --tlp marks the bundle (checked against the OASIS
schemas), the request and the HTML report. Without the new options the bundle carries no marking."""
import io
import json
import shutil
import sys
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from quarn_e2e import SOURCE_DIR, TempDirTest, run_quarn, strip_ansi  # noqa: E402
from test_stix import bundle_errors  # noqa: E402
from web_e2e import WebServer  # noqa: E402

NOT_ACCUSED = ["10.0.4.17", "10.0.4.21", "8.8.8.8", "www.example.com", "j.miller@victim-corp.example"]
NOTES = ("Analyst notes: the actor's panel is hxxps://panel.evil-host[.]net/login and it\n"
         "resolves to 185.220.101[.]99; replies went to drop[at]evil-host.net.\n")


class IndicatorScopeRun(TempDirTest):
    def package(self, *options, evidence=None):
        out = self.tmp / f"out{len(list(self.tmp.glob('out*')))}"
        proc = run_quarn("--case", "2026-IR-030", "--source", f"{evidence or SOURCE_DIR / 'examples' / 'evidence'}:documents",
                         "--output", out, "--offline", *options, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with zipfile.ZipFile(next(out.glob("QUARN_*.zip"))) as z:
            docs = {n.rsplit("/", 1)[1]: z.read(n).decode("utf-8") for n in z.namelist() if "/documentation/" in n}
        return strip_ansi(proc.stdout), docs

    def test_the_sample_evidence_accuses_none_of_the_victims_own(self):
        _, docs = self.package()
        takedown, bundle = docs["takedown_request.txt"], json.loads(docs["stix_bundle.json"])
        recorded = {i["value"] for i in json.loads(docs["ioc_report.json"])["iocs"]}
        indicted = " ".join(o.get("pattern", "") for o in bundle["objects"])
        for value in NOT_ACCUSED:
            self.assertNotIn(value, takedown)
            self.assertNotIn(f"'{value}'", indicted)
            self.assertIn(value, recorded)
            self.assertIn(f'"{value}"', docs["ioc_report.csv"])
        self.assertIn("\n  IP:       45.133.1.92\n", takedown)
        self.assertRegex(takedown, r"\nLeft out: \d+ indicator\(s\) no agency can act on \(\d+ special-purpose "
                                   r"address\(es\) or reserved name\(s\), 1 public resolver\(s\)\); ioc_report.json "
                                   r"lists every indicator found.\n\n")
        # Without the new options: no marking, no label, no defanged observables.
        self.assertTrue(takedown.startswith("TAKEDOWN REQUEST"))
        self.assertEqual({o["type"] for o in bundle["objects"]}, {"identity", "indicator"})
        self.assertNotIn("TLP:", docs["evidence_report.html"] if "evidence_report.html" in docs else "")
        self.assertEqual(bundle_errors(bundle), [])

        # The resolver becomes accusable again; the allow-list leaves out the attacker's address.
        allow = self.tmp / "allow.txt"
        allow.write_text("# test\n45.133.0.0/16\nexample-share.io\n")
        out, docs = self.package("--no-default-allow-list", "--allow-list", str(allow))
        takedown = docs["takedown_request.txt"]
        self.assertIn(f"Loaded allow-list from: {allow} (2 entries)", out)
        self.assertIn("\n  IP:       8.8.8.8\n", takedown)
        self.assertNotIn("45.133.1.92", takedown)
        self.assertNotIn("transfer.example-share.io", takedown)
        self.assertIn(" on the allow-list); ", takedown)
        self.assertNotIn("public resolver", takedown)

    def test_refang_and_tlp(self):
        evidence = self.tmp / "evidence"
        shutil.copytree(SOURCE_DIR / "examples" / "evidence", evidence)
        (evidence / "analyst_notes.txt").write_text(NOTES, encoding="utf-8")
        _, plain = self.package(evidence=evidence)
        for value in ("185.220.101.99", "panel.evil-host.net", "drop@evil-host.net"):
            self.assertFalse(f'"{value}"' in plain["ioc_report.json"], value)

        _, docs = self.package("--refang", "--tlp", "amber+strict", evidence=evidence)
        bundle = json.loads(docs["stix_bundle.json"])
        self.assertEqual(bundle_errors(bundle), [])
        marking = bundle["objects"][0]
        self.assertEqual(marking["id"], "marking-definition--939a9414-2ddd-4d32-a0cd-375ea402b003")
        self.assertEqual(marking["name"], "TLP:AMBER+STRICT")
        self.assertEqual(marking["extensions"]["extension-definition--60a3c5c5-0d10-413e-aab3-9e08dde9e88d"],
                         {"extension_type": "property-extension", "tlp_2_0": "amber+strict"})
        for o in bundle["objects"][1:]:
            self.assertEqual(o["object_marking_refs"], [marking["id"]], o["type"])

        # The indicators carry the refanged values; observables keep the defanged form, tied to them.
        by_id = {o["id"]: o for o in bundle["objects"]}
        patterns = {o["pattern"] for o in bundle["objects"] if o["type"] == "indicator"}
        for pattern in ("[url:value = 'https://panel.evil-host.net/login']", "[ipv4-addr:value = '185.220.101.99']",
                        "[email-addr:value = 'drop@evil-host.net']", "[domain-name:value = 'panel.evil-host.net']"):
            self.assertIn(pattern, patterns)
        defanged = {o["value"]: o for o in bundle["objects"] if o.get("defanged")}
        self.assertEqual(set(defanged), {"hxxps://panel.evil-host[.]net/login", "drop[at]evil-host.net",
                                         "panel.evil-host[.]net"})
        for rel in (o for o in bundle["objects"] if o["type"] == "relationship"):
            self.assertIn(by_id[rel["target_ref"]]["value"], defanged)
            self.assertEqual(by_id[rel["source_ref"]]["type"], "indicator")

        iocs = {(i["type"], i["value"]): i for i in json.loads(docs["ioc_report.json"])["iocs"]}
        ip = iocs[("ipv4", "185.220.101.99")]
        self.assertEqual([s["context"] for s in ip["sources"]],
                         ["]net/login and it\nresolves to 185.220.101[.]99; replies went to drop[at]evil"])
        self.assertTrue(docs["takedown_request.txt"].startswith("TLP:AMBER+STRICT\n\nTAKEDOWN REQUEST"))
        self.assertIn("\n  IP:       185.220.101.99\n", docs["takedown_request.txt"])
        html = next(v for k, v in docs.items() if k.endswith(".html"))
        self.assertIn(">TLP:AMBER+STRICT</span>", html)
        self.assertLess(html.index("TLP:AMBER+STRICT"), html.index("CONFIDENTIAL", html.index("<body")))

    def test_option_errors(self):
        cases = [
            (["--tlp", "white"], "argument --tlp: invalid choice: 'white' (choose from 'clear', 'green', 'amber', "
                                 "'amber+strict', 'red')"),
            (["--allow-list", str(self.tmp / "missing.txt")], "argument --allow-list: can't open "),
        ]
        for options, message in cases:
            proc = run_quarn("--case", "C", "--source", str(self.tmp), "--output", self.tmp / "o", *options)
            self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
            self.assertIn(message, proc.stderr)
            self.assertFalse((self.tmp / "o").exists())


class IndicatorScopeWeb(unittest.TestCase):
    """The Selectors tab's allow-list and refang choice reach the package the web interface builds."""

    def test_allow_list_and_refang_through_the_web_interface(self):
        with WebServer() as srv:
            srv.api("/api/case", {"case_number": "2026-WEB-30", "examiner": "Ann"})
            srv.upload([("notes.txt", ("login from 85.10.20.30 and 185.220.101.7\n" + NOTES).encode())])
            self.assertEqual(srv.api("/api/indicator-scope"), {"allow_list": "", "entries": 0, "refang": False})
            text = "# our bastion\n85.10.20.30\nnot an entry\n"
            answer = srv.api("/api/indicator-scope", {"allow_list": text, "refang": True})
            self.assertEqual(answer["entries"], 1)
            self.assertEqual(answer["problems"],
                             ["line 3: 'not an entry' is not an address, range, domain or e-mail address"])
            self.assertEqual(srv.api("/api/indicator-scope"), {"allow_list": text, "entries": 1, "refang": True})
            srv.api("/api/package/generate", {"output_dir": str(srv.root / "packages")})
            st = srv.wait_status()
            self.assertEqual(st["state"], "complete", st)
            with zipfile.ZipFile(io.BytesIO(srv.get("/download/package").body)) as z:
                takedown = next(z.read(n).decode() for n in z.namelist() if n.endswith("/takedown_request.txt"))
        self.assertNotIn("85.10.20.30", takedown)
        self.assertIn("\n  IP:       185.220.101.7\n", takedown)
        self.assertIn("\n  IP:       185.220.101.99\n", takedown)
        self.assertIn("(1 on the allow-list); ", takedown)


if __name__ == "__main__":
    unittest.main()
