// The web interface in a real browser: Debian chromium (headless, fake media devices)
// against `quarn serve`, driven through the page's own controls from case setup to the
// downloaded package.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { SOURCE_DIR, offline, startServer, launchBrowser, watchErrors, expectToast, pageApi } from './harness.mjs';

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

const FILES = [
  { name: 'auth.log', text: 'Accepted password for admin from 198.51.100.23\nlogin to http://malicious-domain.xyz/payload\n' },
  { name: 'notes (final).txt', text: 'contact attacker@malicious-domain.xyz about the wire\n' },
  { name: 'résumé.txt', text: 'third file\n' },
];
// Chromium percent-encodes double quotes in multipart file names, so the hostile name has none.
const HOSTILE = '<img src=x onerror=window.__pwned=1>.txt';

const steps = [];
let currentPage = null;
async function step(name, fn) {
  const started = Date.now();
  try {
    // Each step looks only at the notifications it causes.
    if (currentPage) await currentPage.evaluate(() => document.getElementById('toast-container')?.replaceChildren());
    await fn();
    steps.push(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    steps.push(`FAIL ${name}`);
    throw error;
  }
}

// Drops files on the drop zone as a drag from the desktop would.
async function dropFiles(page, files) {
  await page.evaluate((list) => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    const zone = document.getElementById('upload-zone');
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.__dragClassSeen = zone.classList.contains('dragover');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, files);
}

const server = await startServer();
const browser = await launchBrowser();
let failed = false;
try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
  await offline(context);
  const page = await context.newPage();
  const errors = watchErrors(page);
  currentPage = page;
  const outputDir = join(server.home, 'packages');

  // Every request the page makes carries the token header; JSON bodies say so.
  const requests = [];
  page.on('request', (req) => {
    if (new URL(req.url()).origin !== server.origin) return;
    const buffer = req.postDataBuffer();
    requests.push({ method: req.method(), path: new URL(req.url()).pathname, headers: req.headers(), body: buffer ? buffer.toString('utf8') : '' });
  });

  await step('sign-in address leads to the page', async () => {
    await page.goto(server.loginUrl);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.title(), 'QUARN \u2014 Digital Evidence Packaging');
    assert.equal(await page.locator('.tab-btn.active').textContent(), 'Case Setup');
    assert.ok(await page.locator('#tab-case').isVisible());
    assert.equal(await page.locator('#case-classification').inputValue(), 'CONFIDENTIAL');
    const token = new URL(server.loginUrl).searchParams.get('token');
    assert.equal(await page.locator('meta[name="quarn-token"]').getAttribute('content'), token);
    assert.equal(await page.evaluate(() => JSON.stringify(Object.keys(CONFIG))), '["version","company"]');
  });

  await step('case saved and reloaded', async () => {
    await page.fill('#case-number', '2026-IR-042');
    await page.fill('#case-name', 'Browser Case');
    await page.fill('#case-examiner', 'J. Doe');
    await page.fill('#case-org', 'Example Org');
    await page.fill('#case-agency', 'RCMP');
    await page.selectOption('#case-classification', 'SECRET');
    await page.fill('#case-description', 'Line one\nline two');
    await page.fill('#case-output-dir', outputDir);
    await page.click('text=Save Case Info');
    await expectToast(page, 'Case info saved', 'success');
    await page.reload();
    // The form is filled from /api/case after the page loads; wait for that answer.
    await page.waitForFunction(() => document.querySelector('#case-number').value !== '');
    assert.equal(await page.inputValue('#case-number'), '2026-IR-042');
    assert.equal(await page.inputValue('#case-name'), 'Browser Case');
    assert.equal(await page.inputValue('#case-examiner'), 'J. Doe');
    assert.equal(await page.inputValue('#case-org'), 'Example Org');
    assert.equal(await page.inputValue('#case-agency'), 'RCMP');
    assert.equal(await page.inputValue('#case-classification'), 'SECRET');
    assert.equal(await page.inputValue('#case-description'), 'Line one\nline two');
    assert.equal(await page.inputValue('#case-output-dir'), outputDir);
    assert.equal(await page.inputValue('#gen-output-dir'), outputDir);
  });

  await step('client logo chosen, refused and removed', async () => {
    const png = readFileSync(join(SOURCE_DIR, 'src', 'assets', 'halvane_logo.png'));
    await page.setInputFiles('#case-logo', { name: 'client.png', mimeType: 'image/png', buffer: png });
    await expectToast(page, 'Client logo set: client.png', 'success');
    assert.equal(await page.textContent('#case-logo-status'), 'Current logo: client.png');
    await page.setInputFiles('#case-logo', { name: 'fake.png', mimeType: 'image/png', buffer: Buffer.from('not an image') });
    await page.locator('#toast-container .toast.error').first().waitFor();
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#case-logo-status').textContent !== '');
    assert.equal(await page.textContent('#case-logo-status'), 'Current logo: client.png');
    const session = await pageApi(page, 'GET', '/api/session');
    assert.ok(session.client_logo && session.client_logo.path.endsWith('.png'));
    await page.click('#case-logo-remove');
    await expectToast(page, 'Client logo removed', 'info');
    assert.equal((await pageApi(page, 'GET', '/api/session')).client_logo, null);
    // Chosen again, so the package's report carries it.
    await page.setInputFiles('#case-logo', { name: 'client.png', mimeType: 'image/png', buffer: png });
    await expectToast(page, 'Client logo set: client.png', 'success');
  });

  await step('three dropped files uploaded in order with their category', async () => {
    await page.click('.tab-btn[data-tab="evidence"]');
    assert.equal((await page.textContent('#evidence-table-wrap')).trim(), 'No evidence uploaded yet.');
    await page.selectOption('#evidence-category', 'logs');
    const before = requests.length;
    await dropFiles(page, FILES);
    assert.equal(await page.evaluate(() => window.__dragClassSeen), true);
    await page.waitForFunction(() => document.getElementById('evidence-count').textContent === '3');
    assert.equal(await page.locator('#upload-zone.dragover').count(), 0);
    const uploads = requests.slice(before).filter((r) => r.path === '/api/evidence/upload');
    assert.equal(uploads.length, 3, 'one request per file');
    uploads.forEach((u, i) => {
      assert.match(u.headers['content-type'], /^multipart\/form-data; boundary=/);
      assert.ok(u.body.includes('name="category"\r\n\r\nlogs\r\n'), 'category field sent');
      assert.ok(u.body.indexOf('name="file"') < u.body.indexOf('name="category"'), 'file part first');
      assert.ok(u.body.includes(FILES[i].text), `upload ${i} carries file ${i}`);
    });
    const { items } = await pageApi(page, 'GET', '/api/evidence');
    assert.deepEqual(items.map((i) => [i.id, i.filename, i.category]), [
      ['WEB-000001', FILES[0].name, 'logs'],
      ['WEB-000002', FILES[1].name, 'logs'],
      ['WEB-000003', FILES[2].name, 'logs'],
    ]);
    for (const f of FILES) await expectToast(page, 'Uploaded: ' + f.name, 'success');
    const rows = page.locator('#evidence-table-wrap tbody tr');
    assert.equal(await rows.count(), 3);
    assert.deepEqual(await page.locator('#evidence-table-wrap th').allTextContents(),
      ['ID', 'Filename', 'Category', 'Size', 'SHA-256', 'Tags', 'Actions']);
    const first = await rows.nth(0).locator('td').allTextContents();
    assert.equal(first[0], 'WEB-000001');
    assert.equal(first[1], 'auth.log');
    assert.equal(first[2], 'logs');
    assert.equal(first[4], sha256(FILES[0].text).slice(0, 16) + '...');
    assert.deepEqual(await page.locator('#tag-evidence-id option').allTextContents(),
      ['-- Select evidence --', 'WEB-000001 - auth.log', 'WEB-000002 - notes (final).txt', 'WEB-000003 - résumé.txt']);
    assert.equal(await page.locator('#note-evidence-id option').first().textContent(), 'Case-level note');
  });

  await step('hostile file name shown as text', async () => {
    await page.selectOption('#evidence-category', 'general');
    await page.setInputFiles('#file-input', { name: HOSTILE, mimeType: 'text/plain', buffer: Buffer.from('x') });
    await page.waitForFunction(() => document.getElementById('evidence-count').textContent === '4');
    const cell = page.locator('#evidence-table-wrap tbody tr').nth(3).locator('td').nth(1);
    assert.equal(await cell.textContent(), HOSTILE);
    assert.equal(await page.locator('#evidence-table-wrap img').count(), 0);
    assert.equal(await page.locator('#tag-evidence-id option').nth(4).textContent(), 'WEB-000004 - ' + HOSTILE);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  await step('star marks important, remove drops an item', async () => {
    await page.locator('#evidence-table-wrap tbody tr').nth(0).locator('button', { hasText: 'Star' }).click();
    await expectToast(page, 'Marked important', 'info');
    await page.locator('#evidence-table-wrap .badge-important').waitFor();
    assert.equal(await page.locator('#evidence-table-wrap tbody tr').nth(0).locator('.badge-important').textContent(), 'Important');
    await page.locator('#evidence-table-wrap tbody tr').nth(3).locator('button', { hasText: 'Remove' }).click();
    await expectToast(page, 'Evidence removed', 'info');
    await page.waitForFunction(() => document.getElementById('evidence-count').textContent === '3');
  });

  await step('screenshot, two-second recording and audio stored as captures', async () => {
    await page.click('.tab-btn[data-tab="capture"]');
    await page.fill('#capture-caption', 'Login page <b>evidence</b>');
    await page.click('text=Take Screenshot');
    await expectToast(page, 'Screenshot captured', 'success');
    assert.equal(await page.inputValue('#capture-caption'), '');
    await page.waitForFunction(() => document.getElementById('capture-count').textContent === '1');

    await page.click('#btn-record');
    await expectToast(page, 'Recording started', 'info');
    assert.equal(await page.textContent('#btn-record'), 'Stop Recording');
    assert.ok(await page.locator('#btn-record.btn-danger').count() === 1);
    assert.ok(await page.locator('#capture-preview').isVisible());
    await page.waitForTimeout(2000);
    await page.click('#btn-record');
    assert.equal(await page.textContent('#btn-record'), 'Start Recording');
    await expectToast(page, 'Recording saved', 'success');
    assert.equal(await page.locator('#capture-preview').isVisible(), false);
    await page.waitForFunction(() => document.getElementById('capture-count').textContent === '2');

    await page.click('text=Record Audio');
    await expectToast(page, 'Audio recording... Click the button again or wait 60s', 'info');
    const audioButton = page.locator('button[onclick="recordAudio()"]');
    assert.equal(await audioButton.textContent(), 'Stop Audio');
    await page.waitForTimeout(1200);
    await audioButton.click();
    await expectToast(page, 'Audio recorded', 'success');
    assert.equal(await audioButton.textContent(), 'Record Audio');
    await page.waitForFunction(() => document.getElementById('capture-count').textContent === '3');

    const { captures } = await pageApi(page, 'GET', '/api/captures');
    assert.deepEqual(captures.map((c) => c.type), ['screenshot', 'recording', 'audio']);
    assert.deepEqual(captures[0].captions.map((c) => c.text), ['Login page <b>evidence</b>']);
    assert.deepEqual(captures[1].captions, []);
    const png = readFileSync(captures[0].path);
    assert.equal(png.subarray(0, 4).toString('hex'), '89504e47');
    assert.ok(png.length > 1000);
    for (const c of captures.slice(1)) {
      const media = readFileSync(c.path);
      assert.equal(media.subarray(0, 4).toString('hex'), '1a45dfa3', `${c.type} is a WebM file`);
      assert.ok(media.length > 1000, `${c.type} has content (${media.length} bytes)`);
      assert.ok(existsSync(c.sidecar_path));
    }
    const cards = page.locator('#capture-gallery .capture-card');
    assert.equal(await cards.count(), 3);
    assert.equal(await cards.nth(0).locator('.capture-captions').textContent(), 'Login page <b>evidence</b>');
    assert.equal(await page.locator('#capture-gallery b').count(), 0);
    assert.deepEqual(await page.locator('#capture-gallery .capture-type').allTextContents(), ['screenshot', 'recording', 'audio']);
  });

  await step('recording ended from the browser control is uploaded', async () => {
    await page.click('#btn-record');
    await expectToast(page, 'Recording started', 'info');
    // The browser's own "stop sharing" ends the video track and fires "ended" on it.
    // The encoder has delivered its first piece; then the browser's own "stop sharing"
    // ends the video track, which fires "ended" on it.
    await page.waitForFunction(() => recordedChunks.length > 0);
    await page.evaluate(() => previewStream.getVideoTracks()[0].dispatchEvent(new Event('ended')));
    await expectToast(page, 'Recording saved', 'success');
    await page.waitForFunction(() => document.getElementById('capture-count').textContent === '4');
    assert.equal(await page.textContent('#btn-record'), 'Start Recording');
  });

  await step('selector added and removed', async () => {
    await page.click('.tab-btn[data-tab="selectors"]');
    assert.equal((await page.textContent('#selectors-list')).trim(), 'No selectors added yet.');
    await page.click('button:has-text("Add Selector")');
    await expectToast(page, 'Selector value required', 'warning');
    await page.fill('#sel-value', '  admin  ');
    await page.selectOption('#sel-priority', 'high');
    await page.fill('#sel-desc', 'account name');
    await page.click('button:has-text("Add Selector")');
    await expectToast(page, 'Selector added', 'success');
    assert.equal(await page.inputValue('#sel-value'), '');
    await page.fill('#sel-value', '<i>wire</i>');
    await page.selectOption('#sel-type', 'regex');
    await page.click('button:has-text("Add Selector")');
    await page.locator('#selectors-list tbody tr').nth(1).waitFor();
    const row0 = await page.locator('#selectors-list tbody tr').nth(0).locator('td').allTextContents();
    assert.deepEqual(row0.slice(0, 4), ['admin', 'keyword', 'high', '0']);
    assert.equal(await page.locator('#selectors-list tbody tr').nth(1).locator('td').first().textContent(), '<i>wire</i>');
    assert.equal(await page.locator('#selectors-list i').count(), 0);
    const { selectors } = await pageApi(page, 'GET', '/api/selectors');
    assert.equal(selectors[1].type, 'regex');
    assert.equal(selectors[1].is_regex, false, 'the type list does not tick the regex box');
    await page.locator('#selectors-list tbody tr').nth(1).locator('button', { hasText: 'Remove' }).click();
    await expectToast(page, 'Selector removed', 'info');
    await page.waitForFunction(() => document.querySelectorAll('#selectors-list tbody tr').length === 1);
    assert.equal((await page.textContent('#ioc-dashboard')).trim(), 'IOCs will appear here after package generation scans evidence.');
  });

  await step('tag created and applied, note added', async () => {
    await page.click('.tab-btn[data-tab="tags"]');
    await page.locator('#tags-list .tag-chip').first().waitFor();
    await page.click('button:has-text("Apply Tag")');
    await expectToast(page, 'Select both evidence and tag', 'warning');
    await page.fill('#tag-name', 'Key-Evidence');
    await page.selectOption('#tag-color', 'red');
    await page.click('button:has-text("Create Tag")');
    await expectToast(page, 'Tag created', 'success');
    assert.equal(await page.inputValue('#tag-name'), '');
    const option = page.locator('#tag-select option', { hasText: 'Key-Evidence' });
    const tagValue = await option.getAttribute('value');
    assert.ok(tagValue);
    await page.selectOption('#tag-evidence-id', 'WEB-000001');
    await page.selectOption('#tag-select', tagValue);
    await page.click('button:has-text("Apply Tag")');
    await expectToast(page, 'Tag applied', 'success');
    await page.selectOption('#tag-evidence-id', 'WEB-000002');
    await page.click('button:has-text("Apply Tag")');
    await page.waitForFunction(() => [...document.querySelectorAll('#tags-list .tag-chip')]
      .some((c) => c.textContent === 'Key-Evidence (2)'));
    // The lists keep their choice across the redraw.
    assert.equal(await page.inputValue('#tag-select'), tagValue);
    assert.equal(await page.inputValue('#tag-evidence-id'), 'WEB-000002');

    await page.click('button:has-text("Add Note")');
    await expectToast(page, 'Note content required', 'warning');
    await page.selectOption('#note-evidence-id', 'WEB-000001');
    await page.selectOption('#note-type', 'finding');
    await page.fill('#note-content', '  Attacker <script>logged</script> in  ');
    await page.click('button:has-text("Add Note")');
    await expectToast(page, 'Note added', 'success');
    assert.equal(await page.inputValue('#note-content'), '');
    await page.selectOption('#note-evidence-id', '');
    await page.fill('#note-content', 'Case-wide remark');
    await page.click('button:has-text("Add Note")');
    await page.waitForFunction(() => document.getElementById('notes-count').textContent === '2');
    const notes = page.locator('#notes-list .note-item');
    assert.equal(await notes.nth(0).locator('.note-type').textContent(), 'finding');
    assert.equal(await notes.nth(0).locator('code').textContent(), 'WEB-000001');
    assert.equal(await notes.nth(0).locator('.note-author').textContent(), 'J. Doe');
    assert.equal(await notes.nth(0).locator('.note-content').textContent(), 'Attacker <script>logged</script> in');
    assert.ok((await notes.nth(1).textContent()).includes('Case-level'));

    await page.click('.tab-btn[data-tab="evidence"]');
    await page.waitForFunction(() => document.querySelector('#evidence-table-wrap tbody tr .tag-chip'));
    assert.equal(await page.locator('#evidence-table-wrap tbody tr').nth(0).locator('.tag-chip').textContent(),
      tagValue);
  });

  let zipName = '';
  await step('package generated with the progress bar reaching 100%', async () => {
    await page.click('.tab-btn[data-tab="generate"]');
    await page.locator('#gen-stats .stat-card').nth(3).waitFor();
    assert.deepEqual(await page.locator('#gen-stats .stat-value').allTextContents(), ['3', '4', '2', '0']);
    assert.deepEqual(await page.locator('#gen-stats .stat-label').allTextContents(),
      ['Evidence Items', 'Captures', 'Notes', 'IOCs']);
    assert.equal(await page.inputValue('#gen-output-dir'), outputDir);
    mkdirSync(outputDir, { recursive: true });
    // Record every width the bar shows while the run goes on.
    await page.evaluate(() => {
      window.__widths = [];
      new MutationObserver(() => window.__widths.push(document.getElementById('progress-bar').textContent))
        .observe(document.getElementById('progress-bar'), { childList: true, characterData: true, subtree: true });
    });
    const start = Date.now();
    await page.click('#btn-generate');
    assert.ok(await page.locator('#progress-card').isVisible());
    assert.equal(await page.locator('#download-card').isVisible(), false);
    await page.locator('#download-card').waitFor({ state: 'visible', timeout: 60000 });
    assert.equal(await page.textContent('#progress-bar'), '100%');
    assert.equal(await page.locator('#progress-bar').evaluate((e) => e.style.width), '100%');
    assert.equal(await page.textContent('#progress-message'), 'Package generated successfully!');
    await expectToast(page, 'Package generated successfully!', 'success');
    assert.equal(await page.locator('#btn-generate').isEnabled(), true);
    const widths = (await page.evaluate(() => window.__widths)).map((w) => parseInt(w, 10));
    for (let i = 1; i < widths.length; i++) assert.ok(widths[i] >= widths[i - 1], `progress never goes back: ${widths}`);
    assert.ok(Date.now() - start >= 1400, 'the first poll comes after 1.5 s');
    const zips = readdirSync(outputDir).filter((n) => n.endsWith('.zip'));
    assert.equal(zips.length, 1);
    zipName = zips[0];
    const info = await page.textContent('#download-info');
    assert.match(info, new RegExp(`^${zipName.replace(/\./g, '\\.')} \\(\\d+\\.\\d\\d (B|KB|MB)\\)$`));
  });

  await step('ZIP downloaded and its hash checked', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-zip')]);
    assert.equal(download.suggestedFilename(), zipName);
    const saved = join(server.home, 'downloaded.zip');
    await download.saveAs(saved);
    const sidecar = readFileSync(join(outputDir, zipName.replace(/\.zip$/, '.sha256')), 'utf8');
    // The sidecar's hash line: the digest and the ZIP's name (comment lines start with "#").
    const line = sidecar.split(/\r?\n/).find((l) => !l.startsWith('#') && l.includes(zipName));
    assert.ok(line, 'hash line in the sidecar');
    assert.equal(sha256(readFileSync(saved)), line.match(/\b[0-9a-f]{64}\b/)[0]);
  });

  await step('report opened in a new tab', async () => {
    const [report] = await Promise.all([context.waitForEvent('page'), page.click('text=View HTML Report')]);
    await report.waitForLoadState('domcontentloaded');
    assert.equal(new URL(report.url()).pathname, '/download/report');
    const text = await report.textContent('body');
    assert.ok(text.includes('DIGITAL EVIDENCE REPORT'), 'report header');
    assert.ok(text.includes('2026-IR-042'), 'case number in the report');
    assert.ok(await report.locator('img[alt="Client Logo"]').count() >= 1, 'client logo in the report');
    await report.close();
  });

  await step('indicator dashboard after the scan', async () => {
    await page.click('.tab-btn[data-tab="selectors"]');
    const iocs = await pageApi(page, 'GET', '/api/iocs');
    assert.ok(iocs.total_unique_iocs > 0, 'the scan found indicators');
    await page.locator('#ioc-dashboard .stat-card').first().waitFor();
    const values = await page.locator('#ioc-dashboard .stat-value').allTextContents();
    assert.deepEqual(values, [String(iocs.total_unique_iocs), String(iocs.total_selector_hits)]);
    assert.deepEqual(await page.locator('#ioc-dashboard .stat-label').allTextContents(), ['Unique IOCs', 'Selector Hits']);
    assert.equal(await page.locator('#ioc-dashboard .ioc-card').count(), Object.keys(iocs.ioc_breakdown).length);
    assert.equal(await page.locator('#ioc-dashboard tbody tr').count(), Math.min(10, iocs.top_iocs.length));
  });

  await step('reopened page shows the finished package', async () => {
    await page.reload();
    await page.click('.tab-btn[data-tab="generate"]');
    await page.locator('#download-card').waitFor({ state: 'visible' });
    assert.ok((await page.textContent('#download-info')).startsWith(zipName + ' ('));
  });

  await step('every request carried the token; JSON bodies were typed', async () => {
    const token = new URL(server.loginUrl).searchParams.get('token');
    const apiRequests = requests.filter((r) => r.path.startsWith('/api/'));
    assert.ok(apiRequests.length > 30);
    for (const r of apiRequests) {
      assert.equal(r.headers['x-quarn-token'], token, `${r.method} ${r.path}`);
      if (r.method === 'POST' && !r.path.endsWith('/upload') && r.path !== '/api/case/logo') {
        assert.equal(r.headers['content-type'], 'application/json', `${r.method} ${r.path}`);
      }
    }
  });

  await step('no script errors', async () => {
    assert.deepEqual(errors, []);
  });
} catch (error) {
  failed = true;
  console.error(error);
  console.error('--- server output ---\n' + server.output().slice(-4000));
} finally {
  await browser.close();
  await server.stop();
  console.log(steps.join('\n'));
}
process.exit(failed ? 1 : 0);
