#include "assets/page_shell.hpp"

#include "assets/fonts.hpp"
#include "assets/report_header.hpp"
#include "base/html_escape.hpp"

namespace quarn::assets {

std::string base_theme_css() {
  return R"(:root {
  --bg-primary: #0a0a0f;
  --bg-secondary: #0d1117;
  --bg-elevated: #161b22;
  --border: rgba(0, 212, 255, 0.15);
  --border-bright: rgba(0, 212, 255, 0.4);
  --text-primary: rgba(255, 255, 255, 0.87);
  --text-secondary: rgba(255, 255, 255, 0.6);
  --text-dim: rgba(255, 255, 255, 0.38);
  --cyan: #00d4ff;
  --cyan-dim: rgba(0, 212, 255, 0.6);
  --purple: #a855f7;
  --green: #22c55e;
  --yellow: #eab308;
  --red: #ef4444;
  --orange: #f97316;
}
body {
  background: var(--bg-primary);
  color: var(--text-primary);
  margin: 0;
  padding: 30px 40px;
  line-height: 1.6;
  -webkit-font-smoothing: antialiased;
  -moz-osx-font-smoothing: grayscale;
}
.container { max-width: 1100px; margin: 0 auto; }
.section {
  background: var(--bg-secondary);
  border: 1px solid var(--border);
  border-radius: 6px;
  padding: 24px;
  margin-bottom: 24px;
}
.section-header {
  color: var(--cyan);
  font-size: 1.3em;
  font-weight: 400;
  margin-bottom: 16px;
  padding-bottom: 10px;
  border-bottom: 1px solid var(--border);
  letter-spacing: 0.04em;
}
table { width: 100%; border-collapse: collapse; font-size: 0.88em; }
th {
  background: var(--bg-elevated);
  color: var(--cyan);
  padding: 10px 14px;
  text-align: left;
  border-bottom: 2px solid var(--border-bright);
  font-weight: 400;
  letter-spacing: 0.03em;
  text-transform: uppercase;
  font-size: 0.85em;
}
td {
  padding: 8px 14px;
  border-bottom: 1px solid var(--border);
  color: var(--text-primary);
  font-weight: 200;
}
tr:hover td { background: rgba(0, 212, 255, 0.03); }
.hash-value { color: var(--cyan-dim); font-size: 0.82em; word-break: break-all; }
.filepath { color: var(--text-secondary); font-size: 0.85em; }
.badge {
  display: inline-block;
  padding: 2px 10px;
  border-radius: 12px;
  font-size: 0.78em;
  font-weight: 400;
  letter-spacing: 0.02em;
  white-space: nowrap;
}
.badge-pass { color: var(--green); background: rgba(34, 197, 94, 0.15); border: 1px solid rgba(34, 197, 94, 0.3); }
.badge-fail { color: var(--red); background: rgba(239, 68, 68, 0.15); border: 1px solid rgba(239, 68, 68, 0.3); }
.badge-ioc { color: var(--orange); background: rgba(249, 115, 22, 0.15); border: 1px solid rgba(249, 115, 22, 0.3); }
.badge-tag { color: var(--purple); background: rgba(168, 85, 247, 0.15); border: 1px solid rgba(168, 85, 247, 0.3); }
.badge-important { color: var(--yellow); background: rgba(234, 179, 8, 0.15); border: 1px solid rgba(234, 179, 8, 0.3); }
.badge-selector { color: var(--cyan); background: rgba(0, 212, 255, 0.1); border: 1px solid rgba(0, 212, 255, 0.3); }
.ioc-type-header { color: var(--orange); font-weight: 400; margin: 16px 0 8px 0; }
.ioc-value { color: var(--orange); font-weight: 300; }
.stat-grid {
  display: grid;
  grid-template-columns: repeat(auto-fill, minmax(180px, 1fr));
  gap: 12px;
  margin: 16px 0;
}
.stat-card {
  background: var(--bg-elevated);
  border: 1px solid var(--border);
  border-radius: 6px;
  padding: 14px;
  text-align: center;
}
.stat-number { color: var(--cyan); font-size: 1.8em; font-weight: 200; }
.stat-label { color: var(--text-dim); font-size: 0.8em; text-transform: uppercase; letter-spacing: 0.05em; }
.legal-notice {
  background: rgba(0, 212, 255, 0.03);
  border: 1px solid var(--border);
  border-left: 3px solid var(--cyan);
  padding: 16px 20px;
  margin: 20px 0;
  font-size: 0.85em;
  color: var(--text-secondary);
  font-weight: 200;
}
.report-footer {
  text-align: center;
  padding: 24px 0;
  margin-top: 30px;
  border-top: 1px solid var(--border);
  color: var(--text-dim);
  font-size: 0.8em;
  font-weight: 200;
}
.report-footer .footer-logo { max-width: 50px; max-height: 50px; opacity: 0.5; margin-bottom: 10px; }
@media print {
  body { background: #fff !important; color: #000 !important; padding: 20px !important; }
  .section { background: #fff !important; border: 1px solid #ccc !important; page-break-inside: avoid !important; break-inside: avoid !important; }
  .section-header { color: #003366 !important; }
  th { background: #f0f0f0 !important; color: #003366 !important; }
  td { color: #000 !important; border-color: #ddd !important; }
  .hash-value { color: #666 !important; }
  .stat-card { background: #f8f8f8 !important; border-color: #ccc !important; }
  .stat-number { color: #003366 !important; }
}
)";
}

PageShell get_html_page_shell(const std::string& title, bool offline) {
  PageShell shell;
  std::string& s = shell.start;
  s += "<!DOCTYPE html>\n";
  s += "<html lang=\"en\">\n";
  s += "<head>\n";
  s += "<meta charset=\"UTF-8\">\n";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  s += "<meta name=\"generator\" content=\"QUARN Digital Evidence Packaging Tool v2.0.0\">\n";
  s += "<meta name=\"author\" content=\"Halvane Security Inc.\">\n";
  s += "<title>" + base::html_escape(title) + "</title>\n";
  s += "<style>\n";
  s += offline ? FONT_CSS_OFFLINE : FONT_CSS;
  s += base_theme_css();
  s += generate_report_header_css();
  s += "</style>\n";
  s += "</head>\n";
  s += "<body>\n";
  s += "<div class=\"container\">\n";
  shell.end = "</div>\n</body>\n</html>\n";
  return shell;
}

}  // namespace quarn::assets
