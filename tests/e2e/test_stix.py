"""Threat-intelligence exports of a real batch run: the STIX 2.1 bundle validated against the
official STIX 2.1 JSON schemas (references resolved locally), the takedown request and the IOC CSV.

Also usable as a validator: test_stix.py --validate BUNDLE.json [SCHEMA_DIR] exits 0 when the bundle
is valid and prints the problems otherwise (the unit tests of the exports call it this way).
"""
import csv
import io
import json
import re
import sys
import unittest
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from quarn_e2e import SHARED_DIR, TempDirTest, run_quarn  # noqa: E402

SCHEMA_DIR = SHARED_DIR / "stix2-json-schemas" / "schemas"

# One comparison with one string literal of the patterning grammar: only \' and \\ are escapes.
PATTERN = re.compile(r"\[[a-z0-9-]+:(?:value|name|hashes\.MD5|hashes\.'SHA-1'|hashes\.'SHA-256') = "
                     r"'(?:[^'\\]|\\['\\])*'\]\Z")
STIX_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\Z")
EXPORTABLE_TYPES = {"ipv4", "ipv6", "email", "domain", "url", "md5_hash", "sha1_hash", "sha256_hash",
                    "mac_address", "cve"}


# The schema each kind of object a bundle may hold is checked against.
SCHEMA_OF = {"identity": "sdos/identity.json", "indicator": "sdos/indicator.json",
             "marking-definition": "common/marking-definition.json", "relationship": "sros/relationship.json",
             "domain-name": "observables/domain-name.json", "url": "observables/url.json",
             "email-addr": "observables/email-addr.json"}


def _validators(schema_dir):
    from jsonschema import Draft202012Validator
    from referencing import Registry, Resource
    from referencing.jsonschema import DRAFT202012

    resources, by_path = [], {}
    for path in sorted(Path(schema_dir).rglob("*.json")):
        doc = json.loads(path.read_text(encoding="utf-8"))
        resources.append((doc["$id"], Resource.from_contents(doc, default_specification=DRAFT202012)))
        by_path[path.relative_to(schema_dir).as_posix()] = doc
    registry = Registry().with_resources(resources)

    def make(rel):
        return Draft202012Validator(by_path[rel], registry=registry)

    return make


def bundle_errors(bundle, schema_dir=SCHEMA_DIR):
    """Every problem found in a bundle: schema errors of the bundle and of each object against its
    own schema, malformed patterns and timestamps, duplicate ids."""
    make = _validators(schema_dir)
    errors = [f"bundle: {e.message}" for e in make("common/bundle.json").iter_errors(bundle)]
    ids = [bundle.get("id")]
    markings = {o.get("id") for o in bundle.get("objects", []) if o.get("type") == "marking-definition"}
    for i, obj in enumerate(bundle.get("objects", [])):
        kind = obj.get("type")
        if kind not in SCHEMA_OF:
            errors.append(f"object {i}: unexpected type {kind!r}")
            continue
        errors += [f"object {i} ({kind}): {e.message}" for e in make(SCHEMA_OF[kind]).iter_errors(obj)]
        ids.append(obj.get("id"))
        timed = kind in ("identity", "indicator", "relationship")
        for key in (("created", "modified") if timed else ()) + (("valid_from",) if kind == "indicator" else ()):
            if not STIX_TIME.match(str(obj.get(key))):
                errors.append(f"object {i}: {key} {obj.get(key)!r} is not in the STIX form")
        for ref in obj.get("object_marking_refs", []):
            if ref not in markings:
                errors.append(f"object {i}: marking {ref!r} is not in the bundle")
        if kind == "indicator" and not PATTERN.match(obj.get("pattern", "")):
            errors.append(f"object {i}: malformed pattern {obj.get('pattern')!r}")
    if len(set(ids)) != len(ids):
        errors.append("duplicate ids")
    return errors


SAMPLE = """\
2026-03-04 10:00:01 login from 185.220.101.7 by attacker@evil-domain.com
2026-03-04 10:00:02 beacon to 2a0b:4340:85a3:0000:0000:8a2e:0370:7334 and malicious-site.net
2026-03-04 10:00:03 fetched http://malicious-site.net/it's/payload?id=1&x=2 again
2026-03-04 10:00:04 dropped md5 d41d8cd98f00b204e9800998ecf8427e
2026-03-04 10:00:05 sha1 da39a3ee5e6b4b0d3255bfef95601890afd80709
2026-03-04 10:00:06 sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
2026-03-04 10:00:07 exploit CVE-2021-44228 from nic 00:1A:2B:3C:4D:5E technique T1059.001
2026-03-04 10:00:08 call 555-123-4567 wallet 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa
2026-03-04 10:00:09 again 185.220.101.7
"""


class StixExportTest(TempDirTest):
    def _run_batch(self):
        evidence = self.tmp / "evidence"
        evidence.mkdir()
        (evidence / "auth.log").write_text(SAMPLE, encoding="utf-8")
        (evidence / "proxy.log").write_text("GET http://malicious-site.net/it's/payload?id=1&x=2\n"
                                            "peer 185.220.101.7\n", encoding="utf-8")
        out = self.tmp / "out"
        proc = run_quarn("--case", "2026-IR-777", "--name", "Stix 'run'", "--examiner", "Jane Smith",
                         "--org", "", "--agency", "", "--source", f"{evidence}:logs", "--output", out,
                         "--offline", timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        zips = list(out.glob("QUARN_*.zip"))
        self.assertEqual(len(zips), 1, proc.stdout)
        with zipfile.ZipFile(zips[0]) as z:
            def member(name):
                hits = [n for n in z.namelist() if n.endswith("/documentation/" + name)]
                self.assertEqual(len(hits), 1, f"{name} in {z.namelist()}")
                return z.read(hits[0]).decode("utf-8")
            return (json.loads(member("stix_bundle.json")), member("takedown_request.txt"),
                    member("ioc_report.csv"))

    def test_exports_of_a_batch_run(self):
        bundle, takedown, csv_text = self._run_batch()

        self.assertEqual(bundle_errors(bundle), [])
        objects = bundle["objects"]
        self.assertEqual(objects[0]["type"], "identity")
        self.assertEqual(objects[0]["name"], "Halvane Security Inc.")
        indicators = objects[1:]
        self.assertEqual({o["labels"][0] for o in indicators}, EXPORTABLE_TYPES)

        rows = list(csv.reader(io.StringIO(csv_text)))
        self.assertFalse(csv_text.endswith("\n"))
        self.assertEqual(rows[0], ["type", "value", "description", "occurrences", "first_seen", "sources"])
        exportable_rows = [r for r in rows[1:] if r[0] in EXPORTABLE_TYPES]
        # One indicator per exportable CSV row, in the same order; the others only in the CSV.
        self.assertEqual([o["labels"][0] for o in indicators], [r[0] for r in exportable_rows])
        self.assertTrue({"mitre_attack", "phone_number", "bitcoin_address"} <= {r[0] for r in rows[1:]})

        ip = next(o for o in indicators if o["labels"] == ["ipv4"])
        self.assertEqual(ip["pattern"], "[ipv4-addr:value = '185.220.101.7']")
        self.assertTrue(ip["description"].startswith("Extracted from case 2026-IR-777 (Stix 'run'). Found 3 time(s)"
                                                     " across 2 evidence item(s)."), ip["description"])
        self.assertEqual(ip["confidence"], 80)
        url = next(o for o in indicators if o["labels"] == ["url"])
        self.assertEqual(url["pattern"], r"[url:value = 'http://malicious-site.net/it\'s/payload?id=1&x=2']")
        ip_row = next(r for r in rows if r[0] == "ipv4")
        self.assertEqual(ip_row[3], "3")
        self.assertEqual(ip_row[5], "EVD-000001_auth.log; EVD-000001_auth.log; EVD-000002_proxy.log")

        self.assertTrue(takedown.startswith("TAKEDOWN REQUEST \u2014 MALICIOUS INFRASTRUCTURE\n" + "=" * 60 + "\n"))
        self.assertIn("\nReference:      Case 2026-IR-777\n", takedown)
        self.assertIn("\nTarget Agency:  \n", takedown)
        self.assertIn("\nMALICIOUS IP ADDRESSES (1)\n", takedown)
        self.assertIn("\n  IP:       185.220.101.7\n  Found:    3 occurrence(s)\n", takedown)
        self.assertIn("\n   - Submit evidence package to appropriate agency\n", takedown)
        self.assertNotIn("2a0b:4340", takedown)
        self.assertTrue(takedown.endswith("=" * 60 + "\n"))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--validate":
        found = bundle_errors(json.loads(Path(sys.argv[2]).read_text(encoding="utf-8")),
                              Path(sys.argv[3]) if len(sys.argv) > 3 else SCHEMA_DIR)
        print("\n".join(found))
        sys.exit(1 if found else 0)
    unittest.main()
