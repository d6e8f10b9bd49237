#!/usr/bin/env python3
"""Parses an evidence report with html.parser and prints its structure as JSON: the header,
the classification and verdict blocks, the key figures, every section with its tables (header
cells and row cells as decoded text), paragraphs, all images, scripts and every outside address
the page names. Used by the report tests (C++ and end-to-end) to check the page as a browser
would read it rather than as bytes."""
import json
import re
import sys
from html.parser import HTMLParser

VOID = {"meta", "img", "br", "link", "input", "hr"}


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children = []

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def find_all(self, pred):
        for c in self.children:
            if isinstance(c, Node):
                if pred(c):
                    yield c
                yield from c.find_all(pred)


class TreeBuilder(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", [], None)
        self.cur = self.root
        self.errors = []
        self.style_text = ""

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.cur)
        self.cur.children.append(node)
        if tag not in VOID:
            self.cur = node

    def handle_startendtag(self, tag, attrs):
        self.cur.children.append(Node(tag, attrs, self.cur))

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        n = self.cur
        while n is not None and n.tag != tag:
            n = n.parent
        if n is None:
            self.errors.append(f"stray </{tag}>")
            return
        if n is not self.cur:
            self.errors.append(f"unclosed <{self.cur.tag}> before </{tag}>")
        self.cur = n.parent

    def handle_data(self, data):
        if self.cur.tag == "style":
            self.style_text += data
        self.cur.children.append(data)


def by_class(name):
    return lambda n: name in n.classes()


def norm(text):
    return " ".join(text.split())


def table_form(table):
    heads = [norm(th.text()) for th in table.find_all(lambda n: n.tag == "th")]
    rows = []
    for tr in table.find_all(lambda n: n.tag == "tr"):
        cells = [c for c in tr.children if isinstance(c, Node) and c.tag == "td"]
        if cells:
            rows.append([norm(td.text()) for td in cells])
    return {"headers": heads, "rows": rows}


def summarise(page):
    tb = TreeBuilder()
    tb.feed(page)
    tb.close()
    root = tb.root
    if tb.cur is not root:
        tb.errors.append(f"unclosed <{tb.cur.tag}> at end")
    out = {"parse_errors": tb.errors}
    titles = list(root.find_all(lambda n: n.tag == "title"))
    out["title"] = titles[0].text() if titles else None
    header = next(root.find_all(by_class("report-header")), None)
    if header is not None:
        def imgs(cls):
            box = next(header.find_all(by_class(cls)), None)
            return [] if box is None else [i.attrs.get("alt") for i in box.find_all(lambda n: n.tag == "img")]
        out["header"] = {
            "title": norm(next(header.find_all(by_class("report-title"))).text()),
            "subtitle": norm(next(header.find_all(by_class("report-subtitle"))).text()),
            "left": imgs("logo-left"),
            "right": imgs("logo-right"),
            "powered_by": [norm(n.text()) for n in header.find_all(by_class("powered-by"))],
            "meta": [[norm(c.text()) for c in tr.children if isinstance(c, Node)]
                     for tr in header.find_all(lambda n: n.tag == "tr")],
        }
    container = next(root.find_all(by_class("container")), None)
    blocks = [] if container is None else [c for c in container.children if isinstance(c, Node)]
    out["blocks"] = [(b.classes() or [b.tag])[0] for b in blocks]
    out["stats"] = [[norm(next(card.find_all(by_class("stat-number"))).text()),
                     norm(next(card.find_all(by_class("stat-label"))).text())]
                    for card in root.find_all(by_class("stat-card"))]
    plain = [b for b in blocks if not b.classes()]
    out["classification"] = norm(plain[0].text()) if plain else None
    out["verdict"] = norm(plain[1].text()) if len(plain) > 1 else None
    sections = []
    for sec in root.find_all(by_class("section")):
        head = next(sec.find_all(by_class("section-header")), None)
        sections.append({
            "header": norm(head.text()) if head is not None else None,
            "headings": [norm(h.text()) for h in sec.find_all(lambda n: n.tag == "h3")],
            "tables": [table_form(t) for t in sec.find_all(lambda n: n.tag == "table")],
            "paragraphs": [norm(p.text()) for p in sec.find_all(lambda n: n.tag == "p")],
            "notices": [norm(n.text()) for n in sec.find_all(by_class("legal-notice"))],
        })
    out["sections"] = sections
    footer = next(root.find_all(by_class("report-footer")), None)
    out["footer"] = [] if footer is None else [norm(p.text()) for p in footer.find_all(lambda n: n.tag == "p")]
    out["images"] = [{"alt": i.attrs.get("alt"), "src": (i.attrs.get("src") or "")[:30],
                      "class": i.attrs.get("class")} for i in root.find_all(lambda n: n.tag == "img")]
    out["scripts"] = len(list(root.find_all(lambda n: n.tag == "script")))
    out["event_attributes"] = sorted({k for n in root.find_all(lambda n: True) for k in n.attrs if k.startswith("on")})
    # Addresses the page would load or link to: in attribute values and style sheets. Text
    # shown on the page (an indicator that is a URL, say) is content, not a reference.
    referencing = [tb.style_text] + [v or "" for n in root.find_all(lambda n: True) for v in n.attrs.values()]
    without_data = re.sub(r"data:[a-z+/.-]+;base64,[A-Za-z0-9+/=]*", "", "\n".join(referencing))
    out["outside_addresses"] = sorted(set(re.findall(r"(?:[a-z]+:)?//[A-Za-z0-9.-]+[^\s'\")<]*", without_data)))
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        page = f.read()
    json.dump(summarise(page), sys.stdout, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
